#include "cli/commands.h"

namespace ombrel::cli {

std::string demoModelPath() { return OMBREL_MODELS_DIR "/demo.nam"; }

}  // namespace ombrel::cli
