// Reading a model file from disk into a dspData.
#include "nam/config_values.h"
#include "nam/get_dsp.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nam {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string too_large_message(std::uintmax_t bytes) {
  return "Model file is too large: " + std::to_string(bytes) + " bytes (the limit is " +
         std::to_string(kMaxModelFileBytes) + ")";
}

// Closes a POSIX file descriptor when it goes out of scope.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

private:
  int _fd;
};

// The whole file, refusing anything that is not a regular file or that is
// larger than any real model. The file is opened without blocking and its
// type taken from the open descriptor, so a FIFO (or a path swapped for one
// after a check) cannot block the caller, and a read that would wait (some
// /proc files) is refused instead of waiting. A file that cannot be opened
// reads as empty, so it fails later as a parse error.
std::string read_bounded(const fs::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      throw std::runtime_error("Model file is not a regular file");
    return std::string();
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    throw std::runtime_error("Model file is not a regular file");
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxModelFileBytes)
    throw std::runtime_error(too_large_message(static_cast<std::uintmax_t>(status.st_size)));

  // The file may have grown since it was measured, so the limit also bounds
  // the read itself.
  std::string content;
  constexpr std::size_t chunk = 1 << 16;
  for (;;) {
    const std::size_t old_size = content.size();
    content.resize(old_size + chunk);
    const ssize_t got = ::read(file.get(), content.data() + old_size, chunk);
    if (got < 0 && errno == EINTR) {
      content.resize(old_size);
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      throw std::runtime_error("Model file cannot be read without waiting");
    content.resize(old_size + static_cast<std::size_t>(got > 0 ? got : 0));
    if (content.size() > kMaxModelFileBytes) throw std::runtime_error(too_large_message(content.size()));
    // End of file, or a read error: what was read so far is parsed (a
    // failed read therefore fails as a parse error, like a file that
    // cannot be opened).
    if (got <= 0) break;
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
