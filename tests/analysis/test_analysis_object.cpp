// The analysis as an object: the same filters as the process-wide run, its
// options, its intermediate results, distinct objects at the same time, and
// a refused allocation of its work areas.
#include "analysis/analysis.h"
#include "analysis/dc_remover.h"
#include "analysis/load_controller.h"
#include "analysis/ombrel_util.h"
#include "controller_fixture.h"
#include "spectral/scratch.h"
#include "support/dc_remover_response.h"
#include "support/temp_dir.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ombrel::Analysis;
using ombrel::AnalysisIntermediates;
using ombrel::AnalysisOptions;
using ombrel::kFirLength;
using ombrel::kToneCount;

std::vector<float> taps(std::span<const float, kFirLength> fir) { return std::vector<float>(fir.begin(), fir.end()); }

// A one-tap Linear model of `gain`, as a model file builds it.
std::unique_ptr<nam::DSP> linearGain(float gain) {
  auto model = std::make_unique<nam::Linear>(1, false, std::vector<float>{gain}, 48000.0);
  model->Reset(48000.0, ombrel::kMaxAnalysisBlock);
  return model;
}

struct Measured {
  std::vector<float> g1, g2;
  AnalysisIntermediates found;
};

Measured measure(Analysis& analysis, nam::DSP* model, const AnalysisOptions& options = {}) {
  Measured m;
  EXPECT_TRUE(analysis.run(model, options, &m.found));
  m.g1 = taps(analysis.firG1());
  m.g2 = taps(analysis.firG2());
  return m;
}

class AnalysisObject : public ombrel::testing::ControllerTest {};

TEST_F(AnalysisObject, DefaultsGiveTheProcessWideRunBitForBit) {
  for (float gain : {1.0f, 0.3f}) {
    auto model = linearGain(gain);
    Analysis analysis;
    const Measured object = measure(analysis, model.get());
    auto same = linearGain(gain);
    ombrel::defaultLoadController().currentAnalysis()->run(same.get());
    EXPECT_EQ(object.g1, std::vector<float>(std::begin(NamFirG1), std::end(NamFirG1))) << gain;
    EXPECT_EQ(object.g2, std::vector<float>(std::begin(NamFirG2), std::end(NamFirG2))) << gain;
    for (int i = 0; i < kToneCount; ++i) ASSERT_EQ(object.found.g1GainsDb[i], g1GainsDb[i]) << gain << ", tone " << i;
    // The options written out at their defaults change nothing.
    auto again = linearGain(gain);
    const Measured explicitDefaults = measure(analysis, again.get(), AnalysisOptions{false, false});
    EXPECT_EQ(explicitDefaults.g1, object.g1);
    EXPECT_EQ(explicitDefaults.g2, object.g2);
  }
}

// A plain gain of 2 (+6.02 dB): its response, g1's curve at the clip's
// small-signal gain of 4/pi (+2.10 dB), and g2's curve carrying the rest.
TEST_F(AnalysisObject, IntermediatesOfAPlainGain) {
  auto model = linearGain(2.0f);
  Analysis analysis;
  const Measured m = measure(analysis, model.get());
  const double gainDb = 20.0 * std::log10(2.0), identityG1Db = 20.0 * std::log10(4.0 / M_PI);
  for (int k : {300, 1000, 3000}) {
    EXPECT_NEAR(m.found.d1[k], identityG1Db, 0.05) << k;
    EXPECT_NEAR(m.found.d2[k], gainDb - identityG1Db, 0.1) << k;
  }
  EXPECT_NEAR(m.found.responseDb[1000], gainDb, 0.1);
  EXPECT_NEAR(m.found.smoothed[1000], 2.0, 0.01);
  EXPECT_NEAR(m.found.toneLevels[80], 2.0 * M_PI / 4.0, 0.005);
  EXPECT_LT(m.found.toneLevelsThird[40], 1e-4f);
}

TEST_F(AnalysisObject, DcCompensationTakesTheLowCutOutOfAPlainGain) {
  const double gainDb = 20.0 * std::log10(2.0);
  const double identityG1Db = 20.0 * std::log10(4.0 / M_PI);
  Analysis analysis;
  const auto run = [&](const AnalysisOptions& options) {
    auto model = linearGain(2.0f);
    return measure(analysis, model.get(), options);
  };
  const Measured off = run({});
  const Measured on = run({.compensateDc = true});
  const Measured settled = run({.compensateDc = true, .settle = true});
  // Without compensation the response carries the remover's low cut.
  EXPECT_LT(off.found.responseDb[3], gainDb - 10.0);
  // With it every bin from 2 up rises by the remover's bounded loss (bins 0
  // and 1 hold bin 2's value), and with the start transient gone as well
  // the response is flat at the gain down to DC.
  for (int k = 2; k < ombrel::kSpectrumBins; ++k) {
    const double lossDb = -20.0 * std::log10(ombrel::test::dcCompensationDivisor(k));
    ASSERT_NEAR(on.found.responseDb[k] - off.found.responseDb[k], lossDb, 1e-3) << k;
  }
  for (int k = 0; k < ombrel::kSpectrumBins; ++k) {
    ASSERT_NEAR(settled.found.responseDb[k], gainDb, 0.03) << k;
  }
  // The tone levels are compensated too, so g1 stays at 4/pi (+2.10 dB) down
  // to the lowest tones and the gain goes into g2.
  for (int i = 0; i < kToneCount; ++i) {
    ASSERT_NEAR(settled.found.g1GainsDb[i], identityG1Db, 0.005) << "tone " << i;
  }
  EXPECT_GT(std::fabs(off.found.g1GainsDb[0] - identityG1Db), std::fabs(settled.found.g1GainsDb[0] - identityG1Db));
  for (int k : {20, 50, 1000}) EXPECT_NEAR(settled.found.d2[k], gainDb - identityG1Db, 0.03) << k;
}

