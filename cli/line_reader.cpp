#include "cli/line_reader.h"

#include <algorithm>
#include <cstring>

namespace ombrel::cli {

LineReader::LineReader(std::FILE* in, std::size_t limit) : input(in), maxBytes(limit), buffer(64 * 1024) {}

bool LineReader::refill() {
  begin = 0;
  end = std::fread(buffer.data(), 1, buffer.size(), input);
  return end > 0;
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool any = false;
  for (;;) {
    if (begin == end && !refill()) {
      return any ? std::optional<std::string>(std::move(line)) : std::nullopt;
    }
    any = true;
    const char* start = buffer.data() + begin;
    const void* newline = std::memchr(start, '\n', end - begin);
    const std::size_t length =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : end - begin;
    const std::size_t room = maxBytes + 1 - std::min(line.size(), maxBytes + 1);
    line.append(start, std::min(length, room));
    begin += length;
    if (newline) {
      ++begin;
      return line;
    }
  }
}

}  // namespace ombrel::cli
