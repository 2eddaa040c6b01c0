// Runs the `ombrel` command-line tool as a child process, without a shell,
// and collects its exit status and output. A run that hangs is killed after
// five minutes, so it fails instead of stopping the test suite.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ombrel::test {

// The bundled models, in the source tree.
inline const std::string kDemo = std::string(OMBREL_SOURCE_DIR) + "/models/demo.nam";
inline const std::string kLowpass = std::string(OMBREL_SOURCE_DIR) + "/models/lowpass.nam";

struct CliRun {
  int status = -1;  // exit status, -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// `input` becomes the tool's standard input (empty: no input at all).
// `stdoutPath`, when given, is opened as its standard output instead of a
// file that `out` is read from (such as /dev/full).
inline CliRun runCli(const std::vector<std::string>& args, const std::string& input = {},
                     const std::string& stdoutPath = {}) {
  const TempDir scratch("ombrel-cli-run");
  const std::string in = scratch.write("stdin", input);
  const std::string out = scratch.path("stdout");
  const std::string err = scratch.path("stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.empty() ? out.c_str() : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> all = {"timeout", "--kill-after=10", "300", OMBREL_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  CliRun run;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << OMBREL_CLI_PATH << ": " << std::strerror(rc);
    return run;
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (stdoutPath.empty()) run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

}  // namespace ombrel::test
