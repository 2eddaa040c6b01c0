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

std::unique_ptr<nam::DSP> instanceFromRecord(const nam::dspData& record, float* staticOffset) {
  nam::dspData copy = record;  // the factory may add members to its JSON
  std::unique_ptr<nam::DSP> dsp = nam::get_dsp(copy);
  // The steps of loadModel: prepare, one sample of silence (the static
  // offset), prepare again.
  prepareModel(*dsp);
  float silence = 0.0f, offset = 0.0f;
  dsp->process(&silence, &offset, 1);
  prepareModel(*dsp);
  if (staticOffset != nullptr) *staticOffset = offset;
  // A Linear's history grows, and is cleared, at the first block longer
  // than all before it; it needs no prewarm, so nothing has grown it yet.
  // One silent block of the largest size grows it now, while it holds
  // silence anyway, so that a stream cut into blocks of any sizes gives the
  // same samples as the whole signal. (The models that prewarm did so in
  // blocks of that size.)
  if (dynamic_cast<nam::Linear*>(dsp.get()) != nullptr) {
    std::vector<float> silentBlock(static_cast<std::size_t>(kMaxAnalysisBlock), 0.0f), out(silentBlock.size());
    dsp->process(silentBlock.data(), out.data(), kMaxAnalysisBlock);
  }
  return dsp;
}

PreparedRun::PreparedRun(PreparedModel& model) : dsp_(model.dsp.get()) {
  if (model.record.architecture.empty()) {
    model.dsp->Reset(model.rate, kMaxAnalysisBlock);
  } else {
    fresh_ = instanceFromRecord(model.record);
    dsp_ = fresh_.get();
  }
}

void takeStaticOffset(PreparedModel& model) {
  float silence = 0.0f;
  model.dsp->process(&silence, &model.staticOffset, 1);
  model.dsp->Reset(model.rate, kMaxAnalysisBlock);
}

}  // namespace ombrel::capture
