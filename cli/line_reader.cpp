/*
 * Splits the bytes of a descriptor into lines through a buffer of fixed size, whose untaken part
 * is [begin, end). readAvailable appends to that part; takeLine drains it into partial, which
 * carries an unfinished line from one read to the next. next alternates the two until a line or
 * the end appears.
 */
#include "cli/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace ombrel::cli {

LineReader::LineReader(int input, std::size_t limit) : fd(input), maxBytes(limit), buffer(64 * 1024) {}

bool LineReader::readAvailable() {
  if (atEnd) return false;
  // Bytes not yet taken move to the front, so that the read has room.
  if (begin > 0) {
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  // Full until takeLine drains it. Returning here also avoids a read of zero bytes, whose result
  // of 0 would look like the end of input.
  if (end == buffer.size()) return true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
    if (n > 0) {
      end += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    readError = n < 0 ? errno : 0;
    atEnd = true;
    return false;
  }
}

std::optional<std::string> LineReader::takeLine() {
  if (begin < end) {
    partialStarted = true;
    const char* start = buffer.data() + begin;
    const void* newline = std::memchr(start, '\n', end - begin);
    const std::size_t length =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : end - begin;
    // Bytes beyond maxBytes + 1 are dropped, which bounds the memory of any line.
    const std::size_t room = maxBytes + 1 - std::min(partial.size(), maxBytes + 1);
    // With maxBytes 4 and a line of 10 bytes, room is 5 and 5 bytes are kept, while begin still
    // moves on by 10, so the excess is consumed.
    partial.append(start, std::min(length, room));
    begin += length;
    if (newline) {
      ++begin;
      partialStarted = false;
      return std::exchange(partial, std::string());
    }
  }
  // Any buffered bytes were moved to partial above, so this is the unterminated last line. After
  // "a\n" the flag is false and no extra line follows.
  if (atEnd && partialStarted) {
    partialStarted = false;
    return std::exchange(partial, std::string());
  }
  return std::nullopt;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (std::optional<std::string> line = takeLine()) return line;
    if (atEnd) return std::nullopt;
    readAvailable();
  }
}

}  // namespace ombrel::cli
