// The page of a batch, DIR/report.html: one table row per model with its
// facts, figures, metadata, plot, impulse responses and listening clips.
// One self-contained file (inline style and script, nothing from the
// network) that opens from the folder wherever it is copied.
//
// Every text from a model file or its path is untrusted: it is HTML-escaped
// in the markup, and the script moves it only through textContent. The
// Content-Security-Policy allows the page's own script and style by their
// SHA-256 hashes and loads nothing but files beside the page.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::cli {

// The listening clips: the start of the built-in material at these peak
// levels (dB), run through the model and through its capture.
inline constexpr std::array<int, 2> kClipLevelsDb{-18, -6};
inline constexpr double kClipSeconds = 3.0;

// File name of one clip in a model's folder, e.g. "clip_capture_-6db.flac";
// `capture` false names the model's clip.
std::string clipFileName(bool capture, int levelDb);

// Where a batch stands when its page is written.
struct ReportProgress {
  bool running = false;  // still measuring: the page reloads itself now and then
  std::size_t done = 0;
  std::size_t total = 0;
};

// The page for `records` (the batch's summary records, as in summary.json)
// of the batch folder `dir`. A model's files are linked only where they
// exist in its folder.
std::string reportPage(const nlohmann::ordered_json& records, const std::filesystem::path& dir,
                       const ReportProgress& progress);

// Writes dir/report.html through a temporary file.
void writeReportPage(const std::filesystem::path& dir, const nlohmann::ordered_json& records,
                     const ReportProgress& progress);

// Rewrites the page of a running batch at most once per interval, so that
// a batch of many quick models does not spend its time on its page.
class ReportRefresher {
public:
  explicit ReportRefresher(std::filesystem::path dir, std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Whether a write now would be one the interval allows.
  bool due() const;
  // Writes the page (whether due or not) and starts a new interval.
  void write(const nlohmann::ordered_json& records, const ReportProgress& progress);

private:
  std::filesystem::path dir_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
};

// The string fields of a model file's metadata as the batch records them:
// at most kMaxMetadataFields, each key and value cut to kMaxShownBytes (at
// a character boundary, with an ellipsis). Anything else is left out.
inline constexpr std::size_t kMaxMetadataFields = 64;
inline constexpr std::size_t kMaxShownBytes = 2000;
nlohmann::ordered_json metadataStrings(const nlohmann::json& metadata);

// Text for HTML content and double-quoted attributes: & < > " ' escaped,
// invalid UTF-8 and NUL replaced by U+FFFD.
std::string escapeHtml(std::string_view text);

// A relative URL path of file and folder names: every byte but the
// unreserved ones (A-Z a-z 0-9 - . _ ~) and '/' as %XX.
std::string percentEncodePath(std::string_view path);

// A Content-Security-Policy source that allows exactly this inline
// content: 'sha256-BASE64'.
std::string cspHashSource(std::string_view content);

}  // namespace ombrel::cli
