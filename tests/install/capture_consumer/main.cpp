// Measures the installed demo model with the capture library, runs the model
// and its stand-in on the built-in material brought to -6 dB of peak, and
// prints the error-to-signal ratio of the stand-in, in percent.
//   capture_consumer
#include "capture/capture.h"
#include "capture/material.h"
#include "capture/metrics.h"
#include "capture/model.h"
#include "capture/stand_in.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

int main() {
  using namespace ombrel::capture;
  try {
    PreparedModel model = loadModel(DEMO_MODEL);
    const Capture capture = measure(model);
    if (capture.g1.size() != 1024 || capture.g2.size() != 1024) {
      std::fprintf(stderr, "capture_consumer: the capture has %zu and %zu taps\n", capture.g1.size(),
                   capture.g2.size());
      return 1;
    }

    const Material material = builtInMaterial(model.rate);
    double peak = 0.0;
    for (float v : material.samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    const double gain = std::pow(10.0, -6.0 / 20.0) / peak;
    std::vector<float> x(material.samples.size()), y(x.size()), yHat(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(gain * material.samples[n]);

    // The model in blocks as large as it was prepared for; the stand-in in one.
    for (std::size_t done = 0; done < x.size();) {
      const std::size_t frames = std::min<std::size_t>(ombrel::kMaxAnalysisBlock, x.size() - done);
      model.dsp->process(x.data() + done, y.data() + done, static_cast<int>(frames));
      done += frames;
    }
    StandIn standIn(capture);
    standIn.process(x.data(), yHat.data(), x.size());

    const LevelFigures figures = compareOutputs(y, yHat, model.rate);
    std::printf("%s %.17g\n", esrFieldName(-6.0, false).c_str(), 100.0 * figures.esr);
    return std::isfinite(figures.esr) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_consumer: %s\n", e.what());
    return 1;
  }
}
