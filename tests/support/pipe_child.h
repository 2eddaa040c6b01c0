// Runs a program as a child process with its standard input and output on
// pipes, the way an interactive host drives a tool: write some bytes, wait
// for an answer line while the input stays open. Every wait has a deadline,
// so that a child that hangs fails the test instead of stopping the suite;
// the child is killed if it is still running when the object goes.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::test {

class PipeChild {
public:
  using Clock = std::chrono::steady_clock;

  // Starts `args[0]` (looked up on PATH) with `args`; its standard error
  // goes to a scratch file (see `err`), so that it can never fill a pipe.
  explicit PipeChild(const std::vector<std::string>& args) : scratch("ombrel-pipe-child") {
    // A write to a child that has gone must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot make pipes: " << std::strerror(errno);
      closeAll({in[0], in[1], out[0], out[1]});
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, scratch.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    closeAll({in[0], out[1]});
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
      pid = -1;
      closeAll({in[1], out[0]});
      return;
    }
    input = in[1];
    output = out[0];
  }

  ~PipeChild() {
    closeInput();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    closeAll({output});
  }
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  // Writes all of `bytes` to the child's standard input; false on failure.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(input, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void closeInput() {
    closeAll({input});
    input = -1;
  }

  // The next line of the child's standard output without its line end;
  // nullopt when the output ends or `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (const std::size_t newline = pending.find('\n'); newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        return line;
      }
      if (!readSome(deadline)) return std::nullopt;
    }
  }

  // Waits for the output to end and the child to exit, within `timeout`;
  // returns its exit status, or -1 when it did not exit normally in time
  // (it is then killed). Output lines not yet read are dropped.
  int wait(std::chrono::milliseconds timeout) {
    if (pid <= 0) return -1;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (readSome(deadline)) {
    }
    if (output >= 0) {
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, 0);
    pid = -1;
    return waited > 0 && WIFEXITED(status) && output < 0 ? WEXITSTATUS(status) : -1;
  }

  // What the child wrote to standard error so far.
  std::string err() const { return readFile(scratch.path("stderr")); }

private:
  // Appends what the output pipe holds once it is readable; false when the
  // output has ended or the deadline has passed.
  bool readSome(Clock::time_point deadline) {
    if (output < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{output, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::read(output, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeAll({output});
        output = -1;
        return false;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  static void closeAll(std::initializer_list<int> fds) {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  TempDir scratch;
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string pending;
};

}  // namespace ombrel::test
