// Whole analysis runs on models whose behaviour is known, the run
// permission, repeatability, and the path of a refused per-run array.
#include "analysis/dc_remover.h"
#include "analysis/ombrel_util.h"
#include "analysis/work_areas.h"
#include "controller_fixture.h"
#include "spectral/scratch.h"
#include "spectral/spectrum.h"
#include "support/dc_remover_response.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

namespace {

using ombrel::kFirLength;
using ombrel::kSpectrumBins;
using ombrel::kToneCount;
using ombrel::testing::ResultRecorder;

const double kIdentityG1Db = 20.0 * std::log10(4.0 / M_PI);  // 2.098 dB

using ombrel::test::dcRemoverGain;

// |response| at a bin of a result filter (taps in reversed time order).
double firGain(const float* fir, double bin) {
  std::complex<double> sum = 0.0;
  for (int n = 0; n < kFirLength; ++n)
    sum += double(fir[kFirLength - 1 - n]) * std::polar(1.0, -2.0 * M_PI * bin * n / 8192.0);
  return std::abs(sum);
}

// How far g1GainsDb may stray from a model's true g1, by tone bin. The
// excitation pass starts the DC remover from silence, so its output is not
// the periodic steady state; the transient colours the small-signal response
// most at low bins, where the pink excitation is also weakest relative to
// it. (With the remover warmed up the smoothed response matches its
// analytic gain within 0.002 dB from bin 20 up.)
double g1ToleranceDb(int bin) {
  if (bin < 92) return 1.0;
  if (bin < 340) return 0.3;
  return 0.05;
}

std::vector<float> copyOf(const float* values, int count) { return std::vector<float>(values, values + count); }

class AnalysisRun : public ombrel::testing::ControllerTest {
protected:
  // The run as the worker performs it, here on the test thread.
  static void runWith(std::unique_ptr<nam::DSP> model) {
    OmbrelUtility::namModel = std::move(model);
    OmbrelUtility::callBackFunc.store(&ResultRecorder::record);
    OmbrelUtility::startThread.store(true);
    OmbrelUtility::thread.run();
  }
};

TEST_F(AnalysisRun, IdentityModelDeliversOneResult) {
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
  EXPECT_EQ(ResultRecorder::factor, 1.0f);
  EXPECT_EQ(ResultRecorder::g1Pointer, NamFirG1);
  EXPECT_EQ(ResultRecorder::g2Pointer, NamFirG2);
  EXPECT_EQ(ResultRecorder::g1, copyOf(NamFirG1, kFirLength));
  EXPECT_EQ(ResultRecorder::g2, copyOf(NamFirG2, kFirLength));
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

TEST_F(AnalysisRun, IdentityModelMeasuresTheDcRemover) {
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  for (int i = 0; i < kToneCount; ++i) {
    const int bin = ToneTest_FftBins[i];
    // Fundamental: pi/4 times the DC remover's gain; no third harmonic.
    EXPECT_NEAR(ToneTestOutputLevels[i], M_PI / 4.0 * dcRemoverGain(bin), 0.002) << "tone bin " << bin;
    if (i < ombrel::kThirdToneCount) {
      EXPECT_LT(ToneTestOutputLevelsThird[i], 1e-4f) << "tone bin " << bin;
    }
    // g1 is 4/pi everywhere, up to the stray of the low tones.
    EXPECT_NEAR(g1GainsDb[i], kIdentityG1Db, g1ToleranceDb(bin)) << "tone bin " << bin;
  }
  // g1: a single tap of 4/pi at the filter's start (the last entry).
  EXPECT_NEAR(NamFirG1[kFirLength - 1], 4.0 / M_PI, 0.002);
  for (int j = 0; j < kFirLength - 1; ++j) ASSERT_LT(std::fabs(NamFirG1[j]), 0.01f) << j;
  // g2: the DC remover's high-pass scaled by pi/4, within what the
  // truncation to 1024 taps (about 4.7 of the remover's time constants) and
  // the low tones' stray in g1 allow.
  for (int bin : {20, 50, 100, 300, 1000, 2000, 3000, 4000}) {
    const double expected = M_PI / 4.0 * dcRemoverGain(bin);
    EXPECT_NEAR(20.0 * std::log10(firGain(NamFirG2, bin) / expected), 0.0, 0.1) << "bin " << bin;
  }
}

TEST_F(AnalysisRun, ModelSeesOneContinuousStreamInBlocksOfAtMost10240) {
  auto model = std::make_unique<ombrel::testing::RecordingModel>();
  const ombrel::testing::RecordingModel* recording = model.get();
  runWith(std::move(model));
  // One sample of silence for the static offset, the excitation, 94 tones.
  EXPECT_EQ(recording->calls, 96);
  EXPECT_EQ(recording->frames, 970753);
  EXPECT_EQ(recording->largestBlock, 10240);
}

TEST_F(AnalysisRun, ConstantGainGoesWhollyIntoG2) {
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  const std::vector<float> gains = copyOf(g1GainsDb, kToneCount);
  const std::vector<float> g1 = copyOf(NamFirG1, kFirLength);
  const std::vector<float> g2 = copyOf(NamFirG2, kFirLength);

  struct Row {
    const char* name;
    float gain;
    double g1ToleranceDb;
  };
  // A power-of-two gain scales every spectrum exactly, so g1 is unchanged
  // to the bit; other gains only by rounding.
  // (Near DC the remover's rounding, amplified by its poles, adds a little.)
  const Row rows[] = {{"gain 2", 2.0f, 0.0}, {"gain 3", 3.0f, 0.005}, {"gain 0.1", 0.1f, 0.005}};
  for (const Row& row : rows) {
    runWith(std::make_unique<ombrel::testing::GainModel>(row.gain));
    for (int i = 0; i < kToneCount; ++i) {
      ASSERT_NEAR(g1GainsDb[i], gains[i], row.g1ToleranceDb) << row.name << ", tone " << i;
    }
    const float g2Peak = *std::max_element(g2.begin(), g2.end());
    for (int j = 0; j < kFirLength; ++j) {
      ASSERT_NEAR(NamFirG1[j], g1[j], row.g1ToleranceDb == 0.0 ? 0.0f : 1e-4f) << row.name << ", tap " << j;
      ASSERT_NEAR(NamFirG2[j], row.gain * g2[j], 1e-4f * row.gain * g2Peak) << row.name << ", tap " << j;
    }
  }
}

TEST_F(AnalysisRun, GainThenHardClipPutsTheGainIntoG1) {
  struct Row {
    const char* name;
    float gain;
    double g1Db;
  };
  // A clipped sine is not quite a square wave (at gain 10 its fundamental
  // is 0.998 of the square's), which adds a few hundredths of a dB.
  const double clipAllowanceDb = 0.05;
  const Row rows[] = {{"gain 10", 10.0f, 20.0}, {"gain 100", 100.0f, 40.0}};
  for (const Row& row : rows) {
    runWith(std::make_unique<ombrel::testing::GainThenClipModel>(row.gain));
    for (int i = 0; i < kToneCount; ++i) {
      const int bin = ToneTest_FftBins[i];
      // At the lowest tones the third harmonic sets K as well.
      EXPECT_NEAR(g1GainsDb[i], row.g1Db, g1ToleranceDb(bin) + clipAllowanceDb) << row.name << ", tone bin " << bin;
    }
    // A full-scale square wave: fundamental and third harmonic at level 1.
    EXPECT_NEAR(ToneTestOutputLevels[50], 1.0f, 0.003f) << row.name;
    EXPECT_NEAR(ToneTestOutputLevelsThird[50], 1.0f, 0.016f) << row.name;
    // g2 is close to flat at 1 away from the DC remover's corner.
    EXPECT_NEAR(firGain(NamFirG2, 1000), 1.0, 0.01) << row.name;
  }
  EXPECT_NEAR(ToneTestOutputLevels[50], 1.0f, 0.001f);  // gain 100 limits more squarely
}

TEST_F(AnalysisRun, PermissionAbsentTouchesNothing) {
  std::fill(std::begin(tmpbuf), std::end(tmpbuf), 0.5f);
  std::fill(std::begin(tmpbuf_y), std::end(tmpbuf_y), 0.25f);
  std::fill(std::begin(DcRemove_d), std::end(DcRemove_d), 3.0f);
  std::fill(std::begin(g1GainsDb), std::end(g1GainsDb), 7.0f);
  std::fill(std::begin(ToneTestOutputLevels), std::end(ToneTestOutputLevels), 8.0f);
  std::fill(std::begin(G1IR), std::end(G1IR), 9.0f);
  std::fill(std::begin(G2IR), std::end(G2IR), 10.0f);
  std::fill(std::begin(NamFirG1), std::end(NamFirG1), 11.0f);
  std::fill(std::begin(NamFirG2), std::end(NamFirG2), 12.0f);

  auto model = std::make_unique<ombrel::testing::RecordingModel>();
  const ombrel::testing::RecordingModel* recording = model.get();
  OmbrelUtility::namModel = std::move(model);
  OmbrelUtility::callBackFunc.store(&ResultRecorder::record);
  OmbrelUtility::startThread.store(false);
  OmbrelUtility::thread.run();

  EXPECT_EQ(ResultRecorder::calls.load(), 0);
  EXPECT_EQ(recording->calls, 0);
  EXPECT_TRUE(std::all_of(std::begin(tmpbuf), std::end(tmpbuf), [](float v) { return v == 0.5f; }));
  EXPECT_TRUE(std::all_of(std::begin(tmpbuf_y), std::end(tmpbuf_y), [](float v) { return v == 0.25f; }));
  EXPECT_TRUE(std::all_of(std::begin(DcRemove_d), std::end(DcRemove_d), [](float v) { return v == 3.0f; }));
  EXPECT_TRUE(std::all_of(std::begin(g1GainsDb), std::end(g1GainsDb), [](float v) { return v == 7.0f; }));
  EXPECT_TRUE(
      std::all_of(std::begin(ToneTestOutputLevels), std::end(ToneTestOutputLevels), [](float v) { return v == 8.0f; }));
  EXPECT_TRUE(std::all_of(std::begin(G1IR), std::end(G1IR), [](float v) { return v == 9.0f; }));
  EXPECT_TRUE(std::all_of(std::begin(G2IR), std::end(G2IR), [](float v) { return v == 10.0f; }));
  EXPECT_TRUE(std::all_of(std::begin(NamFirG1), std::end(NamFirG1), [](float v) { return v == 11.0f; }));
  EXPECT_TRUE(std::all_of(std::begin(NamFirG2), std::end(NamFirG2), [](float v) { return v == 12.0f; }));
}

TEST_F(AnalysisRun, RepeatedRunsAgreeWhateverTheDcRemoverHeld) {
  runWith(std::make_unique<ombrel::testing::GainThenClipModel>(10.0f));
  const std::vector<float> gains = copyOf(g1GainsDb, kToneCount);
  const std::vector<float> g1 = copyOf(NamFirG1, kFirLength);
  const std::vector<float> g2 = copyOf(NamFirG2, kFirLength);

  const float leftovers[4] = {0.5f, -3.0f, 7.0f, 1000.0f};
  std::copy(std::begin(leftovers), std::end(leftovers), DcRemove_d);
  runWith(std::make_unique<ombrel::testing::GainThenClipModel>(10.0f));
  EXPECT_EQ(copyOf(g1GainsDb, kToneCount), gains);
  EXPECT_EQ(copyOf(NamFirG1, kFirLength), g1);
  EXPECT_EQ(copyOf(NamFirG2, kFirLength), g2);
  EXPECT_EQ(ResultRecorder::calls.load(), 2);
  EXPECT_EQ(ResultRecorder::factor, 1.0f);
}

TEST_F(AnalysisRun, WithoutCallbackTheRunStillEnds) {
  OmbrelUtility::namModel = std::make_unique<ombrel::testing::IdentityModel>();
  OmbrelUtility::startThread.store(true);
  OmbrelUtility::thread.run();
  EXPECT_FALSE(OmbrelUtility::startThread.load());
  EXPECT_NEAR(NamFirG1[kFirLength - 1], 4.0 / M_PI, 0.002);
}

// Scratch allocations of one run: three per spectrum (the excitation's,
// the DC-removed output's, then one per tone), six per minimum-phase
// synthesis (g1's, then g2's).
constexpr long kPerSpectrum = 3;
constexpr long kFirstTone = 2 * kPerSpectrum;
constexpr long kFirstSynthesis = kFirstTone + kToneCount * kPerSpectrum;
constexpr long kPerSynthesis = 6;

TEST_F(AnalysisRun, AllocationsPerRunAreAsCounted) {
  const long before = ombrel::scratchAllocationCount();
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  EXPECT_EQ(ombrel::scratchAllocationCount() - before, kFirstSynthesis + 2 * kPerSynthesis);
}

TEST_F(AnalysisRun, WithoutModelTheStagesUseWhatTheOutputBufferHolds) {
  // A run stopped at its first tone leaves |X| and |Y| of the excitation
  // pass in G2IR. Without a model, tmpbuf_y holding the excitation gives the
  // same pass as the identity model.
  {
    ombrel::ScratchRefusalGuard guard(kFirstTone);
    runWith(std::make_unique<ombrel::testing::IdentityModel>());
  }
  const std::vector<float> identitySpectra = copyOf(G2IR, ombrel::kFullCircle);

  std::copy(std::begin(BLA_x), std::end(BLA_x), tmpbuf_y);
  std::fill(std::begin(G2IR), std::end(G2IR), 0.0f);
  {
    ombrel::ScratchRefusalGuard guard(kFirstTone);
    runWith(nullptr);
  }
  EXPECT_EQ(copyOf(G2IR, ombrel::kFullCircle), identitySpectra);

  // A whole run without a model completes and delivers.
  ResultRecorder::reset();
  runWith(nullptr);
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
  EXPECT_EQ(ResultRecorder::factor, 1.0f);
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

// A spectral routine that cannot take its scratch: the stages from there on
// are skipped and the run delivers all-NaN filters, with one line on
// standard error, instead of the responses of an earlier run; the next run
// is unaffected.
TEST_F(AnalysisRun, RefusedScratchDeliversNanFiltersOnce) {
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  const std::vector<float> good1 = ResultRecorder::g1;
  const std::vector<float> good2 = ResultRecorder::g2;

  struct Row {
    const char* name;
    long refused;  // allocations granted before the refused one
    const char* stage;
  };
  const Row rows[] = {
      {"excitation spectrum", 0, "transfer-function"},
      {"output spectrum", kPerSpectrum + 2, "transfer-function"},
      {"first tone spectrum", kFirstTone, "tone-test"},
      {"last tone spectrum", kFirstTone + (kToneCount - 1) * kPerSpectrum + 1, "tone-test"},
      {"g1 synthesis", kFirstSynthesis, "filter-synthesis"},
      {"g1 Hilbert transform", kFirstSynthesis + 4, "filter-synthesis"},
      {"g2 synthesis", kFirstSynthesis + kPerSynthesis + 3, "filter-synthesis"},
      {"g2 Hilbert transform", kFirstSynthesis + 2 * kPerSynthesis - 1, "filter-synthesis"},
  };
  for (const Row& row : rows) {
    ResultRecorder::reset();
    ::testing::internal::CaptureStderr();
    {
      ombrel::ScratchRefusalGuard guard(row.refused);
      runWith(std::make_unique<ombrel::testing::IdentityModel>());
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ResultRecorder::calls.load(), 1) << row.name;
    EXPECT_EQ(ResultRecorder::factor, 1.0f) << row.name;
    EXPECT_FALSE(OmbrelUtility::startThread.load()) << row.name;
    EXPECT_TRUE(std::all_of(ResultRecorder::g1.begin(), ResultRecorder::g1.end(), [](float v) {
      return std::isnan(v);
    })) << row.name;
    EXPECT_TRUE(std::all_of(ResultRecorder::g2.begin(), ResultRecorder::g2.end(), [](float v) {
      return std::isnan(v);
    })) << row.name;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << row.name << ": " << errors;
    EXPECT_NE(errors.find(std::string("the ") + row.stage + " stage"), std::string::npos) << row.name << ": " << errors;
  }

  ResultRecorder::reset();
  ::testing::internal::CaptureStderr();
  runWith(std::make_unique<ombrel::testing::IdentityModel>());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ResultRecorder::g1, good1);
  EXPECT_EQ(ResultRecorder::g2, good2);
}

}  // namespace
