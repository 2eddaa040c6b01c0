#include "cli/commands.h"

namespace ombrel::cli {

void addInfoCommand(CLI::App& app) { (void)app; }

}  // namespace ombrel::cli
