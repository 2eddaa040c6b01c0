/*
 * Translates a batch's outputs and options into the texts and folder names that identify a result.
 * The table in outputKinds drives the functions on BatchOutputs: they walk it and reach each flag
 * through its member pointer, so text, comparison and union stay in step. The text from
 * resultOptions serves both as a value to compare and, made safe for a file system, as the suffix
 * that outputName appends.
 */
#include "cli/batch_names.h"

#include "cli/batch_models.h"
#include "cli/report_page.h"

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <sstream>

namespace ombrel::cli {

namespace {

// Length of the valid UTF-8 sequence of a printable character at `at`
// (beyond ASCII), or 0.
std::size_t printableUtf8(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // 0xC0 and 0xC1 could begin only overlong forms and get length 0. A lead above 0xF4 falls into
  // the three-byte case and is refused on the next line.
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For the
  // bytes C3 A9 the code starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length: a smaller code was encoded with more bytes than it needs. Surrogates are
  // refused too, as they are not characters.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code < 0xA0) return 0;  // the C1 controls
  return length;
}

}  // namespace

// The order here is the order of names in outputsText and of files in a result. A null flag marks
// an output that is always written, so loops must test the flag before applying it to a
// BatchOutputs.
const std::vector<OutputKind>& outputKinds() {
  static const std::vector<OutputKind> kinds = {
      {"event", {"event.json"}, nullptr},
      {"ir", {"g1.wav", "g2.wav"}, &BatchOutputs::ir},
      {"ir-gains", {"gains.json"}, &BatchOutputs::irNormalize},
      {"plot", {"plot.png"}, &BatchOutputs::plot},
      {"evaluate", {"evaluation.json"}, &BatchOutputs::evaluate},
      {"report",
       {"plot.svg", clipFileName(false, kClipLevelsDb[0]), clipFileName(true, kClipLevelsDb[0]),
        clipFileName(false, kClipLevelsDb[1]), clipFileName(true, kClipLevelsDb[1])},
       &BatchOutputs::report},
  };
  return kinds;
}

std::string outputsText(const BatchOutputs& outputs) {
  std::string text;
  for (const OutputKind& kind : outputKinds())
    if (kind.flag == nullptr || outputs.*kind.flag) text += (text.empty() ? "" : ",") + kind.name;
  return text;
}

BatchOutputs outputsFromText(const std::string& text) {
  BatchOutputs outputs;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');)
    for (const OutputKind& kind : outputKinds())
      if (kind.name == name && kind.flag != nullptr) outputs.*kind.flag = true;
  return outputs;
}

bool covers(const BatchOutputs& have, const BatchOutputs& wanted) {
  for (const OutputKind& kind : outputKinds())
    if (kind.flag != nullptr && wanted.*kind.flag && !(have.*kind.flag)) return false;
  return true;
}

BatchOutputs unionOf(const BatchOutputs& a, const BatchOutputs& b) {
  BatchOutputs both;
  for (const OutputKind& kind : outputKinds())
    if (kind.flag != nullptr) both.*kind.flag = a.*kind.flag || b.*kind.flag;
  return both;
}

std::string resultOptions(const BatchOptions& options) {
  const std::string analysis = describeOptions(startOptions(options.fit, options.analysis));
  std::vector<std::string> parts;
  if (analysis != "default") parts.push_back(analysis);
  if (options.fit.fit) {
    std::string fit = "fit";
    if (!options.fitMaterialSha256.empty()) {
      std::string hashes;
      // The hashes are joined in the order of the materials, so the same recordings given in
      // another order count as other options.
      for (const std::string& sha256 : options.fitMaterialSha256) hashes += sha256 + "\n";
      fit += "-material-" + sha256OfText(hashes).substr(0, 12);
    }
    parts.push_back(fit);
  }
  // The parts have a fixed order because the whole text is compared with the one in a marker. A
  // plain fit with normalized responses gives "fit,ir-normalize".
  if (options.outputs.irNormalize) parts.push_back("ir-normalize");
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text.empty() ? "default" : text;
}

std::string outputName(const std::string& path, const std::string& sha256, const std::string& options) {
  constexpr std::size_t kMaxStemBytes = 64;
  const std::string stem = std::filesystem::path(path).stem().string();
  std::string name;
  // A stem made of dots alone gives npos, which is beyond the size, so the loop does not run and
  // the name becomes "model".
  for (std::size_t at = stem.find_first_not_of('.'); at < stem.size();) {
    const unsigned char c = static_cast<unsigned char>(stem[at]);
    std::size_t length = c < 0x80 ? 1 : printableUtf8(stem, at);
    std::string piece = std::isalnum(c) || c == '-' || c == '_' || c == '.' ? std::string(1, stem[at])
                        : length > 1                                        ? stem.substr(at, length)
                                                                            : std::string("_");
    if (length == 0) length = 1;
    // Stops before a piece that would not fit whole, so the limit never cuts through a UTF-8
    // character.
    if (name.size() + piece.size() > kMaxStemBytes) break;
    name += piece;
    at += length;
  }
  if (name.empty()) name = "model";
  // "My Amp.nam" with a hash starting 0123456789abcdef gives "My_Amp-0123456789abcdef"; the
  // options "fit,ir-normalize" would add "-fit-ir-normalize".
  name.append(1, '-').append(sha256, 0, 16);
  if (options != "default") {
    std::string suffix = options;
    for (char& c : suffix)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '-';
    name.append(1, '-').append(suffix);
  }
  return name;
}

}  // namespace ombrel::cli
