#include "capture/model.h"

#include "capture/text.h"
#include "nam/dsp.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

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

std::unique_ptr<nam::DSP> freshInstance(const PreparedModel& model) {
  if (model.record.architecture.empty()) return nullptr;
  nam::dspData record = model.record;  // the factory may add members to its JSON
  std::unique_ptr<nam::DSP> dsp = nam::get_dsp(record);
  // The steps of loadModel: prepare, one sample of silence, prepare again.
  prepareModel(*dsp);
  float silence = 0.0f, output = 0.0f;
  dsp->process(&silence, &output, 1);
  prepareModel(*dsp);
  // A Linear's history grows, and is cleared, at the first block longer
  // than all before it; one silent block of the largest size grows it now,
  // while it holds silence anyway.
  if (dynamic_cast<nam::Linear*>(dsp.get()) != nullptr) {
    std::vector<float> silentBlock(static_cast<std::size_t>(kMaxAnalysisBlock), 0.0f), out(silentBlock.size());
    dsp->process(silentBlock.data(), out.data(), kMaxAnalysisBlock);
  }
  return dsp;
}

void takeStaticOffset(PreparedModel& model) {
  float silence = 0.0f;
  model.dsp->process(&silence, &model.staticOffset, 1);
  model.dsp->Reset(model.rate, kMaxAnalysisBlock);
}

}  // namespace ombrel::capture
