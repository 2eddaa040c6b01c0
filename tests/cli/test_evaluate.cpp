// `ombrel evaluate` on sound files good and bad.
#include "cli/evaluation.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ombrel::cli;

// A gain of 10, then a hard limit at +-1, at 48 kHz.
const std::string kGainThenLimit =
    model_documents::model("ConvNet", model_documents::convnet_config(1, {1}, false, "Hardtanh"), {0, 10, 0, 1, 0},
                           {.sample_rate = 48000})
        .dump();

// Stores the samples as a 16-bit PCM WAV, rounding each float. The ASSERT returns only from this
// helper, so a test goes on after a failed open. An empty vector gives a valid file of zero
// frames, which is how the input without audio is made.
void writeSound(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames here, not samples: 176400 interleaved floats in 2 channels are 88200
  // frames. Passing the sample count would read past the end of the vector.
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(file);
}

// One run takes six inputs, so that a bad one in the middle must not keep the later ones from
// being evaluated. Text, error output and the JSON file are then checked against each other.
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
    // The cut removes about half of the audio data while the header still announces the full
    // length.
    const std::string whole = ombrel::test::readFile(good);
    dir.write("truncated.wav", whole.substr(0, whole.size() / 2 + 1));
  }
  const std::string text = dir.write("notes.wav", "this is not a sound file\n");
  // Ten samples: too short for every band (a band needs four periods of its
  // centre, 12 samples at 16 kHz).
  const std::string tenSamples = dir.path("ten.wav");
  writeSound(tenSamples, {0.5f, -0.5f, 0.25f, 0.0f, 0.3f, -0.2f, 0.1f, 0.4f, -0.4f, 0.2f}, 1, 48000);
  const std::string jsonPath = dir.path("figures.json");

  // The order of the inputs here fixes the indices into the JSON below: 0 stereo, 1 empty, 2
  // silent, 3 truncated, 4 text, 5 ten samples.
  const auto run =
      ombrel::test::runCli({"evaluate", model, good, empty, silent, truncated, text, tenSamples, "--json", jsonPath});
  // Three inputs are evaluated, yet the three that fail are enough to make the status 1.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("mixed down from 2 channels"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("resampled from 44100 Hz to 48000 Hz with libsamplerate"), std::string::npos);
  // Each rejected input is named with its error once, without a length.
  for (const std::string& error :
       {empty + "\n  not evaluated: " + empty + " holds no audio",
        silent + "\n  not evaluated: " + silent + " is silent", text + "\n  not evaluated: cannot read " + text}) {
    EXPECT_NE(run.out.find(error), std::string::npos) << run.out;
    // 15 is the length of "not evaluated: ", so the message is what follows it. Equal results from
    // find and rfind mean that it occurs exactly once in the output.
    const std::string message = error.substr(error.find("not evaluated: ") + 15);
    EXPECT_EQ(run.out.find(message), run.out.rfind(message)) << run.out;
    EXPECT_EQ(run.err.find(message), std::string::npos) << run.err;
  }
  // A length in parentheses, such as "(0.208 ms)", ends in "s)"; none may stand on the line above
  // an error.
  EXPECT_EQ(run.out.find("s)\n  not evaluated"), std::string::npos) << run.out;
  // Ten samples at 48 kHz last 10 / 48000 s, or 0.208 ms.
  EXPECT_NE(run.out.find(tenSamples + " (0.208 ms)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("3 of 6 inputs could not be evaluated"), std::string::npos);
  EXPECT_NE(run.out.find("note: too short for the octave bands up to 16k Hz (\"-\")"), std::string::npos) << run.out;

  const nlohmann::json figures = nlohmann::json::parse(ombrel::test::readFile(jsonPath));
  // Indexing a const JSON array past its end is undefined, so the count must hold before the
  // entries are read.
  ASSERT_EQ(figures["inputs"].size(), 6u);
  for (const auto& level : figures["inputs"][5]["levels"]) {
    const auto& bands = level["octave_bands"];
    // A band that cannot be measured keeps its place in the list as null, so there are nine
    // entries even when none has a figure.
    ASSERT_EQ(bands.size(), 9u);
    for (const auto& band : bands) EXPECT_TRUE(band["difference_db"].is_null()) << band;
  }
  ASSERT_EQ(figures["inputs"][0]["levels"].size(), 4u);
  EXPECT_TRUE(figures["inputs"][0]["levels"][3]["esr_pre_emphasis"]["percent"].is_number());
  // The truncated file is evaluated on what could be read.
  EXPECT_FALSE(figures["inputs"][3].contains("error")) << figures["inputs"][3];
  EXPECT_TRUE(figures["inputs"][4].contains("error"));
  for (const auto& entry : fs::directory_iterator(dir.dir()))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();

  // As it is, a silent file gives a silent output, reported as such.
  const auto asIs = ombrel::test::runCli({"evaluate", model, silent, "--levels", "asis"});
  // The file that was rejected at the default levels above is accepted when "asis" is the only
  // level, with status 0.
  EXPECT_EQ(asIs.status, 0) << asIs.err;
  EXPECT_NE(asIs.out.find("as is   silent"), std::string::npos) << asIs.out;
  ombrel::capture::LevelFigures silentFigures;
  silentFigures.silent = true;
  EXPECT_EQ(formatEsr(silentFigures, false), "silent");
  EXPECT_EQ(formatEsr(silentFigures, true), "silent");
}

// The same pair of signals is compared once in a single call and then through add() in pieces,
// ended by finish().
TEST(Evaluate, FiguresInBlocksEqualTheFiguresAtOnce) {
  // Blocks that straddle the 8192-point frames and their 4096-sample hop in
  // every way give the figures of the whole signal at once.
  std::vector<float> y(30011), yHat(y.size());
  std::uint32_t seed = 5;
  for (std::size_t n = 0; n < y.size(); ++n) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which divided by 2^24 give a value from 0 up to but excluding 1,
    // so the noise stays within 0.05 of the sine. It spreads energy beyond the sine's 76 Hz. The
    // fixed seed and the wrapping 32-bit arithmetic repeat the same noise in every run.
    y[n] = static_cast<float>(std::sin(0.01 * n) + 0.1 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    // The outputs must differ, or the figures would agree trivially: the gain of 0.9 alone leaves
    // an error of about 1 % of the energy.
    yHat[n] = 0.9f * y[n] + 0.01f * static_cast<float>(std::cos(0.3 * n));
  }
  const ombrel::capture::LevelFigures whole = ombrel::capture::compareOutputs(y, yHat, 48000.0);
  // 4096 meets the hop exactly, 4097 drifts by one sample per block, and 10240 spans more than a
  // whole frame.
  for (const std::size_t block : {1u, 7u, 4096u, 4097u, 10240u}) {
    SCOPED_TRACE(block);
    ombrel::capture::OutputComparison comparison(48000.0);
    for (std::size_t start = 0; start < y.size(); start += block) {
      // The last block is usually shorter: in blocks of 4096, seven full ones leave 1339 of the
      // 30011 samples.
      const std::size_t n = std::min(block, y.size() - start);
      comparison.add(std::span<const float>(y).subspan(start, n), std::span<const float>(yHat).subspan(start, n));
    }
    const ombrel::capture::LevelFigures blocked = comparison.finish();
    EXPECT_DOUBLE_EQ(blocked.esr, whole.esr);
    EXPECT_DOUBLE_EQ(blocked.esrPreEmphasis, whole.esrPreEmphasis);
    for (std::size_t b = 0; b < whole.bandDifferenceDb.size(); ++b) {
      // Both optionals must hold a value before they are dereferenced below.
      ASSERT_TRUE(whole.bandDifferenceDb[b].has_value()) << b;
      ASSERT_TRUE(blocked.bandDifferenceDb[b].has_value()) << b;
      EXPECT_DOUBLE_EQ(*blocked.bandDifferenceDb[b], *whole.bandDifferenceDb[b]) << b;
    }
  }
}

TEST(Evaluate, LevelsAreDecimalsInARange) {
  const ombrel::test::TempDir dir("ombrel-evaluate");
  const std::string model = dir.write("limit.nam", kGainThenLimit);
  // Each text is one whole --levels argument, and one bad entry rejects the entire list. The
  // accepted case covers both ends of the range, a fraction, a space after a comma and a plus
  // sign.
  const struct {
    std::string levels;
    std::string err;  // empty: accepted
  } cases[] = {
      {"-6,loud", "--levels: \"loud\" is not a level in dB (give decimals from -120 to +20"},
      {"0x10", "\"0x10\" is not a level"},
      {"1e1", "\"1e1\" is not a level"},
      {"-6,", "\"\" is not a level"},
      {"-6,,0", "\"\" is not a level"},
      {"", "\"\" is not a level"},
      {"nan", "\"nan\" is not a level"},
      {"-400", "--levels: -400 dB lies outside -120 to +20 dB"},
      {"+100", "--levels: 100 dB lies outside -120 to +20 dB"},
      {"-120,-12.5, +20", ""},
  };
  // A tenth of a second of a tone keeps the accepted run short.
  std::vector<float> tone(4800);
  for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<float>(0.5 * std::sin(0.05 * n));
  const std::string audio = dir.path("tone.wav");
  writeSound(audio, tone, 1, 48000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const auto run = ombrel::test::runCli({"evaluate", model, audio, "--levels", c.levels});
    if (c.err.empty()) {
      ASSERT_EQ(run.status, 0) << run.err;
      // The level column is as wide as its widest entry: the ESR columns
      // start at the same place in the heading and in every row.
      const std::size_t heading = run.out.find("  level ");
      ASSERT_NE(heading, std::string::npos) << run.out;
      // This is an offset from the start of the heading, applied below to the start of each row.
      // "-12.5 dB" is the widest entry with 8 characters, so "20 dB" needs three spaces of
      // padding.
      const std::size_t esrColumn = run.out.find("ESR", heading) - heading;
      for (const char* name : {"  -120 dB ", "  -12.5 dB", "  20 dB   "}) {
        const std::size_t row = run.out.find(name);
        ASSERT_NE(row, std::string::npos) << name << "\n" << run.out;
        EXPECT_NE(run.out[row + esrColumn], ' ') << name << "\n" << run.out;
        EXPECT_EQ(run.out[row + esrColumn - 1], ' ') << name << "\n" << run.out;
      }
    } else {
      // A malformed level ends with 2, unlike the 1 for inputs that fail, and before anything is
      // printed to standard output.
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
}

// No sound file is named either, and the run must still succeed. The JSON file has to give the
// path of the model that was chosen.
TEST(Evaluate, WithoutModelEvaluatesTheDemoModel) {
  const ombrel::test::TempDir dir("ombrel-evaluate");
  const std::string jsonPath = dir.path("figures.json");
  const auto run = ombrel::test::runCli({"evaluate", "--levels", "-6", "--json", jsonPath});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(ombrel::test::readFile(jsonPath))["model"], OMBREL_SOURCE_DIR "/models/demo.nam");
}

}  // namespace
