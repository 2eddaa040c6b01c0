// What the tool's documented options and figures do, seen from outside: the
// kernel path that OMBREL_KERNELS asks for is the one in use, --refine
// changes (and improves) what evaluate and render --capture produce, and the
// demo model's measured g1 follows its design.
#include "nam/kernels/dispatch.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

namespace {

using ombrel::test::runCli;

using ombrel::test::kDemo;

std::vector<float> readMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  EXPECT_EQ(info.channels, 1) << path;
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

void writeMono(const std::string& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

// Runs the tool with one environment variable set for it.
ombrel::test::CliRun runWith(const char* name, const char* value, const std::vector<std::string>& args) {
  setenv(name, value, 1);
  ombrel::test::CliRun run = runCli(args);
  unsetenv(name);
  return run;
}

TEST(ToolOptions, OmbrelKernelsSelectsThePathThatVersionNames) {
  const std::vector<const nam::kernels::Table*> paths = nam::kernels::supported();
  ASSERT_FALSE(paths.empty());
  for (const nam::kernels::Table* path : paths) {
    const auto run = runWith("OMBREL_KERNELS", path->name, {"--version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string("ombrel 0.1.0, engine kernels: ") + path->name + "\n") << path->name;
  }
  // "baseline" names the lowest path of the build.
  const auto baseline = runWith("OMBREL_KERNELS", "baseline", {"--version"});
  EXPECT_EQ(baseline.out, std::string("ombrel 0.1.0, engine kernels: ") + paths.front()->name + "\n");
}

// The refined capture of the demo model lowers the pre-emphasised error at
// every level (the README's figures); the file records the options.
TEST(ToolOptions, RefineLowersTheEvaluatedErrorOfTheDemoModel) {
  const ombrel::test::TempDir dir("ombrel-refine");
  const auto figures = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"evaluate", kDemo, "--json", dir.path("figures.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = runCli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(ombrel::test::readFile(dir.path("figures.json")));
  };
  const nlohmann::json plain = figures({}), refined = figures({"--refine"});
  EXPECT_EQ(plain["options"], "default");
  EXPECT_EQ(refined["options"], "compensate-dc,settle");
  const auto& plainLevels = plain["inputs"][0]["levels"];
  const auto& refinedLevels = refined["inputs"][0]["levels"];
  ASSERT_EQ(plainLevels.size(), 4u);
  ASSERT_EQ(refinedLevels.size(), 4u);
  for (std::size_t i = 0; i < plainLevels.size(); ++i) {
    const double before = plainLevels[i]["esr_pre_emphasis"]["percent"];
    const double after = refinedLevels[i]["esr_pre_emphasis"]["percent"];
    EXPECT_LT(after, before / 2) << "level " << plainLevels[i]["level_db"];
  }
}

// render --capture --refine plays the refined capture: against the model's
// own output on a quiet 60 Hz + 1 kHz signal (where the DC filter's low cut
// matters), its error is smaller than the plain capture's.
TEST(ToolOptions, RenderCaptureFollowsRefine) {
  const ombrel::test::TempDir dir("ombrel-refine-render");
  std::vector<float> input(48000);
  for (std::size_t n = 0; n < input.size(); ++n) {
    const double t = static_cast<double>(n) / 48000.0;
    input[n] = static_cast<float>(0.01 * std::sin(2 * std::numbers::pi * 60 * t) +
                                  0.01 * std::sin(2 * std::numbers::pi * 1000 * t));
  }
  writeMono(dir.path("in.wav"), input, 48000);
  const auto render = [&](const std::string& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"render", kDemo, dir.path("in.wav"), dir.path(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = runCli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return readMono(dir.path(out));
  };
  const std::vector<float> model = render("model.wav", {});
  const std::vector<float> plain = render("plain.wav", {"--capture"});
  const std::vector<float> refined = render("refined.wav", {"--capture", "--refine"});
  ASSERT_EQ(model.size(), input.size());
  ASSERT_EQ(plain.size(), input.size());
  ASSERT_EQ(refined.size(), input.size());
  // Error energy relative to the model's, after the filters' start.
  const auto relativeError = [&](const std::vector<float>& capture) {
    double error = 0.0, energy = 0.0;
    for (std::size_t n = 4800; n < model.size(); ++n) {
      error += (capture[n] - model[n]) * (capture[n] - model[n]);
      energy += model[n] * model[n];
    }
    return error / energy;
  };
  EXPECT_LT(relativeError(refined), relativeError(plain) / 2);
}

// The README: the demo model's g1, as `ombrel analyze` measures it, lies
// within 0.3 dB of its design g1(z) = 10 (1 - 0.7 z^-1) / 0.3 from 1 kHz up
// (at the analysis's tones; the design is restated here).
TEST(ToolOptions, DemoModelG1FollowsItsDesign) {
  const ombrel::test::TempDir dir("ombrel-demo-g1");
  const auto run = runCli({"analyze", kDemo, "--json", dir.path("event.json"), "--ir-dir", dir.dir().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> g1 = readMono(dir.path("g1.wav"));
  ASSERT_EQ(g1.size(), 1024u);
  // Tone bins of the analysis (of 8192 at 48 kHz) from 1 kHz to its highest
  // tone, 14.6 kHz.
  for (const int bin : {174, 246, 348, 492, 697, 986, 1395, 1974, 2488}) {
    const double hz = bin * 48000.0 / 8192.0;
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    std::complex<double> measured = 0.0;
    for (std::size_t n = 0; n < g1.size(); ++n)
      measured += static_cast<double>(g1[n]) * std::polar(1.0, -w * static_cast<double>(n));
    const double designed = std::abs(10.0 / 0.3 * (1.0 - 0.7 * std::polar(1.0, -w)));
    EXPECT_NEAR(20.0 * std::log10(std::abs(measured)), 20.0 * std::log10(designed), 0.3) << hz << " Hz";
  }
}

}  // namespace
