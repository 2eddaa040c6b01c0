// The tone-test stage's pieces: the tones, the square-wave levels, the level
// curves and the g1 gains.
#include "analysis/tone_tests.h"
#include "analysis/work_areas.h"
#include "spectral/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ombrel::kSpectrumBins;

TEST(ToneTables, BinsIncreaseAndThirdsAreTripled) {
  EXPECT_EQ(ToneTest_FftBins[0], 10);
  EXPECT_EQ(ToneTest_FftBins[ombrel::kToneCount - 1], 2488);
  for (int i = 1; i < ombrel::kToneCount; ++i) EXPECT_GT(ToneTest_FftBins[i], ToneTest_FftBins[i - 1]) << i;
  for (int i = 0; i < ombrel::kThirdToneCount; ++i) EXPECT_EQ(ToneTest_FftBinsThird[i], 3 * ToneTest_FftBins[i]) << i;
  EXPECT_LT(ToneTest_FftBinsThird[ombrel::kThirdToneCount - 1], kSpectrumBins);
  EXPECT_GE(3 * ToneTest_FftBins[ombrel::kThirdToneCount], kSpectrumBins);
}

TEST(Tone, WholeCyclesWithoutLeakage) {
  for (int bin : {10, 139, 2488}) {
    std::vector<float> tone(ombrel::kToneLength);
    ombrel::fillTone(bin, tone.data(), ombrel::kToneLength);
    EXPECT_EQ(tone[0], 0.0f);
    std::vector<float> power(kSpectrumBins);
    ombrel::getSpectrum(tone.data() + ombrel::kToneSettling, power.data(), 0);
    // Amplitude 1: sqrt(P) = 4096 at the tone's bin. Elsewhere only the
    // rounding of the single-precision phase n * w (about 1e-3 rad at
    // n = 10000) shows, some 80 dB down.
    EXPECT_NEAR(std::sqrt(power[bin]), 4096.0f, 0.05f) << bin;
    for (int k = 0; k < kSpectrumBins; ++k) {
      if (k != bin) {
        ASSERT_LT(std::sqrt(power[k]), 0.5f) << "tone " << bin << ", bin " << k;
      }
    }
  }
}

TEST(SquareWaveLevel, FundamentalAndThird) {
  // A sine of amplitude A shows sqrt(P) = 4096 A; the level is the peak of
  // the square wave with that harmonic amplitude.
  const float A = 0.8f;
  const float power = (4096.0f * A) * (4096.0f * A);
  EXPECT_NEAR(ombrel::squareWaveLevel(power, 1), A * M_PI / 4.0, 1e-6);
  EXPECT_NEAR(ombrel::squareWaveLevel(power, 3), A * 3.0 * M_PI / 4.0, 1e-6);
  EXPECT_EQ(ombrel::squareWaveLevel(0.0f, 1), 0.0f);
}

TEST(LevelCurves, FundamentalCurveEndsAndLine) {
  std::vector<float> levels(ombrel::kToneCount);
  for (int i = 0; i < ombrel::kToneCount; ++i) levels[i] = 1.0f + 0.1f * static_cast<float>(i % 5);
  std::vector<float> F(kSpectrumBins, -1.0f);
  ombrel::fundamentalCurve(levels.data(), F.data());
  for (int n = 0; n < 10; ++n) EXPECT_EQ(F[n], levels[0]) << n;
  for (int n = 2488; n < kSpectrumBins; ++n) ASSERT_EQ(F[n], levels[93]) << n;
  for (int i = 0; i < ombrel::kToneCount; ++i) EXPECT_EQ(F[ToneTest_FftBins[i]], levels[i]) << i;
  // Between tones 12 (bin 23) and 13 (bin 24) nothing lies; between tones
  // 91 (2216) and 92 (2348) the curve is the straight line in bin number.
  for (int n = 2216; n < 2348; ++n) {
    const double t = (n - 2216) / 132.0;
    ASSERT_NEAR(F[n], (1.0 - t) * levels[91] + t * levels[92], 1e-6) << n;
  }
}

TEST(LevelCurves, ThirdHarmonicCurveEnds) {
  std::vector<float> levelsThird(ombrel::kThirdToneCount);
  for (int i = 0; i < ombrel::kThirdToneCount; ++i) levelsThird[i] = 0.01f * static_cast<float>(i + 1);
  std::vector<float> T(kSpectrumBins, -1.0f);
  ombrel::thirdHarmonicCurve(levelsThird.data(), T.data());
  for (int n = 0; n < 30; ++n) EXPECT_EQ(T[n], 0.0f) << n;
  for (int n = 3951; n < kSpectrumBins; ++n) ASSERT_EQ(T[n], levelsThird[82]) << n;
  for (int i = 0; i < ombrel::kThirdToneCount; ++i) EXPECT_EQ(T[ToneTest_FftBinsThird[i]], levelsThird[i]) << i;
  EXPECT_NEAR(T[3950], levelsThird[81] + (levelsThird[82] - levelsThird[81]) * (3950.0 - 3729) / (3951 - 3729), 1e-6);
}

TEST(LevelCurves, CombinedIsTheLargerOfTheTwo) {
  std::vector<float> F(kSpectrumBins, 0.5f);
  std::vector<float> T(kSpectrumBins, 0.0f);
  for (int n = 3951; n < kSpectrumBins; ++n) T[n] = 0.7f;  // the third harmonic can exceed F at the top
  T[100] = 0.5f;                                           // equal: F is taken
  std::vector<float> K(kSpectrumBins);
  ombrel::combineCurves(F.data(), T.data(), K.data());
  EXPECT_EQ(K[0], 0.5f);
  EXPECT_EQ(K[100], 0.5f);
  EXPECT_EQ(K[3950], 0.5f);
  EXPECT_EQ(K[3951], 0.7f);
  EXPECT_EQ(K[4095], 0.7f);
}

TEST(G1Gains, RatioInDbAtToneBins) {
  std::vector<float> S(kSpectrumBins, 2.0f);
  std::vector<float> K(kSpectrumBins, 0.2f);
  K[ToneTest_FftBins[5]] = 2.0f;
  K[ToneTest_FftBins[6]] = 0.0f;
  std::vector<float> gains(ombrel::kToneCount);
  ombrel::g1Gains(S.data(), K.data(), gains.data());
  EXPECT_NEAR(gains[0], 20.0f, 1e-5f);
  EXPECT_NEAR(gains[93], 20.0f, 1e-5f);
  EXPECT_EQ(gains[5], 0.0f);
  EXPECT_TRUE(std::isinf(gains[6]));  // a zero level is carried on unguarded
}

}  // namespace
