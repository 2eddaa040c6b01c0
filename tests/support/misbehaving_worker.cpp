// A batch worker for the tests, started by `ombrel batch --worker PROGRAM`
// as `PROGRAM batch-worker MODEL DIR ...`. By the model's file name it
// misbehaves as a model could make the real worker do:
//   dies*   the worker is killed (as by a crash or the out-of-memory killer);
//   hangs*  it never finishes; it writes its process number to DIR/pid
//           first, so that a test can see it go.
// Any other model goes to the tool's own worker, which takes this process
// over (same process number, same parent).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "batch-worker") != 0) {
    std::fprintf(stderr, "usage: %s batch-worker MODEL DIR [FLAGS...]\n", argv[0]);
    return 2;
  }
  const std::string name = std::filesystem::path(argv[2]).filename().string();
  if (name.rfind("dies", 0) == 0) std::raise(SIGKILL);
  if (name.rfind("hangs", 0) == 0) {
    std::ofstream(std::filesystem::path(argv[3]) / "pid") << ::getpid() << "\n";
    for (;;) ::pause();
  }
  ::execv(OMBREL_CLI_PATH, argv);
  std::perror("ombrel: cannot run the tool's worker");
  return 1;
}
