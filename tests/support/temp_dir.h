// A scratch directory for one test, removed with the object, and file
// helpers for tests that write model files or read what a program wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace ombrel::test {

// The path named by UTF-8 text (std::filesystem::u8path is deprecated in
// C++20).
inline std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
public:
  explicit TempDir(const std::string& prefix = "ombrel-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot make a scratch directory";
    _dir = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& dir() const { return _dir; }
  // Path of `name` (UTF-8) inside the directory.
  std::string path(const std::string& name) const { return (_dir / utf8Path(name)).string(); }
  // Writes `text` to `name` and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path(name);
    std::ofstream(utf8Path(file), std::ios::binary) << text;
    return file;
  }

private:
  std::filesystem::path _dir;
};

// A two-tap Linear model (taps `gain`, 0) at 48 kHz, as model-file text.
inline std::string linearModelText(const std::string& gain = "1.0") {
  return R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2, "bias": false},)"
         R"( "weights": [)" +
         gain + R"(, 0.0], "sample_rate": 48000})";
}

}  // namespace ombrel::test
