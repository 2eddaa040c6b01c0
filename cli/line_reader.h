// Reads lines from a file descriptor (a pipe, a terminal or a file) while
// keeping at most a bounded number of bytes of any one line. Each line is
// handed out as soon as its line end has arrived: the reader takes what one
// read(2) returns and never waits for more than that.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cli {

class LineReader {
public:
  // Reads from `fd`, which stays open and owned by the caller. Lines longer
  // than `maxBytes` are returned cut to `maxBytes + 1` bytes, so that the
  // caller can tell them from lines that fit; the rest of such a line is
  // read and discarded.
  LineReader(int fd, std::size_t maxBytes);

  // The next line without its line end, or nullopt at the end of input or on
  // a read error. Waits for input only while no whole line is buffered (for
  // a blocking descriptor). A last line without a line end counts as a line.
  std::optional<std::string> next();

  // The parts of `next` for a caller that waits on several descriptors with
  // poll(2): once `fd` is readable, call `readAvailable` once, then
  // `takeLine` until it returns nullopt.

  // One read(2) of what is available, retried on EINTR. Returns false at the
  // end of input or on a read error (see `error`), after which `takeLine`
  // also hands out a last line without a line end. On a non-blocking
  // descriptor with nothing to read it returns true and reads nothing.
  bool readAvailable();

  // A whole line from what has been read, without reading; nullopt when
  // none is complete yet (or, after the end, when none is left).
  std::optional<std::string> takeLine();

  // Whether the end of input or a read error has been reached.
  bool ended() const { return atEnd; }
  // The errno of the read error that ended the input, 0 for none.
  int error() const { return readError; }

private:
  int fd;
  std::size_t maxBytes;
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  // The line read so far (at most maxBytes + 1 bytes of it), and whether any
  // byte of it has arrived, so that an empty last line is not made up.
  std::string partial;
  bool partialStarted = false;
  bool atEnd = false;
  int readError = 0;
};

}  // namespace ombrel::cli
