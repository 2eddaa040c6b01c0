// The analysis as an object: the same filters as the process-wide run, its
// options, its intermediate results, distinct objects at the same time, and
// a refused allocation of its work areas.
#include "analysis/analysis.h"
#include "analysis/dc_remover.h"
#include "analysis/filter_synthesis.h"
#include "analysis/load_controller.h"
#include "analysis/ombrel_util.h"
#include "analysis/tone_tests.h"
#include "analysis/transfer_function.h"
#include "controller_fixture.h"
#include "spectral/scratch.h"
#include "support/dc_remover_response.h"
#include "support/temp_dir.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A model with a memory across calls and a nonlinearity, so that its output
// depends on every sample it has played and on the order of its calls:
// y[n] = clamp(3 x[n] + 0.9 y[n-1] x[n], -1, 1) + 0.001, counting the
// frames it plays.
class FeedbackClipModel : public nam::DSP {
public:
  FeedbackClipModel() : nam::DSP(48000.0) {}
  void process(float* input, float* output, int num_frames) override {
    for (int i = 0; i < num_frames; ++i) {
      _last = std::clamp(3.0f * input[i] + 0.9f * _last * input[i], -1.0f, 1.0f) + 0.001f;
      output[i] = _last;
    }
    frames += num_frames;
  }
  long frames = 0;

private:
  float _last = 0.0f;
};

// The run's stages, written out one after the other on one thread as the
// stage functions document them.
Measured measureSerially(nam::DSP& model, const AnalysisOptions& options) {
  auto a = std::make_unique<ombrel::WorkAreas>();
  float silence = 0.0f;
  model.process(&silence, &a->outputOffset, 1);
  std::fill(std::begin(a->dcState), std::end(a->dcState), 0.0f);
  for (int pass = options.settle ? 0 : 1; pass < 2; ++pass) {
    model.process(const_cast<float*>(BLA_x), a->output, ombrel::kExcitationLength);
    ombrel::removeOffset(a->output, ombrel::kExcitationLength, a->outputOffset);
    ombrel::removeDc(a->output, ombrel::kExcitationLength, a->dcState);
  }
  EXPECT_TRUE(ombrel::transferFunctionStage(*a, options.compensateDc));
  EXPECT_TRUE(ombrel::toneTestStage(&model, *a, options.compensateDc));
  EXPECT_TRUE(ombrel::filterCurveStage(*a));
  ombrel::fillResultFilters(*a);
  Measured m;
  m.g1.assign(std::begin(a->firG1), std::end(a->firG1));
  m.g2.assign(std::begin(a->firG2), std::end(a->firG2));
  std::copy(std::begin(a->toneLevels), std::end(a->toneLevels), m.found.toneLevels.begin());
  std::copy(std::begin(a->toneLevelsThird), std::end(a->toneLevelsThird), m.found.toneLevelsThird.begin());
  std::copy(std::begin(a->smoothed), std::end(a->smoothed), m.found.smoothed.begin());
  return m;
}

// A run with a model computes the stages' own work on a second thread beside
// the model's passes: it gives what the stages give one after the other,
// bit for bit, and leaves the last tone in the work areas' tone and output.
// So does a run on one thread, and one that copies the tones the process
// keeps (twice, so that the second copies what the first kept).
TEST_F(AnalysisObject, RunGivesTheSerialStagesBitForBit) {
  struct Restore {
    ~Restore() { ombrel::setAnalysisRunning({}); }
  } restore;
  const ombrel::AnalysisRunning runnings[] = {
      {}, {.stageThread = false}, {.keepTones = true}, {.stageThread = false, .keepTones = true}};
  for (const ombrel::AnalysisRunning& running : runnings)
    for (const AnalysisOptions options : {AnalysisOptions{}, AnalysisOptions{.compensateDc = true, .settle = true}}) {
      ombrel::setAnalysisRunning(running);
      SCOPED_TRACE(::testing::Message() << "stage thread " << running.stageThread << ", kept tones "
                                        << running.keepTones);
      FeedbackClipModel serialModel;
      const Measured serial = measureSerially(serialModel, options);
      FeedbackClipModel model;
      auto areas = std::make_unique<ombrel::WorkAreas>();
      Analysis analysis(*areas);
      const Measured run = measure(analysis, &model, options);
      EXPECT_EQ(run.g1, serial.g1);
      EXPECT_EQ(run.g2, serial.g2);
      EXPECT_EQ(run.found.toneLevels, serial.found.toneLevels);
      EXPECT_EQ(run.found.toneLevelsThird, serial.found.toneLevelsThird);
      EXPECT_EQ(run.found.smoothed, serial.found.smoothed);
      EXPECT_EQ(model.frames, serialModel.frames);
      std::vector<float> lastTone(ombrel::kToneLength);
      ombrel::fillTone(ToneTest_FftBins[kToneCount - 1], lastTone.data(), ombrel::kToneLength);
      EXPECT_TRUE(std::equal(lastTone.begin(), lastTone.end(), areas->tone));
    }
}

// When a stage cannot take its scratch, the model has played exactly one tone
// more than a serial run would: the first tone after a failed transfer
// function, the one after the failed tone otherwise (none after the last).
TEST_F(AnalysisObject, FailedStageStopsTheTonesAtAFixedPoint) {
  constexpr long kPerSpectrum = 3;  // scratch allocations per spectrum
  constexpr long kFirstTone = 2 * kPerSpectrum;
  constexpr long kBefore = 1 + ombrel::kExcitationLength;  // the offset's sample and the excitation
  struct Row {
    long refused;  // allocations granted before the refused one
    long frames;   // what the model has played when the run ends
  };
  const Row rows[] = {
      {0, kBefore + ombrel::kToneLength},
      {kFirstTone, kBefore + 2 * ombrel::kToneLength},
      {kFirstTone + 10 * kPerSpectrum, kBefore + 12 * ombrel::kToneLength},
      {kFirstTone + (kToneCount - 1) * kPerSpectrum, kBefore + kToneCount * ombrel::kToneLength},
  };
  auto areas = std::make_unique<ombrel::WorkAreas>();
  Analysis analysis(*areas);
  analysis.setDiagnostics(nullptr);
  for (const Row& row : rows) {
    FeedbackClipModel model;
    {
      ombrel::ScratchRefusalGuard guard(row.refused);
      EXPECT_FALSE(analysis.run(&model)) << row.refused;
    }
    EXPECT_EQ(model.frames, row.frames) << row.refused;
    EXPECT_TRUE(std::isnan(analysis.firG1()[0])) << row.refused;
  }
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
