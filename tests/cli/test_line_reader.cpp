// The line reader on a pipe: lines are handed out as soon as they are whole,
// however the bytes are split across reads, with long lines cut.
#include "cli/line_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using ombrel::cli::LineReader;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWriteEnd();
    ::close(fds[0]);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void closeWriteEnd() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// The lines taken after each chunk, through poll and the non-blocking parts
// of the reader, as a host of several worker pipes would take them.
std::vector<std::vector<std::string>> linesPerChunk(const std::vector<std::string>& chunks, std::size_t maxBytes) {
  Pipe pipe;
  EXPECT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  LineReader reader(pipe.fds[0], maxBytes);
  std::vector<std::vector<std::string>> taken;
  for (std::size_t i = 0; i <= chunks.size(); ++i) {
    if (i < chunks.size()) {
      pipe.write(chunks[i]);
    } else {
      pipe.closeWriteEnd();
    }
    pollfd fd{pipe.fds[0], POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 10000), 1);
    EXPECT_EQ(reader.readAvailable(), i < chunks.size());
    std::vector<std::string> lines;
    while (std::optional<std::string> line = reader.takeLine()) lines.push_back(*line);
    taken.push_back(lines);
  }
  // Nothing is left to read: more reads change nothing.
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.error(), 0);
  EXPECT_FALSE(reader.readAvailable());
  EXPECT_EQ(reader.takeLine(), std::nullopt);
  return taken;
}

TEST(LineReader, HandsOutEachLineWhenItIsWhole) {
  using Lines = std::vector<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> chunks;
    Lines expected;  // per chunk, then after the end of input
  };
  const std::string part(60000, 'x');  // three of them exceed the 64 KiB read buffer
  const std::vector<Case> cases = {
      {{"a\n"}, {{"a"}, {}}},
      {{"ab", "c\nd", "\n"}, {{}, {"abc"}, {"d"}, {}}},
      {{"a\nb\n\n", "c\r\n"}, {{"a", "b", ""}, {"c\r"}, {}}},
      {{"last"}, {{}, {"last"}}},
      // Cut to maxBytes + 1 = 9 bytes; the line after it is whole.
      {{"0123456789abc\nnext\n"}, {{"012345678", "next"}, {}}},
      {{"01234", "56789", "abc\n"}, {{}, {}, {"012345678"}, {}}},
      {{"12345678\n"}, {{"12345678"}, {}}},
      {{part, part, part + "\nok\n"}, {{}, {}, {"xxxxxxxxx", "ok"}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linesPerChunk(c.chunks, 8), c.expected) << ::testing::PrintToString(c.chunks);
  }
}

TEST(LineReader, NextReturnsALineWhileThePipeStaysOpen) {
  Pipe pipe;
  LineReader reader(pipe.fds[0], 1 << 20);
  pipe.write("first\nsecond\nthi");
  EXPECT_EQ(reader.next(), "first");
  EXPECT_EQ(reader.next(), "second");
  pipe.write("rd\n");
  EXPECT_EQ(reader.next(), "third");
  pipe.closeWriteEnd();
  EXPECT_EQ(reader.next(), std::nullopt);
}

}  // namespace
