#include "cli/plot.h"

#include "capture/model.h"
#include "capture/response.h"
#include "capture/text.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/output_file.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

using capture::kHighHz;
using capture::kLowHz;

// Colours of the palette entries used below.
// The panels end here; the legends stand to their right, off the data.
constexpr PLFLT kPanelRight = 0.64;
enum Colour : PLINT { kBackground = 0, kInk = 1, kMeasured = 2, kG1 = 3, kG2 = 4, kProduct = 5, kGrid = 6, kThird = 7 };

void setPalette() {
  const PLINT rgb[][3] = {{255, 255, 255}, {30, 30, 30},  {0, 0, 0},       {31, 119, 180},
                          {230, 120, 20},  {44, 160, 44}, {215, 215, 215}, {148, 103, 189}};
  for (PLINT i = 0; i < static_cast<PLINT>(std::size(rgb)); ++i) plscol0(i, rgb[i][0], rgb[i][1], rgb[i][2]);
}

struct Curve {
  std::vector<PLFLT> x, y;  // x: log10 Hz
};

// A curve of the library's on the plot's log-frequency axis.
Curve onAxis(const capture::Curve& c) {
  Curve out;
  for (double hz : c.hz) out.x.push_back(std::log10(hz));
  out.y.assign(c.db.begin(), c.db.end());
  return out;
}

// Text for PLplot: '#' starts its escape sequences, control characters are
// not text.
std::string plotText(const std::string& text) {
  std::string out;
  for (char ch : capture::printable(text)) {
    if (ch == '#') out += '#';
    out += ch;
  }
  return out;
}

