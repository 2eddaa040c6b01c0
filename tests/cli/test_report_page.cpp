// The batch page's text rules: HTML escaping of untrusted text, percent-
// encoded links, the policy's hashes, and a page that links only the files
// a model's folder holds; the page's listening clips. The page in a real
// browser is tests/browser/.
#include "capture/material.h"
#include "cli/report_clips.h"
#include "cli/report_page.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::ordered_json;
using ombrel::cli::cspHashSource;
using ombrel::cli::escapeHtml;
using ombrel::cli::percentEncodePath;

TEST(ReportPage, EscapesMarkupAndReplacesWhatIsNotUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name.nam", "plain name.nam"},
      {"<img src=x onerror=alert(1)>.nam", "&lt;img src=x onerror=alert(1)&gt;.nam"},
      {"</script><script>window.pwned=1</script>", "&lt;/script&gt;&lt;script&gt;window.pwned=1&lt;/script&gt;"},
      {"a \"b\" & 'c'", "a &quot;b&quot; &amp; &#39;c&#39;"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € and an emoji stay
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // not UTF-8 at all
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(escapeHtml(text), expected) << text;
}

TEST(ReportPage, PercentEncodesEverythingButUnreservedBytesAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"demo-0123abcd/plot.svg", "demo-0123abcd/plot.svg"},
      {"a#b%c?d e/f~_.flac", "a%23b%25c%3Fd%20e/f~_.flac"},
      {"\xc3\xa9&<\"'", "%C3%A9%26%3C%22%27"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(percentEncodePath(path), expected) << path;
}

TEST(ReportPage, HashSourcesAreBase64OfSha256) {
  // Published SHA-256 test vectors, in base64.
  EXPECT_EQ(cspHashSource(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(cspHashSource("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// Count of non-overlapping occurrences.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ReportPage, ShowsFileTextAsTextAndLinksOnlyWhatExists) {
  const ombrel::test::TempDir dir("ombrel-report");
  std::filesystem::create_directories(dir.dir() / "m-1");
  dir.write("m-1/plot.png", "");  // no plot.svg: the thumbnail opens the PNG
  dir.write("m-1/g1.wav", "");
  dir.write("m-1/clip_model_-18db.flac", "");
  dir.write("m-1/clip_capture_-18db.flac", "");
  dir.write("m-1/clip_model_-6db.flac", "");  // its capture's clip is missing: no player at -6 dB
  dir.write("plot.png", "");                  // beside the page, no model's folder
  ordered_json good = {{"path", "lib/<img src=x onerror=alert(1)>.nam"},
                       {"output", "m-1"},
                       {"status", "ok"},
                       {"message", ""},
                       {"esr_percent", {{"esr_pre_-18db", 0.5}, {"esr_-18db", nullptr}}},
                       {"esr_percent_fit", {{"esr_pre_-18db", 0.25}}},
                       {"metadata", {{"name", "</script><script>window.pwned=1</script>"}, {"loudness", -12.5}}}};
  ordered_json escaping = {{"path", "x.nam"}, {"output", "."}, {"status", "failed"}, {"message", "bad & worse"}};
  const std::string page = ombrel::cli::reportPage(ordered_json::array({good, escaping}), dir.dir(), {});

  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<img"), 1u);  // the thumbnail alone
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.nam"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;script&gt;window.pwned=1&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("bad &amp; worse"), std::string::npos);
  EXPECT_EQ(page.find("loudness"), std::string::npos);  // the strings of the metadata only

  EXPECT_NE(page.find("<a href=\"m-1/plot.png\"><img src=\"m-1/plot.png\""), std::string::npos);
  EXPECT_NE(page.find("<a href=\"m-1/g1.wav\">"), std::string::npos);
  EXPECT_EQ(page.find("g2.wav"), std::string::npos);
  EXPECT_EQ(count(page, "class=\"clip\""), 2u);           // the pair at -18 dB
  EXPECT_EQ(page.find("./plot.png"), std::string::npos);  // "." is no model's folder: nothing linked

  // Before and after the fit, each sortable by its own key; a silent level
  // is shown as such.
  EXPECT_NE(page.find("data-key=\"esr_pre_-18db\""), std::string::npos);
  EXPECT_NE(page.find("data-key=\"esr_pre_-18db_after\""), std::string::npos);
  EXPECT_NE(page.find("data-v=\"0.25\""), std::string::npos);
  EXPECT_NE(page.find(">silent</td>"), std::string::npos);

  // The policy names the hash of exactly the script the page holds.
  const std::size_t open = page.find("<script>") + 8;
  const std::string script = page.substr(open, page.find("</script>", open) - open);
  EXPECT_NE(page.find(escapeHtml("script-src " + cspHashSource(script) + ";")), std::string::npos);
  EXPECT_EQ(page.find("unsafe-inline"), std::string::npos);
}

std::vector<float> readClip(const std::string& path, SF_INFO& info) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

TEST(ReportClips, PairsAtTheModelsRateScaledByOneGain) {
  const ombrel::test::TempDir dir("ombrel-clips");
  ombrel::capture::PreparedModel model =
      ombrel::capture::loadModel(dir.write("half.nam", ombrel::test::linearModelText("0.5")));
  // A stand-in at half the model's output: g1 passes (no input reaches the
  // limit), g2 halves.
  const ombrel::capture::Capture capture{{1.0f}, {0.25f}, {}};
  ombrel::cli::writeListeningClips(dir.dir(), model, capture);

  const std::vector<float> material = ombrel::capture::builtInMaterial(48000).samples;
  const std::size_t frames = 3 * 48000, fade = 2400;
  double peak = 0.0;
  for (std::size_t n = 0; n < frames; ++n) peak = std::max(peak, std::fabs(static_cast<double>(material[n])));
  const double top = std::pow(10.0, -1.0 / 20.0);  // -1 dBFS
  for (int level : ombrel::cli::kClipLevelsDb) {
    SF_INFO info;
    const std::vector<float> y = readClip(dir.path(ombrel::cli::clipFileName(false, level)), info);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 48000);
    ASSERT_EQ(y.size(), frames);
    const std::vector<float> yHat = readClip(dir.path(ombrel::cli::clipFileName(true, level)), info);
    ASSERT_EQ(yHat.size(), frames);
    // Whatever the level, the model's clip is the material brought to -1 dBFS
    // and the capture's is 6 dB below it; 16 bits hold them to 1.5e-5.
    double worst = 0.0;
    for (std::size_t n = 0; n + fade < frames; ++n) {
      const double expected = top * material[n] / peak;
      worst = std::max({worst, std::fabs(y[n] - expected), std::fabs(yHat[n] - 0.5 * expected)});
    }
    EXPECT_LT(worst, 1.0 / 32768) << level;
    EXPECT_LT(std::fabs(y[frames - 1]), 1e-3);  // faded out
  }
}

}  // namespace
