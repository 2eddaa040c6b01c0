// Model files and the model factory.
//
// A model file is a JSON document with "version", "architecture", "config",
// "metadata", "sample_rate" and "weights". Reading it fills a dspData; the
// factory turns that into a prewarmed model. Every failure is an exception
// carrying its message: std::runtime_error for the engine's own checks,
// std::invalid_argument / std::out_of_range from the version check, and the
// JSON reader's parse and type errors unchanged. Runs on the caller's
// thread and keeps no state between loads.
#pragma once

#include "nam/dsp.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nam {

// The contents of one model file, as handed to the factory.
struct dspData {
  std::string version;
  std::string architecture;
  nlohmann::json config;    // null when the file has none
  nlohmann::json metadata;  // null when the file has none
  std::vector<float> weights;
  double sample_rate = -1.0;  // -1.0: the file names no rate
};

// One optional metadata number.
struct OptionalValue {
  bool has_value = false;
  double value = 0.0;
};

// Files larger than this are refused before they are read; real models are
// a few megabytes at most.
inline constexpr std::uintmax_t kMaxModelFileBytes = 64u * 1024u * 1024u;

// Accepts "major.minor.patch" with major 0 and minor 5. Otherwise throws
// std::invalid_argument ("Invalid version string: ", "Negative version
// component: "), std::out_of_range ("Version string out of range: ") or
// std::runtime_error (unsupported version).
void verify_config_version(const std::string& version);

// Builds, prewarms and returns the model described by `conf`. Looking up an
// absent key may add a null member to conf.config or conf.metadata.
std::unique_ptr<DSP> get_dsp(dspData& conf);

// Reads the model file at `config_filename` and builds its model.
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& config_filename);
// The same, also handing back the record that was read.
std::unique_ptr<DSP> get_dsp(const std::filesystem::path& config_filename, dspData& returned_config);

// Reads the model file into a record without building anything.
dspData read_model_file(const std::filesystem::path& config_filename);

}  // namespace nam
