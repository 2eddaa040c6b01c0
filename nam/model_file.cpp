// Reading a model file from disk into a dspData.
#include "nam/config_values.h"
#include "nam/get_dsp.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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

// The top-level "weights" array of a model file, read straight from the
// text: the file's weights are nearly all of it, and the reader's own way
// (a value per number, then get<float>) costs most of a load. Each number
// is converted to the double the reader makes of it (the correctly rounded
// one, as its strtod gives) and then to float, as get<float> does; an
// integer of up to 15 digits, which the reader keeps as an integer,
// converts to the same float. Gives the array's place in the text, [begin,
// end), or false wherever this is not sure to agree with the reader: a
// number outside these forms (an overflow, an underflow to zero, a longer
// integer), anything but numbers in the array, a top-level key written with
// escapes, a second "weights" key, or text that is not a well-formed
// object. The caller then reads the file the reader's way, for its result
// or its error.
class WeightsScan {
public:
  explicit WeightsScan(const std::string& text) : _text(text) {}

  bool run(std::vector<float>& weights, std::size_t& begin, std::size_t& end) {
    space();
    if (!take('{')) return false;
    bool found = false;
    space();
    if (take('}')) return false;
    for (;;) {
      space();
      bool weights_key = false;
      if (!key(weights_key)) return false;
      space();
      if (!take(':')) return false;
      space();
      if (weights_key) {
        if (found) return false;
        found = true;
        begin = _at;
        if (!array(weights)) return false;
        end = _at;
      } else if (!skip_value()) {
        return false;
      }
      space();
      if (take(',')) continue;
      if (!take('}')) return false;
      break;
    }
    space();
    return found && _at == _text.size();
  }

private:
  bool more() const { return _at < _text.size(); }
  char peek() const { return _text[_at]; }
  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++_at;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++_at;
  }
  // A top-level key without escapes; sets weights_key for "weights".
  bool key(bool& weights_key) {
    if (!take('"')) return false;
    const std::size_t start = _at;
    while (more() && peek() != '"') {
      if (peek() == '\\' || static_cast<unsigned char>(peek()) < 0x20) return false;
      ++_at;
    }
    if (!more()) return false;
    weights_key = _text.compare(start, _at - start, "weights") == 0;
    ++_at;
    return true;
  }
  // Any other value, skipped by its brackets and strings; the reader
  // checks it in full afterwards.
  bool skip_value() {
    int depth = 0;
    while (more()) {
      const char c = peek();
      if (c == '"') {
        ++_at;
        while (more() && peek() != '"') _at += peek() == '\\' ? 2 : 1;
        if (!more()) return false;
        ++_at;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++_at;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;
        --depth;
        ++_at;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++_at;
      }
    }
    return false;
  }
  bool array(std::vector<float>& weights) {
    if (!take('[')) return false;
    space();
    if (take(']')) return true;
    for (;;) {
      space();
      float value = 0.0f;
      if (!number(value)) return false;
      weights.push_back(value);
      space();
      if (take(',')) continue;
      return take(']');
    }
  }
  bool digits() {
    const std::size_t start = _at;
    while (more() && peek() >= '0' && peek() <= '9') ++_at;
    return _at > start;
  }
  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(float& value) {
    const std::size_t start = _at;
    take('-');
    const std::size_t integer_start = _at;
    if (take('0')) {
      if (more() && peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    const std::size_t integer_digits = _at - integer_start;
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++_at;
      if (more() && (peek() == '+' || peek() == '-')) ++_at;
      if (!digits()) return false;
    }
    const char* first = _text.data() + start;
    const char* last = _text.data() + _at;
    if (integer) {
      if (integer_digits > 15) return false;
      long long n = 0;
      if (std::from_chars(first, last, n).ptr != last) return false;
      value = static_cast<float>(n);
      return true;
    }
    double d = 0.0;
    if (!toDouble(first, last, d) || !std::isfinite(d)) return false;
    value = static_cast<float>(d);
    return true;
  }

  // The nearest double to the decimal text [first, last), which is a JSON
  // number; false when out of range.
  static bool toDouble(const char* first, const char* last, double& d) {
#if defined(__cpp_lib_to_chars)
    const std::from_chars_result result = std::from_chars(first, last, d);
    return result.ec == std::errc() && result.ptr == last;
#else
    // A standard library without from_chars for doubles (libc++ 14): a
    // stream in the classic locale, whatever locale the host process set,
    // rounds to nearest as well.
    std::istringstream in(std::string(first, last));
    in.imbue(std::locale::classic());
    in >> d;
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
#endif
  }

  const std::string& _text;
  std::size_t _at = 0;
};

}  // namespace

dspData read_model_file(const fs::path& config_filename) {
  std::error_code ec;
  if (!fs::exists(config_filename, ec)) throw std::runtime_error("Config file doesn't exist!\n");

  json j;
  dspData conf;
  bool weights_read = false;
  {
    const std::string content = read_bounded(config_filename);
    std::size_t begin = 0, end = 0;
    if (WeightsScan(content).run(conf.weights, begin, end)) {
      // The rest with an empty array in the weights' place; where the rest
      // does not parse, the whole file is parsed again below for the
      // reader's own error, which names its place in the file.
      std::string rest;
      rest.reserve(content.size() - (end - begin) + 2);
      rest.append(content, 0, begin).append("[]").append(content, end, std::string::npos);
      try {
        j = json::parse(rest);
        weights_read = true;
      } catch (const json::exception&) {
      }
    }
    if (!weights_read) {
      conf.weights.clear();
      j = json::parse(content);
    }
  }

  verify_config_version(config_values::read_string(j["version"]));

  const auto weights = j.find("weights");
  if (weights == j.end()) throw std::runtime_error("Corrupted model file is missing weights.");

  if (!weights->is_array()) {
    (void)weights->get<std::vector<float>>();  // raises the reader's own type error
    throw std::runtime_error("Corrupted model file: \"weights\" is not an array.");
  }
  if (!weights_read) {
    conf.weights.reserve(weights->size());
    for (const json& w : *weights) conf.weights.push_back(config_values::read_float(w));
  }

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
