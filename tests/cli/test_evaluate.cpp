// `ombrel evaluate`: the figures on models of the capture's form and of
// another form, the comparison itself, and the tool on sound files good
// and bad.
#include "cli/evaluation.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ombrel::cli;

// A one-channel ConvNet at 48 kHz as model-file text: each block is
// (tap on x[n - dilation], tap on x[n], bias), then the head (weight, bias).
std::string convNetText(const std::string& activation, const std::vector<int>& dilations,
                        const std::vector<double>& weights) {
  namespace md = model_documents;
  return md::model("ConvNet", md::convnet_config(1, dilations, false, activation), weights, {.sample_rate = 48000})
      .dump();
}

// A gain of 10, then a hard limit at +-1.
const std::string kGainThenLimit = convNetText("Hardtanh", {1}, {0, 10, 0, 1, 0});
// A treble boost 20 - 10 z^-1 (+20 dB drive at DC), the hard limit, then a
// low-pass 0.2 (1 + z^-1)(1 + 0.2 z^-2); the small taps keep the later
// blocks inside Hardtanh's linear range.
const std::string kShapedLimit = convNetText("Hardtanh", {1, 1, 2}, {-10, 20, 0, 0.2, 0.2, 0, 0.1, 0.5, 0, 2, 0});
// A filter into a half-wave rectifier: nonlinear at every level, no limit.
const std::string kRectifier = convNetText("ReLU", {1}, {0.5, 1, 0, 1, 0});

std::vector<LevelFigures> evaluateText(const ombrel::test::TempDir& dir, const std::string& name,
                                       const std::string& text) {
  LoadedModel model = loadModel(dir.write(name, text));
  const Capture capture = measure(model, {});
  return evaluateMaterial(model, capture, builtInMaterial(model.rate), kDefaultLevelsDb, false).levels;
}

TEST(Evaluate, CaptureStandsInForModelsOfItsFormOnly) {
  const ombrel::test::TempDir dir("ombrel-evaluate");
  const std::vector<LevelFigures> limit = evaluateText(dir, "limit.nam", kGainThenLimit);
  const std::vector<LevelFigures> shaped = evaluateText(dir, "shaped.nam", kShapedLimit);
  const std::vector<LevelFigures> rectifier = evaluateText(dir, "rectifier.nam", kRectifier);
  ASSERT_EQ(limit.size(), kDefaultLevelsDb.size());
  for (std::size_t i = 0; i < limit.size(); ++i) {
    SCOPED_TRACE(kDefaultLevelsDb[i]);
    EXPECT_LT(limit[i].esrPreEmphasis, 0.02);
    EXPECT_LT(shaped[i].esrPreEmphasis, 0.05);
    EXPECT_GT(rectifier[i].esrPreEmphasis, 10 * limit[i].esrPreEmphasis);
    EXPECT_NEAR(limit[i].peakDb, kDefaultLevelsDb[i], 1e-4);
    // Above the DC filter's corner the limiter's capture keeps the spectrum.
    for (std::size_t b = 1; b < kOctaveBandsHz.size(); ++b) {
      ASSERT_TRUE(limit[i].bandDifferenceDb[b].has_value());
      EXPECT_NEAR(*limit[i].bandDifferenceDb[b], 0.0, 0.5) << kOctaveBandsHz[b] << " Hz";
    }
  }
}

