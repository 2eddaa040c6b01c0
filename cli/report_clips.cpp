#include "cli/report_clips.h"

#include "analysis/work_areas.h"
#include "capture/material.h"
#include "capture/stand_in.h"
#include "cli/commands.h"
#include "cli/output_file.h"
#include "cli/report_page.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

constexpr double kPeakDbfs = -1.0;
constexpr double kFadeSeconds = 0.05;

double peakOf(const std::vector<float>& x) {
  double peak = 0.0;
  for (float v : x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
  return peak;
}

void writeFlac(const fs::path& destination, const std::vector<float>& samples, int rate) {
  TemporaryOutput temporary(destination);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  // A short write is only noted here, so that sf_close still runs before the throw; commit() is
  // reached once both have succeeded.
  SNDFILE* file = sf_open(temporary.path().c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw CliFailure("cannot write " + destination.string() + ": " + sf_strerror(nullptr));
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto frames = static_cast<sf_count_t>(samples.size());
  const bool written = sf_writef_float(file, samples.data(), frames) == frames;
  if (sf_close(file) != 0 || !written) throw CliFailure("cannot write " + destination.string());
  temporary.commit();
}

}  // namespace

void writeListeningClips(const fs::path& dir, capture::PreparedModel& model, const capture::Capture& filters) {
  const capture::Material material = capture::builtInMaterial(model.rate);
  const auto frames =
      std::min(material.samples.size(), static_cast<std::size_t>(std::lround(kClipSeconds * model.rate)));
  // At 48000 Hz this is 2400 samples; the cap at `frames` keeps the fade inside a shorter clip.
  const auto fade = std::min(frames, static_cast<std::size_t>(std::lround(kFadeSeconds * model.rate)));
  // The floor avoids a division by zero for silent material.
  const double materialPeak = std::max(peakOf(material.samples), 1e-30);
  capture::StandIn standIn(filters);
  std::vector<float> input(frames), y(frames), yHat(frames);
  for (int level : kClipLevelsDb) {
    const double gain = std::pow(10.0, level / 20.0) / materialPeak;
    for (std::size_t n = 0; n < frames; ++n) input[n] = static_cast<float>(gain * material.samples[n]);
    capture::prepareModel(*model.dsp);
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min<std::size_t>(kMaxAnalysisBlock, frames - done);
      model.dsp->process(input.data() + done, y.data() + done, static_cast<int>(n));
      done += n;
    }
    standIn.reset();
    standIn.process(input.data(), yHat.data(), frames);
    // This precedes the peak search, since one infinity would make the common scale zero.
    for (std::vector<float>* clip : {&y, &yHat})
      for (float& v : *clip)
        if (!std::isfinite(v)) v = 0.0f;
    const double peak = std::max(peakOf(y), peakOf(yHat));
    const double scale = peak > 0.0 ? std::pow(10.0, kPeakDbfs / 20.0) / peak : 1.0;
    for (std::vector<float>* clip : {&y, &yHat})
      for (std::size_t n = 0; n < frames; ++n) {
        // The gain is 1 at frames - fade and 1/fade at the last sample; with fade 0 the division
        // is never reached.
        const double fadeGain = n + fade >= frames ? static_cast<double>(frames - n) / static_cast<double>(fade) : 1.0;
        (*clip)[n] = static_cast<float>((*clip)[n] * scale * fadeGain);
      }
    const int rate = static_cast<int>(std::lround(model.rate));
    writeFlac(dir / clipFileName(false, level), y, rate);
    writeFlac(dir / clipFileName(true, level), yHat, rate);
  }
  capture::prepareModel(*model.dsp);
}

}  // namespace ombrel::cli