std::string metadataText(const nam::dspData& record, const char* key) {
  if (!record.metadata.is_object() || !record.metadata.contains(key)) return {};
  const auto& v = record.metadata[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A range in dB from the highest point of the curves down to the lowest of
// their 5th percentiles (deep notches do not squash the rest), at most
// 160 dB, rounded out to 10 dB. False when no curve has a finite point.
bool rangeOf(const std::vector<const Curve*>& curves, PLFLT& low, PLFLT& high) {
  double top = -std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
  for (const Curve* c : curves) {
    if (c->y.empty()) continue;
    std::vector<PLFLT> sorted = c->y;
    std::sort(sorted.begin(), sorted.end());
    top = std::max(top, static_cast<double>(sorted.back()));
    bottom = std::min(bottom, static_cast<double>(sorted[sorted.size() / 20]));
  }
  if (!std::isfinite(top)) {
    low = -60;
    high = 10;
    return false;
  }
  high = 10.0 * std::ceil((top + 3.0) / 10.0);
  const double span = std::min(160.0, high - (bottom - 3.0));
  low = 10.0 * std::floor((high - span) / 10.0);
  return true;
}

// Says in the middle of the panel why it is empty.
void emptyPanelNote(bool drawn, double xLow, double xHigh, PLFLT low, PLFLT high) {
  if (drawn) return;
  plcol0(kInk);
  plptex((xLow + xHigh) / 2, low + 0.7 * (high - low), 1, 0, 0.5, "nothing to draw: the values are not finite numbers");
}

// Log frequency axis with a grid, labelled in Hz at 20, 50, 100, ... when
// `labels`; the dB axis numbered.
void frequencyAxis(bool labels, double xLow, double xHigh) {
  plcol0(kGrid);
  plwidth(0.5);
  plbox("glg", 0, 0, "g", 0, 0);
  plcol0(kInk);
  plwidth(1.0);
  plschr(0, 0.75);
  plbox("bclst", 0, 0, "bcnstv", 0, 0);
  if (labels) {
    const std::pair<double, const char*> marks[] = {{20, "20"},     {50, "50"},    {100, "100"}, {200, "200"},
                                                    {500, "500"},   {1000, "1k"},  {2000, "2k"}, {5000, "5k"},
                                                    {10000, "10k"}, {20000, "20k"}};
    for (const auto& [hz, text] : marks) {
      const double at = (std::log10(hz) - xLow) / (xHigh - xLow);
      if (at >= -1e-9 && at <= 1 + 1e-9) plmtex("b", 1.6, at, 0.5, text);
    }
  }
  plschr(0, 1.0);
}

void drawLine(const Curve& c, Colour colour, PLFLT width, PLINT style = 1) {
  if (c.x.empty()) return;
  plcol0(colour);
  plwidth(width);
  pllsty(style);
  plline(static_cast<PLINT>(c.x.size()), c.x.data(), c.y.data());
  pllsty(1);
  plwidth(1.0);
}

void legend(const std::vector<const char*>& texts, const std::vector<PLINT>& colours, const std::vector<PLINT>& styles,
            const std::vector<PLINT>& symbols, PLINT position, PLINT columns) {
  const auto n = static_cast<PLINT>(texts.size());
  std::vector<PLINT> opts(texts.size()), lineColours(colours), lineStyles(styles), symbolNumbers(texts.size(), 1);
  std::vector<PLFLT> widths(texts.size(), 2.0), symbolScales(texts.size(), 1.0);
  std::vector<const char*> symbolTexts(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    opts[i] = symbols[i] >= 0 ? PL_LEGEND_SYMBOL : PL_LEGEND_LINE;
    symbolTexts[i] = symbols[i] == 0 ? "#(728)" : "#(840)";  // filled circle, square
  }
  std::vector<PLINT> textColours(texts.size(), kInk);
  PLFLT width = 0, height = 0;
  const PLINT rows = (n + columns - 1) / columns;
  const PLINT layout = columns > 1 ? PL_LEGEND_ROW_MAJOR : 0;
  pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX | layout, position, 0.01, 0.02, 0.04,
           kBackground, kInk, 1, rows, columns, n, opts.data(), 0.6, 0.65, 1.8, 0.0, textColours.data(), texts.data(),
           nullptr, nullptr, nullptr, nullptr, lineColours.data(), lineStyles.data(), widths.data(), colours.data(),
           symbolScales.data(), symbolNumbers.data(), symbolTexts.data());
}

void draw(const PlotInput& in) {
  const capture::MeasurementCurves curves = capture::measurementCurves(*in.capture, *in.intermediates, in.rate);
  const Curve cMeasured = onAxis(curves.measured), cG1 = onAxis(curves.g1), cG2 = onAxis(curves.g2),
              cProduct = onAxis(curves.product);
  // The tones: their g1 gains (markers on the upper panel) and their
  // output levels (lower panel).
  const Curve gains = onAxis(curves.toneGains), levels = onAxis(curves.toneLevels), thirds = onAxis(curves.thirdLevels);

  const double xLow = std::log10(kLowHz), xHigh = std::log10(std::min(kHighHz, in.rate / 2));
  plschr(0, 1.0);

  // Title: the model's name, then what the file says about it.
  std::string name = metadataText(*in.record, "name");
  if (name.empty()) name = fs::path(in.modelPath).filename().string();
  std::string facts = in.record->architecture;
  facts += ", " + capture::formatNumber(in.rate, "%g Hz") + (in.record->sample_rate > 0 ? "" : " (none given)");
  for (const char* key : {"modeled_by", "gear_type", "tone_type"})
    if (const std::string v = metadataText(*in.record, key); !v.empty()) facts += ", " + v;
  // A fitted capture is drawn with its start; the start's analysis is the
  // one the fit began from.
  if (in.start != nullptr)
    facts += ", fitted (--fit) from the " + analysisText(in.start->options);
  else
    facts += ", " + analysisText(in.capture->options);

  // Upper panel: the filters against the measured response.
  PLFLT low = 0, high = 0;
  const bool upper = rangeOf({&cMeasured, &cG1, &cG2, &cProduct}, low, high);
  plvpor(0.08, kPanelRight, 0.42, 0.90);
  plwind(xLow, xHigh, low, high);
  frequencyAxis(false, xLow, xHigh);
  emptyPanelNote(upper, xLow, xHigh, low, high);
  drawLine(cMeasured, kMeasured, 3.0);
  // Solid: PLplot dashes a line segment by segment, which in SVG gives an
  // element for every dash of a curve of thousands of points.
  drawLine(cProduct, kProduct, 1.2);
  if (in.start != nullptr) {
    const capture::MeasurementCurves before = capture::measurementCurves(*in.start, *in.intermediates, in.rate);
    drawLine(onAxis(before.g1), kG1, 1.2, 3);
    drawLine(onAxis(before.g2), kG2, 1.2, 3);
  }
  drawLine(cG1, kG1, 2.0);
  drawLine(cG2, kG2, 2.0);
  plssym(0, 0.8);
  if (!gains.x.empty()) {
    plcol0(kG1);
    plstring(static_cast<PLINT>(gains.x.size()), gains.x.data(), gains.y.data(), "#(728)");
  }
  plcol0(kInk);
  // Left-aligned over the panel: the facts run wider than the panel, whose
  // legend stands beside it, and text centred on it would leave the page.
  plmtex("t", 3.2, 0.0, 0.0, plotText(name).c_str());
  plschr(0, 0.8);
  plmtex("t", 1.5, 0.0, 0.0, plotText(facts).c_str());
  plmtex("l", 4.0, 0.5, 0.5, "magnitude (dB)");
  if (in.start != nullptr)
    legend({"measured small-signal response", "g1 fitted (before the hard limit)", "g2 fitted (after the hard limit)",
            "g1 · g2", "g1 gain at each tone", "g1, g2 before the fit"},
           {kMeasured, kG1, kG2, kProduct, kG1, kInk}, {1, 1, 1, 1, 1, 3}, {-1, -1, -1, -1, 0, -1},
           PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 1);
  else
    legend({"measured small-signal response", "g1 (before the hard limit)", "g2 (after the hard limit)", "g1 · g2",
            "g1 gain at each tone"},
           {kMeasured, kG1, kG2, kProduct, kG1}, {1, 1, 1, 1, 1}, {-1, -1, -1, -1, 0},
           PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 1);
  plschr(0, 1.0);

  // Lower panel: the tone levels.
  const bool lower = rangeOf({&levels, &thirds}, low, high);
  plvpor(0.08, kPanelRight, 0.08, 0.30);
  plwind(xLow, xHigh, low, high);
  frequencyAxis(true, xLow, xHigh);
  emptyPanelNote(lower, xLow, xHigh, low, high);
  drawLine(levels, kG2, 1.5);
  if (!levels.x.empty()) {
    plcol0(kG2);
    plstring(static_cast<PLINT>(levels.x.size()), levels.x.data(), levels.y.data(), "#(728)");
  }
  if (!thirds.x.empty()) {
    plcol0(kThird);
    plstring(static_cast<PLINT>(thirds.x.size()), thirds.x.data(), thirds.y.data(), "#(840)");
  }
  plcol0(kInk);
  plschr(0, 0.8);
  plmtex("b", 3.4, 0.5, 0.5, "frequency (Hz)");
  plmtex("l", 4.0, 0.5, 0.5, "tone level (dB)");
  plmtex("t", 0.8, 0.0, 0.0, "output of full-scale tones (0 dB: the fundamental of a square wave of peak 1)");
  legend({"fundamental", "third harmonic (at 3 × f)"}, {kG2, kThird}, {1, 1}, {0, 1},
         PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 1);
  plschr(0, 1.0);
}

}  // namespace

