// The evaluation's figures as a table for a person.
#pragma once

#include "capture/metrics.h"

#include <string>
#include <vector>

namespace ombrel::cli {

// One block per input: its name and length, its notes, then a row per level
// with both ESRs and the octave-band differences.
std::string formatTable(const std::vector<capture::MaterialFigures>& figures);

// ESR as "0.41%  -23.9 dB", or "silent".
std::string formatEsr(const capture::LevelFigures& level, bool preEmphasis);

}  // namespace ombrel::cli
