// What `ombrel analyze` writes besides the event: the impulse responses and
// the plot; the analysis object the tool runs for them against the event;
// `ombrel render --capture`.
#include "capture/stand_in.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ombrel::test::readFile;
using ombrel::test::runCli;

using ombrel::test::kDemo;
using ombrel::test::kLowpass;

// The event prints each tap as a decimal, which is read as a double and then narrowed to float.
// Callers compare these taps with floats by exact equality, so the printed digits must lead back
// to the same float. The event must hold `name`: operator[] on a const json object cannot add a
// missing key.
std::vector<float> eventTaps(const nlohmann::json& event, const char* name) {
  std::vector<float> taps;
  for (const auto& v : event[name]) taps.push_back(static_cast<float>(v.get<double>()));
  return taps;
}

struct Sound {
  // Zeroed because sf_open expects `format` to be 0 when it opens a file for reading; it then
  // fills in the rest from the header.
  SF_INFO info{};
  std::vector<float> samples;
};

// A file that cannot be opened is reported with ADD_FAILURE, since the ASSERT macros return void
// and cannot be used here. The caller goes on with an empty Sound.
Sound readSound(const std::string& path) {
  Sound s;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &s.info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return s;
  }
  // sf_readf_float counts in frames, not samples, so the buffer needs frames times channels
  // floats.
  s.samples.resize(static_cast<std::size_t>(s.info.frames * s.info.channels));
  sf_readf_float(file, s.samples.data(), s.info.frames);
  sf_close(file);
  return s;
}