TEST_F(AnalysisObject, SettlingRemovesTheStartTransientFromTheResponse) {
  // The remover starts from silence; without a settling period its start
  // transient colours the lowest bins of the response.
  Analysis analysis;
  auto model = linearGain(1.0f);
  const Measured off = measure(analysis, model.get());
  auto again = linearGain(1.0f);
  const Measured on = measure(analysis, again.get(), AnalysisOptions{.settle = true});
  double errorOff = 0.0;
  double errorOn = 0.0;
  for (int k = 2; k < 40; ++k) {
    const double expectedDb = 20.0 * std::log10(ombrel::test::dcRemoverGain(k));
    errorOff = std::max(errorOff, std::fabs(off.found.responseDb[k] - expectedDb));
    errorOn = std::max(errorOn, std::fabs(on.found.responseDb[k] - expectedDb));
  }
  EXPECT_GT(errorOff, 0.5);
  EXPECT_LT(errorOn, 0.05);
  EXPECT_LT(errorOn, errorOff / 10.0);
}

// Two objects on two models at the same time give what they give one after
// the other, bit for bit. Built to run under ThreadSanitizer.
TEST_F(AnalysisObject, TwoAtOnceGiveWhatTheyGiveInTurn) {
  const auto makeFirst = [] { return linearGain(0.5f); };
  const auto makeSecond = [] {
    auto model = std::make_unique<ombrel::testing::GainThenClipModel>(10.0f);
    model->Reset(48000.0, ombrel::kMaxAnalysisBlock);
    return model;
  };
  const AnalysisOptions refined{.compensateDc = true, .settle = true};
  Analysis first;
  Analysis second;
  auto a = makeFirst();
  auto b = makeSecond();
  const Measured inTurnFirst = measure(first, a.get());
  const Measured inTurnSecond = measure(second, b.get(), refined);

  auto c = makeFirst();
  auto d = makeSecond();
  Measured atOnceFirst;
  Measured atOnceSecond;
  std::thread one([&] { atOnceFirst = measure(first, c.get()); });
  std::thread two([&] { atOnceSecond = measure(second, d.get(), refined); });
  one.join();
  two.join();
  EXPECT_EQ(atOnceFirst.g1, inTurnFirst.g1);
  EXPECT_EQ(atOnceFirst.g2, inTurnFirst.g2);
  EXPECT_EQ(atOnceSecond.g1, inTurnSecond.g1);
  EXPECT_EQ(atOnceSecond.g2, inTurnSecond.g2);
  EXPECT_NE(inTurnFirst.g2, inTurnSecond.g2);
}

TEST_F(AnalysisObject, RefusedWorkAreasFailTheConstructor) {
  {
    ombrel::ScratchRefusalGuard guard(0);
    EXPECT_THROW(Analysis(), std::bad_alloc);
  }
  Analysis analysis;
  auto model = linearGain(1.0f);
  EXPECT_TRUE(analysis.run(model.get()));
}

}  // namespace

// The line of a failed stage goes to the sink its caller sets, and nowhere
// else; an empty sink drops it.
TEST_F(AnalysisObject, FailedStageLineGoesToTheDiagnosticsSink) {
  auto areas = std::make_unique<ombrel::WorkAreas>();
  Analysis analysis(*areas);
  std::vector<std::string> lines;
  analysis.setDiagnostics([&lines](std::string_view line) { lines.emplace_back(line); });
  auto model = linearGain(1.0f);
  ::testing::internal::CaptureStderr();
  {
    ombrel::ScratchRefusalGuard guard(0);
    EXPECT_FALSE(analysis.run(model.get()));
  }
  analysis.setDiagnostics(nullptr);
  {
    ombrel::ScratchRefusalGuard guard(0);
    EXPECT_FALSE(analysis.run(model.get()));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, std::vector<std::string>{"ombrel: the transfer-function stage of the analysis had no memory for its "
                                            "scratch; the filters are NaN"});
}
