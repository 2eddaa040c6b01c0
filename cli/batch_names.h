// Names of a batch's outputs: each model's folder inside DIR, and the
// files a result holds for the outputs asked for.
#pragma once

#include "cli/batch.h"

#include <string>

namespace ombrel::cli {

// The model file's stem made safe as a folder name, then the start of the
// content hash: same-named files from different folders get different
// names, the same content under the same name the same one.
std::string outputName(const std::string& path, const std::string& sha256);

// The outputs as text for the completion marker, e.g. "event,ir,plot".
std::string outputsText(const BatchOutputs& outputs);

}  // namespace ombrel::cli
