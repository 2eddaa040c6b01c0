// Sound files the tool reads: program material, mixed down to mono and
// resampled to a model's rate (libsndfile, libsamplerate).
#pragma once

#include "capture/material.h"

#include <string>

namespace ombrel::cli {

// A sound file mixed down to mono and resampled to `rate` when needed,
// each with a note. Throws CliFailure for a file that cannot be used
// (unreadable, not audio, empty, non-finite samples, too long).
capture::Material loadMaterial(const std::string& path, double rate);

}  // namespace ombrel::cli
