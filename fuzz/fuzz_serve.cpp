// Fuzzes the channel protocol of `ombrel serve`: the input bytes are split
// into lines, and a fresh session answers them one by one, with the main
// queue drained after each line as the server's main thread would. A load
// that starts an analysis is waited for, and its result event delivered,
// before the input ends, so every input is self-contained.
//
// Beyond crashes and sanitizer reports, the harness checks the protocol's
// promise: exactly one answer line per input line, and nothing but answers
// and events.
//
// The seed scripts name the project's models by paths relative to its
// root, so run it from there (scripts/fuzz.sh does).
#include "Classes/ombrel_callback_bridge.h"
#include "Classes/ombrel_plugin.h"
#include "cli/serve_session.h"
#include "host/main_queue.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0, answers = 0;
  {
    ombrel::cli::ServeSession session(
        [&](const std::string& line) {
          if (line.rfind("{\"id\":", 0) == 0) {
            ++answers;
          } else if (line.rfind("{\"event\":", 0) != 0) {
            std::fprintf(stderr, "fuzz_serve: neither an answer nor an event: %s\n", line.c_str());
            std::abort();
          }
        },
        [](const std::string&) {});
    ombrel::host::MainQueue& queue = ombrel::host::mainQueue();
    std::size_t start = 0;
    while (start < input.size()) {
      std::size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      session.handleLine(input.substr(start, end - start));
      ++lines;
      queue.runPending();
      start = end + 1;
    }
    ombrel::OmbrelCallbackBridge::waitForRunningAnalysis();
    queue.runPending();
  }
  if (answers != lines) {
    std::fprintf(stderr, "fuzz_serve: %zu input lines but %zu answers\n", lines, answers);
    std::abort();
  }
  return 0;
}
