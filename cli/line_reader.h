// Reads lines from a stream while keeping at most a bounded number of bytes
// of any one line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cli {

class LineReader {
public:
  // Lines longer than `maxBytes` are returned cut to `maxBytes + 1` bytes, so
  // that the caller can tell them from lines that fit; the rest of such a
  // line is read and discarded.
  LineReader(std::FILE* input, std::size_t maxBytes);

  // The next line without its line end, or nullopt at the end of input or on
  // a read error. A last line without a line end counts as a line.
  std::optional<std::string> next();

private:
  bool refill();

  std::FILE* input;
  std::size_t maxBytes;
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace ombrel::cli
