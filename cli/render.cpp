#include "cli/commands.h"

namespace ombrel::cli {

void addRenderCommand(CLI::App& app) { (void)app; }

}  // namespace ombrel::cli
