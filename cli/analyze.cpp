#include "cli/commands.h"

namespace ombrel::cli {

void addAnalyzeCommand(CLI::App& app) { (void)app; }

}  // namespace ombrel::cli
