#include "cli/commands.h"

namespace ombrel::cli {

void addServeCommand(CLI::App& app) { (void)app; }

}  // namespace ombrel::cli
