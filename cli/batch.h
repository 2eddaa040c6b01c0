// `ombrel batch`: measures a library of models, each in its own worker
// process, into one output folder with a summary; resumable.
#pragma once

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace ombrel::cli {

// What each model gets besides its event.
struct BatchOutputs {
  bool ir = false;
  bool plot = false;
  bool evaluate = false;
  bool report = false;       // the page's outputs: plot.svg and the listening clips
  bool irNormalize = false;  // the impulse responses at peak 1.0, with the gains removed in gains.json
};

// Adds --ir, --plot, --evaluate, --report and --ir-normalize to a command.
void addBatchOutputFlags(CLI::App& command, BatchOutputs& outputs);

// Physical cores this process may run on (its affinity mask), at least 1:
// the default number of workers.
int physicalCores();

// Which of the engine's kernel paths this process runs, for the records.
std::string engineKernelPath();

}  // namespace ombrel::cli