TEST(Evaluate, ComparisonFigures) {
  const Material material = builtInMaterial(48000.0);
  const std::vector<float>& y = material.samples;
  std::vector<float> scaled(y.size()), silence(y.size(), 0.0f);
  for (std::size_t n = 0; n < y.size(); ++n) scaled[n] = 0.9f * y[n];

  const LevelFigures same = compareOutputs(y, y, 48000.0);
  EXPECT_EQ(same.esr, 0.0);
  EXPECT_FALSE(same.silent);

  // A tenth less amplitude everywhere: ESR 1% plain and pre-emphasised,
  // every band 0.9 dB down.
  const LevelFigures quieter = compareOutputs(y, scaled, 48000.0);
  EXPECT_NEAR(quieter.esr, 0.01, 1e-6);
  EXPECT_NEAR(quieter.esrPreEmphasis, 0.01, 1e-6);
  for (const auto& d : quieter.bandDifferenceDb) {
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(*d, 20 * std::log10(0.9), 1e-4);
  }

  const LevelFigures silent = compareOutputs(silence, y, 48000.0);
  EXPECT_TRUE(silent.silent);
  EXPECT_EQ(formatEsr(silent, false), "silent");
  for (const auto& d : silent.bandDifferenceDb) EXPECT_FALSE(d.has_value());

  // At 32 kHz the 16 kHz band lies above Nyquist.
  EXPECT_FALSE(compareOutputs(y, y, 32000.0).bandDifferenceDb.back().has_value());
}

// ---------------------------------------------------------------- the tool

void writeSound(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(file);
}

TEST(Evaluate, ToolReportsEveryInputAndGoesOnAfterBadOnes) {
  const ombrel::test::TempDir dir("ombrel-evaluate");
  const std::string model = dir.write("limit.nam", kGainThenLimit);

  // Two seconds of a stereo chord at 44.1 kHz, as an ordinary recorder makes.
  std::vector<float> stereo;
  for (int n = 0; n < 88200; ++n) {
    const double t = n / 44100.0;
    stereo.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 110 * t)));
    stereo.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t)));
  }
  const std::string good = dir.path("stereo.wav");
  writeSound(good, stereo, 2, 44100);
  const std::string empty = dir.path("empty.wav");
  writeSound(empty, {}, 1, 48000);
  const std::string silent = dir.path("silent.wav");
  writeSound(silent, std::vector<float>(4800, 0.0f), 1, 48000);
  const std::string truncated = dir.path("truncated.wav");
  {
    const std::string whole = ombrel::test::readFile(good);
    dir.write("truncated.wav", whole.substr(0, whole.size() / 2 + 1));
  }
  const std::string text = dir.write("notes.wav", "this is not a sound file\n");
  const std::string json = dir.path("figures.json");

  const auto run = ombrel::test::runCli({"evaluate", model, good, empty, silent, truncated, text, "--json", json});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("mixed down from 2 channels"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("resampled from 44100 Hz to 48000 Hz with libsamplerate"), std::string::npos);
  EXPECT_NE(run.err.find(empty + " holds no audio"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(silent + " is silent"), std::string::npos);
  EXPECT_NE(run.err.find("cannot read " + text), std::string::npos);
  EXPECT_NE(run.err.find("3 of 5 inputs could not be evaluated"), std::string::npos);

  const nlohmann::json figures = nlohmann::json::parse(ombrel::test::readFile(json));
  ASSERT_EQ(figures["inputs"].size(), 5u);
  ASSERT_EQ(figures["inputs"][0]["levels"].size(), 4u);
  EXPECT_TRUE(figures["inputs"][0]["levels"][3]["esr_pre_emphasis"]["percent"].is_number());
  // The truncated file is evaluated on what could be read.
  EXPECT_FALSE(figures["inputs"][3].contains("error")) << figures["inputs"][3];
  EXPECT_TRUE(figures["inputs"][4].contains("error"));
  for (const auto& entry : fs::directory_iterator(dir.dir()))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

  // As it is, a silent file gives a silent output, reported as such.
  const auto asIs = ombrel::test::runCli({"evaluate", model, silent, "--levels", "asis"});
  EXPECT_EQ(asIs.status, 0) << asIs.err;
  EXPECT_NE(asIs.out.find("as is   silent"), std::string::npos) << asIs.out;

  const auto badLevels = ombrel::test::runCli({"evaluate", model, "--levels", "-6,loud"});
  EXPECT_EQ(badLevels.status, 1);
  EXPECT_NE(badLevels.err.find("\"loud\" is not a level"), std::string::npos) << badLevels.err;
}

}  // namespace
