// A batch worker for the tests, started by `ombrel batch --worker PROGRAM`
// as `PROGRAM batch-worker --serve`, which takes the batch's requests (one
// line each, the arguments MODEL DIR ... as a JSON array). By the model's
// file name it misbehaves as a model could make the real worker do:
//   dies*   the worker is killed (as by a crash or the out-of-memory killer);
//   warmdies*  the worker is killed when it has measured another model
//           before (as by damage an earlier model left), and measures it
//           otherwise;
//   hangs*  it never finishes; it writes its process number to DIR/pid
//           first, so that a test can see it go.
// Any other request goes to the tool's own serving worker, started on the
// first such request as a child in this process's group, which answers on
// the same standard output.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the tool's worker with its requests from the returned descriptor.
int startTool(pid_t& pid) {
  int requests[2];
  if (::pipe(requests) != 0) return -1;
  pid = ::fork();
  if (pid == 0) {
    ::dup2(requests[0], 0);
    ::close(requests[0]);
    ::close(requests[1]);
    ::execl(OMBREL_CLI_PATH, "ombrel", "batch-worker", "--serve", static_cast<char*>(nullptr));
    std::perror("ombrel: cannot run the tool's worker");
    ::_exit(1);
  }
  ::close(requests[0]);
  return pid > 0 ? requests[1] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "batch-worker") != 0 || std::strcmp(argv[2], "--serve") != 0) {
    std::fprintf(stderr, "usage: %s batch-worker --serve\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  pid_t tool = -1;
  int toTool = -1;
  bool measured = false;
  for (std::string line; std::getline(std::cin, line);) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_array() || request.size() < 2 || !request[0].is_string() || !request[1].is_string()) {
      std::fprintf(stderr, "ombrel: a request of the wrong form: %s\n", line.c_str());
      return 1;
    }
    const std::string name = std::filesystem::path(request[0].get<std::string>()).filename().string();
    if (name.rfind("dies", 0) == 0 || (name.rfind("warmdies", 0) == 0 && measured)) std::raise(SIGKILL);
    if (name.rfind("hangs", 0) == 0) {
      std::ofstream(std::filesystem::path(request[1].get<std::string>()) / "pid") << ::getpid() << "\n";
      for (;;) ::pause();
    }
    if (toTool < 0) toTool = startTool(tool);
    measured = true;
    line += '\n';
    if (toTool < 0 || ::write(toTool, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "ombrel: cannot reach the tool's worker\n");
      return 1;
    }
  }
  if (toTool >= 0) {
    ::close(toTool);
    ::waitpid(tool, nullptr, 0);
  }
  return 0;
}
