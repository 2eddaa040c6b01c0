// Names of a batch's outputs: each model's folder inside DIR, and the
// outputs a result can hold with the files of each. A new per-model output
// is one more line in outputKinds().
#pragma once

#include "cli/batch_entry.h"

#include <string>
#include <vector>

namespace ombrel::cli {

// One output a model's result can hold, by the name the completion marker
// and the worker use, with the files it makes in the model's folder.
struct OutputKind {
  std::string name;
  std::vector<std::string> files;
  bool BatchOutputs::*flag;  // the flag asking for it; nullptr: always written
};

// Every output, the event first.
const std::vector<OutputKind>& outputKinds();

// The outputs asked for as text, e.g. "event,ir,plot".
std::string outputsText(const BatchOutputs& outputs);
// The reverse of outputsText; unknown names are ignored.
BatchOutputs outputsFromText(const std::string& text);
// Whether `have` holds everything `wanted` asks for.
bool covers(const BatchOutputs& have, const BatchOutputs& wanted);
BatchOutputs unionOf(const BatchOutputs& a, const BatchOutputs& b);

// The options a result is made with, as its records and its completion
// marker name them: those that differ from the default, comma-separated
// ("default" for none): the analysis of the capture (describeOptions; with
// --fit that of the fit's start), "fit" when fitted ("fit-material-" and the
// start of a hash of the material's content for recordings) and
// "ir-normalize" for impulse responses at peak 1.0. Results of other options
// hold other filters or files, and are never taken for each other.
std::string resultOptions(const BatchOptions& options);

// The model's folder name: the file's stem made safe as a folder name
// (UTF-8 kept, control characters, separators and leading dots not), then
// the start of the content hash, so that same-named files from different
// folders get different names and the same content under the same name the
// same one. Results of other options (resultOptions, other than "default")
// get a folder of their own.
std::string outputName(const std::string& path, const std::string& sha256, const std::string& options);

}  // namespace ombrel::cli
