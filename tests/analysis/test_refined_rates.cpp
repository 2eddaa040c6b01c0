// The refined capture at the model rates a file may name. The analysis
// works in bins of its 8192-point transform at the model's rate, so the DC
// remover's corner moves up with the rate (100 Hz at 96 kHz, 200 Hz at
// 192 kHz) and the default capture loses the bass below it; the refined
// capture must stay flat down to a few bins above DC at every rate.
#include "analysis/analysis.h"
#include "nam/dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <span>
#include <vector>

namespace {

using ombrel::kFirLength;

// |G1 G2| in dB at `bin`, the small-signal response of a capture, by a
// direct DFT of each filter (taps in reversed time order).
double captureGainDb(const ombrel::Analysis& analysis, int bin) {
  const auto gain = [bin](std::span<const float, kFirLength> fir) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kFirLength; ++n)
      sum += double(fir[kFirLength - 1 - n]) * std::polar(1.0, -2.0 * M_PI * bin * n / ombrel::kSpectrumSize);
    return std::abs(sum);
  };
  return 20.0 * std::log10(gain(analysis.firG1()) * gain(analysis.firG2()));
}

TEST(RefinedCapture, IdentityIsFlatAtEveryRateAndFlatterThanTheDefaultBelow200Hz) {
  const ombrel::AnalysisOptions refined{.compensateDc = true, .settle = true};
  for (const double rate : {44100.0, 96000.0, 192000.0}) {
    // The one-tap Linear model of gain 1, as a model file at `rate` builds it.
    nam::Linear identity(1, false, std::vector<float>{1.0f}, rate);
    identity.Reset(rate, ombrel::kMaxAnalysisBlock);
    ombrel::Analysis defaultCapture;
    ombrel::Analysis refinedCapture;
    ASSERT_TRUE(defaultCapture.run(&identity));
    identity.Reset(rate, ombrel::kMaxAnalysisBlock);
    ASSERT_TRUE(refinedCapture.run(&identity, refined));

    const int lastBassBin = static_cast<int>(200.0 * ombrel::kSpectrumSize / rate);
    for (int bin = 1; bin <= lastBassBin; ++bin) {
      EXPECT_LT(std::fabs(captureGainDb(refinedCapture, bin)), std::fabs(captureGainDb(defaultCapture, bin)))
          << rate << " Hz, bin " << bin;
    }
    for (int bin = 4; bin < ombrel::kSpectrumBins; ++bin) {
      ASSERT_NEAR(captureGainDb(refinedCapture, bin), 0.0, 0.5) << rate << " Hz, bin " << bin;
    }
  }
}

}  // namespace
