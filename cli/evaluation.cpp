/*
 * Turns the evaluation's figures into plain text with columns of fixed width. formatTable walks
 * the inputs in order and builds one string, calling formatEsr twice per level, once for each kind
 * of ESR. An input with an error gets a short block with the message instead of a table. Nothing
 * is printed here and no state is kept between calls.
 */
#include "cli/evaluation.h"

#include "capture/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ombrel::cli {

using capture::formatNumber;

std::string formatEsr(const capture::LevelFigures& level, bool preEmphasis) {
  const double esr = preEmphasis ? level.esrPreEmphasis : level.esr;
  // Silence is tested before the ratio is looked at, so a silent level reads "silent" whatever its
  // ESR holds; otherwise NaN or infinity reads "n/a".
  if (level.silent) return "silent";
  if (!std::isfinite(esr)) return "n/a";
  // The ESR is a ratio of energies, hence 10 and not 20 times the logarithm: 0.01 becomes 1% and
  // -20.0 dB.
  return formatNumber(100.0 * esr, "%.3g%%") + " " + formatNumber(10.0 * std::log10(esr), "%.1f dB");
}

std::string formatTable(const std::vector<capture::MaterialFigures>& figures) {
  std::string out;
  for (const capture::MaterialFigures& input : figures) {
    if (!input.error.empty()) {
      out += input.name + "\n  not evaluated: " + input.error + "\n\n";
      continue;
    }
    // Lengths under 0.1 s are given in milliseconds, because one decimal of a second would show
    // 0.02 s as 0.0; it appears as 20 ms.
    out += input.name +
           (input.seconds < 0.1 ? formatNumber(1000.0 * input.seconds, " (%.3g ms)")
                                : formatNumber(input.seconds, " (%.1f s)")) +
           "\n";
    for (const std::string& note : input.notes) out += "  note: " + note + "\n";
    if (std::isfinite(input.staticOffset) && input.staticOffset != 0.0f)
      out += "  the model's static offset, " + formatNumber(input.staticOffset, "%.3g") +
             ", is removed from its output before the figures\n";
    // The level column is as wide as its widest entry, at least 7.
    std::vector<std::string> names;
    int width = 7;
    for (const capture::LevelFigures& level : input.levels) {
      // The labels are built before anything is printed, as the column width must be known for the
      // header; the rows below reuse them by index.
      names.push_back(level.levelDb ? formatNumber(*level.levelDb, "%g dB") : "as is");
      width = std::max(width, static_cast<int>(names.back().size()));
    }
    char line[256];
    std::snprintf(line, sizeof line, "  %-*s %-20s %-20s", width, "level", "ESR", "ESR pre-emphasised");
    out += line;
    out += "  stand-in minus model per octave band, dB:";
    out += "\n  " + std::string(static_cast<std::size_t>(43 + width), ' ');
    for (const char* band : capture::kOctaveBandNames) {
      std::snprintf(line, sizeof line, "%6s", band);
      out += line;
    }
    out += "\n";
    for (std::size_t i = 0; i < input.levels.size(); ++i) {
      const capture::LevelFigures& level = input.levels[i];
      std::snprintf(line, sizeof line, "  %-*s %-20s %-20s", width, names[i].c_str(), formatEsr(level, false).c_str(),
                    formatEsr(level, true).c_str());
      out += line;
      out += "  ";
      // A band without a difference gets a dash padded to six characters, the width of a number,
      // so that later bands stay in their columns.
      for (const auto& d : level.bandDifferenceDb) out += d ? formatNumber(*d, "%6.1f") : "     -";
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ombrel::cli
