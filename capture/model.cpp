#include "capture/model.h"

#include "capture/text.h"

#include <filesystem>
#include <stdexcept>

namespace ombrel::capture {

double modelRate(const nam::DSP& model) {
  const double rate = model.GetModelSampleRate();
  return rate > 0.0 ? rate : kDefaultModelRate;
}

double prepareModel(nam::DSP& model) {
  const double rate = modelRate(model);
  model.Reset(rate, kMaxAnalysisBlock);
  return rate;
}

void checkAudioRate(double rate, const std::string& what) {
  if (!(rate >= 1000.0 && rate <= 768000.0))
    throw std::invalid_argument(what + ": the model's sample rate of " + formatNumber(rate) +
                                " Hz lies outside 1000 to 768000 Hz");
}

PreparedModel loadModel(const std::string& path) {
  PreparedModel prepared;
  prepared.dsp = nam::get_dsp(std::filesystem::path(path), prepared.record);
  prepared.rate = prepareModel(*prepared.dsp);
  takeStaticOffset(prepared);
  return prepared;
}

void takeStaticOffset(PreparedModel& model) {
  float silence = 0.0f;
  model.dsp->process(&silence, &model.staticOffset, 1);
  model.dsp->Reset(model.rate, kMaxAnalysisBlock);
}

}  // namespace ombrel::capture
