// Help for the tests of `ombrel batch`: its summary, its temporary folders,
// and runs in the background that a test interrupts.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::test {

// The worker for the tests: models named dies* kill it, hangs* hang it.
inline const std::string kMisbehavingWorker = OMBREL_MISBEHAVING_WORKER;

// The summary's records by path relative to `root` (as written, links kept).
inline std::map<std::string, nlohmann::json> summaryByPath(const std::filesystem::path& out,
                                                           const std::filesystem::path& root) {
  std::map<std::string, nlohmann::json> records;
  const nlohmann::json summary = nlohmann::json::parse(readFile(out / "summary.json"));
  for (const nlohmann::json& r : summary)
    records[std::filesystem::path(r["path"].get<std::string>()).lexically_relative(root).string()] = r;
  return records;
}

// Names of the temporary folders in a batch's output folder (none when the
// folder does not exist). A running batch creates and removes them while
// they are read: a scan that meets a folder gone under it starts again.
inline std::vector<std::string> temporaries(const std::filesystem::path& out) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(out, ec);
    if (ec) return names;
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().find(".partial") != std::string::npos) names.push_back(it->path().filename());
    if (!ec || attempt == 100) return names;
  }
}

// Starts the tool in the background with its standard error to `err`;
// -1 when it cannot be started.
inline pid_t startCli(std::vector<std::string> args, const std::string& err) {
  args.insert(args.begin(), OMBREL_CLI_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Not the test's own output: a tool left running by a failed test would
  // hold CTest's pipe open, and CTest would wait for it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, OMBREL_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to a minute for `ready`; says whether it came.
template <typename Ready>
bool waitFor(Ready ready) {
  for (int i = 0; i < 6000; ++i, ::usleep(10000))
    if (ready()) return true;
  return ready();
}

// The wait status of a child, killed when it has not ended within a minute.
inline int waitForExit(pid_t pid) {
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the tool did not end within a minute";
  }
  return status;
}

// Whether a process has ended (gone, or a zombie no one has reaped yet).
inline bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

}  // namespace ombrel::test
