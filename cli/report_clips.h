// The listening clips of a batch's page: the start of the built-in program
// material at a few peak levels, run through a model and through its
// capture, as small FLAC files that browsers play.
#pragma once

#include "capture/capture.h"
#include "capture/model.h"

#include <filesystem>

namespace ombrel::cli {

// Writes clipFileName(false, L) and clipFileName(true, L) into `dir` for
// each L of kClipLevelsDb: kClipSeconds of the material at L dB of peak,
// through the model (from its prepared state) and through the stand-in of
// its capture `filters`, as 16-bit mono FLAC at the model's rate. The two clips of a
// level are scaled by one gain, so that the louder of them peaks at -1 dBFS
// and their difference is kept; both end with a short fade. Non-finite
// samples become 0. Throws CliFailure when a file cannot be written.
void writeListeningClips(const std::filesystem::path& dir, capture::PreparedModel& model,
                         const capture::Capture& filters);

}  // namespace ombrel::cli