// Fontconfig, which the cairo driver uses for its text, keeps its font
// caches until the process ends; LeakSanitizer builds are told so instead
// of reporting them. (A hook of the sanitizer runtime; unused otherwise.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

const char* plotDevice(const std::string& file) {
  std::string extension = fs::path(file).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".png") return "pngcairo";
  // PLplot's own SVG driver writes text as <text> elements; cairo's would
  // draw every glyph as a path.
  if (extension == ".svg") return "svg";
  throw UsageError("--plot: " + file + " must end in .png or .svg");
}

void writePlot(const std::string& file, const PlotInput& input) {
  const char* device = plotDevice(file);
  if (input.record == nullptr || input.capture == nullptr || input.intermediates == nullptr)
    throw CliFailure("the plot needs the measurement's intermediate results");

  capture::checkAudioRate(input.rate, "cannot plot");
  TemporaryOutput temporary{fs::path(file)};
  // PLplot keeps one current stream per process; a new one for each plot.
  PLINT stream = 0;
  plmkstrm(&stream);
  plsdev(device);
  plsfnam(temporary.path().c_str());
  plspage(0, 0, kPlotWidth, kPlotHeight, 0, 0);
  setPalette();
  plinit();
  pladv(0);
  draw(input);
  plend1();
  std::error_code ec;
  if (!fs::is_regular_file(temporary.path(), ec) || fs::file_size(temporary.path(), ec) == 0)
    throw CliFailure("cannot write " + file);
  temporary.commit();
}

}  // namespace ombrel::cli
