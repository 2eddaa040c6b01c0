// Reading a model file from disk into a dspData.
#include "nam/config_values.h"
#include "nam/get_dsp.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nam {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string too_large_message(std::uintmax_t bytes) {
  return "Model file is too large: " + std::to_string(bytes) + " bytes (the limit is " +
         std::to_string(kMaxModelFileBytes) + ")";
}

// The whole file, refusing anything that is not a regular file (a FIFO would
// block the caller) or that is larger than any real model. A file that
// cannot be opened reads as empty, so it fails later as a parse error.
std::string read_bounded(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::is_regular_file(status)) throw std::runtime_error("Model file is not a regular file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > kMaxModelFileBytes) throw std::runtime_error(too_large_message(size));

  std::string content;
  std::ifstream file(path, std::ios::binary);
  if (!file) return content;
  // The file may have grown since it was measured, so the limit also bounds
  // the read itself.
  constexpr std::size_t chunk = 1 << 16;
  while (file) {
    const std::size_t old_size = content.size();
    content.resize(old_size + chunk);
    file.read(content.data() + old_size, static_cast<std::streamsize>(chunk));
    content.resize(old_size + static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaxModelFileBytes) throw std::runtime_error(too_large_message(content.size()));
  }
  return content;
}

}  // namespace

dspData read_model_file(const fs::path& config_filename) {
  std::error_code ec;
  if (!fs::exists(config_filename, ec)) throw std::runtime_error("Config file doesn't exist!\n");

  json j;
  {
    const std::string content = read_bounded(config_filename);
    j = json::parse(content);
  }

  verify_config_version(config_values::read_string(j["version"]));

  const auto weights = j.find("weights");
  if (weights == j.end()) throw std::runtime_error("Corrupted model file is missing weights.");

  dspData conf;
  if (!weights->is_array()) {
    (void)weights->get<std::vector<float>>();  // raises the reader's own type error
    throw std::runtime_error("Corrupted model file: \"weights\" is not an array.");
  }
  conf.weights.reserve(weights->size());
  for (const json& w : *weights) conf.weights.push_back(config_values::read_float(w));

  conf.version = config_values::read_string(j["version"]);
  conf.architecture = config_values::read_string(j["architecture"]);
  // Moved, not copied: copying a JSON value recurses through its nesting.
  conf.config = std::move(j["config"]);
  conf.metadata = std::move(j["metadata"]);
  const auto rate = j.find("sample_rate");
  conf.sample_rate = rate != j.end() ? config_values::read_number(*rate) : -1.0;
  return conf;
}

std::unique_ptr<DSP> get_dsp(const fs::path& config_filename, dspData& returned_config) {
  returned_config = read_model_file(config_filename);
  return get_dsp(returned_config);
}

std::unique_ptr<DSP> get_dsp(const fs::path& config_filename) {
  dspData conf = read_model_file(config_filename);
  return get_dsp(conf);
}

}  // namespace nam