// The bytes 00 00 04 B0 give 1200. The cast to unsigned char matters where char is signed: B0
// would otherwise extend to a negative int and set all the higher bits. The caller checks that
// four bytes exist at `at`.
std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::uint32_t littleEndian(const std::string& s, std::size_t at, std::size_t size) {
  std::uint32_t v = 0;
  // Starts at the last byte, the most significant, so 12 00 00 00 (hex) gives 18. The test comes
  // before the decrement, so the unsigned index ends the loop at 0 without wrapping first.
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(AnalyzeOutputs, AnalysisObjectGivesTheEventsFiltersBitForBit) {
  for (const std::string& path : {kDemo, kLowpass}) {
    const auto run = runCli({"analyze", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json event = nlohmann::json::parse(run.out);
    ombrel::capture::PreparedModel model = ombrel::capture::loadModel(path);
    ombrel::Analysis analysis;
    // run() takes a bare pointer; `model` keeps ownership and stays alive until the filters have
    // been compared.
    analysis.run(model.dsp.get());
    EXPECT_EQ(std::vector<float>(analysis.firG1().begin(), analysis.firG1().end()), eventTaps(event, "g1")) << path;
    EXPECT_EQ(std::vector<float>(analysis.firG2().begin(), analysis.firG2().end()), eventTaps(event, "g2")) << path;
  }
}

TEST(AnalyzeOutputs, ImpulseResponsesAndPlots) {
  const ombrel::test::TempDir dir("ombrel-analyze-outputs");
  const std::string irs = dir.path("irs"), png = dir.path("demo.png"), svg = dir.path("demo.svg");
  const auto run = runCli({"analyze", kDemo, "--ir-dir", irs, "--plot", png});
  ASSERT_EQ(run.status, 0) << run.err;
  // Standard output still holds exactly the event, and nothing else; so
  // does --json /dev/stdout, which is written through, not replaced.
  EXPECT_EQ(run.out, runCli({"analyze", kDemo}).out);
  EXPECT_EQ(run.out, runCli({"analyze", kDemo, "--json", "/dev/stdout"}).out);
  const nlohmann::json event = nlohmann::json::parse(run.out);

  for (const char* name : {"g1", "g2"}) {
    const Sound ir = readSound(irs + "/" + name + ".wav");
    EXPECT_EQ(ir.info.channels, 1);
    EXPECT_EQ(ir.info.samplerate, 48000);
    EXPECT_EQ(ir.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // The WAV holds the taps in the opposite order to the event: its first sample is the event's
    // last tap.
    std::vector<float> reversed = eventTaps(event, name);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(ir.samples, reversed) << name;

    // A float WAV's `fmt ` chunk carries cbSize (18 bytes, not 16), and the
    // file holds no PEAK chunk, whose time of writing would make two runs
    // differ.
    const std::string wav = readFile(irs + "/" + name + ".wav");
    // The last field read below is the two bytes of cbSize at 36, so the file must reach at least
    // byte 38.
    ASSERT_GT(wav.size(), 38u);
    EXPECT_EQ(wav.substr(12, 4), "fmt ");
    EXPECT_EQ(littleEndian(wav, 16, 4), 18u);
    EXPECT_EQ(littleEndian(wav, 20, 2), 3u);
    EXPECT_EQ(littleEndian(wav, 36, 2), 0u);
    // The RIFF size counts what follows its own field, hence the file's length less the first 8
    // bytes.
    EXPECT_EQ(littleEndian(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(wav.find("PEAK"), std::string::npos);
  }
  const std::string again = dir.path("again");
  ASSERT_EQ(runCli({"analyze", kDemo, "--ir-dir", again, "--quiet"}).status, 0);
  for (const char* name : {"/g1.wav", "/g2.wav"}) EXPECT_EQ(readFile(again + name), readFile(irs + name)) << name;

  const std::string picture = readFile(png);
  // The signature takes 8 bytes, the IHDR chunk's length and name 8 more, then come width at 16
  // and height at 20, four bytes each: 24 in all.
  ASSERT_GT(picture.size(), 24u);
  EXPECT_EQ(picture.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(picture.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian(picture, 16), 1200u);
  EXPECT_EQ(bigEndian(picture, 20), 900u);

  ASSERT_EQ(runCli({"analyze", kLowpass, "--plot", svg, "--quiet"}).status, 0);
  const std::string drawing = readFile(svg);
  EXPECT_NE(drawing.find("<svg"), std::string::npos);
  EXPECT_NE(drawing.find("width=\"1200pt\""), std::string::npos);
  EXPECT_NE(drawing.find("height=\"900pt\""), std::string::npos);
  // Text is written as text, which keeps the file small, not drawn glyph by
  // glyph.
  EXPECT_NE(drawing.find("<text"), std::string::npos);
  // Glyphs drawn as paths and a dashed curve written dash by dash made
  // some 900 KB; the curves' points alone take about 300 KB.
  EXPECT_LT(drawing.size(), 600'000u);
  EXPECT_NE(drawing.find("</svg>"), std::string::npos);

  // Refusals leave nothing behind.
  const auto jpeg = runCli({"analyze", kDemo, "--plot", dir.path("demo.jpg")});
  // Status 2 marks a command line that is refused, 1 a run that fails, as with the blocked folder
  // below.
  EXPECT_EQ(jpeg.status, 2);
  EXPECT_NE(jpeg.err.find("must end in .png or .svg"), std::string::npos) << jpeg.err;
  // A regular file stands where a parent folder is needed, so making the folder fails whatever the
  // user's permissions are.
  const auto blocked = runCli({"analyze", kDemo, "--ir-dir", dir.write("a file", "") + "/irs"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("cannot make"), std::string::npos) << blocked.err;
  for (const auto& entry : fs::recursive_directory_iterator(dir.dir()))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(dir.path("demo.jpg")));
}

TEST(AnalyzeOutputs, NormalizedImpulseResponsesCarryTheirGainsBeside) {
  const ombrel::test::TempDir dir("ombrel-analyze-normalize");
  const std::string plain = dir.path("plain"), unit = dir.path("unit");
  ASSERT_EQ(runCli({"analyze", kDemo, "--ir-dir", plain, "--quiet"}).status, 0);
  const auto run = runCli({"analyze", kDemo, "--ir-dir", unit, "--ir-normalize", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(plain + "/gains.json"));
  const nlohmann::json gains = nlohmann::json::parse(readFile(unit + "/gains.json"));
  // The demo model's g1 carries its drive: taps far beyond 1.
  EXPECT_GT(gains.at("g1_db").get<double>(), 20.0);
  for (const char* name : {"g1", "g2"}) {
    const std::vector<float> measured = readSound(plain + "/" + name + ".wav").samples;
    const std::vector<float> scaled = readSound(unit + "/" + name + ".wav").samples;
    ASSERT_EQ(scaled.size(), measured.size());
    float peak = 0.0f;
    for (float v : scaled) peak = std::max(peak, std::fabs(v));
    // Exactly 1, with no tolerance. An empty file fails here too, as its peak stays 0.
    EXPECT_EQ(peak, 1.0f) << name;
    // Decibels of amplitude: a gain of 20 dB gives a factor of 10.
    const double restore = std::pow(10.0, gains.at(std::string(name) + "_db").get<double>() / 20.0);
    // Multiplying back also magnifies the rounding of the stored floats, so the tolerance grows
    // with the factor: 1e-5 for a factor of 10.
    for (std::size_t n = 0; n < measured.size(); ++n)
      ASSERT_NEAR(scaled[n] * restore, measured[n], 1e-6 * restore) << name << " tap " << n;
  }
  // Normalising without --ir-dir is a usage error, as there are no impulse responses to scale.
  EXPECT_EQ(runCli({"analyze", kDemo, "--ir-normalize"}).status, 2);
}

// Checks the event's shape under --refine, not the values of its taps.
TEST(AnalyzeOutputs, OptionsGiveAnEventOfTheSameForm) {
  const auto run = runCli({"analyze", kDemo, "--refine"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json event = nlohmann::json::parse(run.out);
  EXPECT_EQ(event["g1"].size(), 1024u);
  EXPECT_EQ(event["g2"].size(), 1024u);
  EXPECT_EQ(event["factor"], 1.0);
  EXPECT_EQ(event["key"], kDemo);
  EXPECT_EQ(event["type"], "Capt");
}

TEST(AnalyzeOutputs, RenderCaptureRendersTheStandIn) {
  const ombrel::test::TempDir dir("ombrel-render-capture");
  std::vector<float> x(30000);
  // A sweep at peak 0.8: the phase step grows from 0.01 to about 0.07 radians a sample, roughly 76
  // to 535 Hz at 48 kHz.
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = 0.8f * static_cast<float>(std::sin(0.01 * n * (1 + n * 1e-4)));
  const std::string in = dir.path("in.wav"), out = dir.path("out.wav");
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  sf_writef_float(file, x.data(), static_cast<sf_count_t>(x.size()));
  // Closing completes the file before another process reads it.
  sf_close(file);

  const auto run = runCli({"render", kDemo, in, out, "--capture"});
  ASSERT_EQ(run.status, 0) << run.err;
  ombrel::capture::PreparedModel model = ombrel::capture::loadModel(kDemo);
  ombrel::capture::StandIn standIn(ombrel::capture::measure(model, {}));
  std::vector<float> expected(x.size());
  // The whole signal goes through in one call and the comparison is exact, so the command must
  // give the same samples whatever block size it uses, and as many of them.
  standIn.process(x.data(), expected.data(), x.size());
  EXPECT_EQ(readSound(out).samples, expected);
}

}  // namespace
