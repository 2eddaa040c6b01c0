// `ombrel render MODEL IN OUT [--capture]`: runs a mono sound file through a
// model prepared at its rate (48 kHz when the file names none) for the
// analysis's largest block, as the plugin prepares it, or through the
// model's capture (g1, hard limit, g2), and writes the result as a 32-bit
// float WAV at the input's sample rate.
#include "analysis/work_areas.h"
#include "capture/capture.h"
#include "capture/model.h"
#include "capture/stand_in.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/output_file.h"

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;

// Largest block the controller announces, and so the block size used here.
constexpr int kBlockFrames = ombrel::kMaxAnalysisBlock;

struct RenderOptions {
  std::string model;
  std::string input;
  std::string output;
  bool capture = false;
  AnalysisOptions analysis;
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

void render(const RenderOptions& options) {
  capture::PreparedModel model = capture::loadModel(options.model);
  std::unique_ptr<capture::StandIn> standIn;
  if (options.capture) standIn = std::make_unique<capture::StandIn>(capture::measure(model, options.analysis));

  SF_INFO inInfo{};
  SndfilePtr in(sf_open(options.input.c_str(), SFM_READ, &inInfo));
  if (!in) throw CliFailure("cannot read " + options.input + ": " + sf_strerror(nullptr));
  if (inInfo.channels != 1)
    throw CliFailure(options.input + " has " + std::to_string(inInfo.channels) +
                     " channels; render needs a mono input");

  if (model.record.sample_rate > 0 && model.rate != static_cast<double>(inInfo.samplerate))
    std::fprintf(stderr, "ombrel: note: the model expects %g Hz, %s is %d Hz; rendering without resampling\n",
                 model.rate, options.input.c_str(), inInfo.samplerate);

  const fs::path destination(options.output);
  TemporaryOutput temporary(destination);
  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = 1;
  outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndfilePtr out(sf_open(temporary.path().c_str(), SFM_WRITE, &outInfo));
  if (!out) throw CliFailure("cannot write " + options.output + ": " + sf_strerror(nullptr));

  std::vector<float> input(kBlockFrames), output(kBlockFrames);
  for (;;) {
    const sf_count_t frames = sf_readf_float(in.get(), input.data(), kBlockFrames);
    if (frames <= 0) break;
    if (standIn)
      standIn->process(input.data(), output.data(), static_cast<std::size_t>(frames));
    else
      model.dsp->process(input.data(), output.data(), static_cast<int>(frames));
    if (sf_writef_float(out.get(), output.data(), frames) != frames)
      throw CliFailure("cannot write " + options.output + ": " + sf_strerror(out.get()));
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR)
    throw CliFailure("cannot read " + options.input + ": " + sf_strerror(in.get()));
  if (sf_close(out.release()) != 0) throw CliFailure("cannot write " + options.output);
  temporary.commit();
}

}  // namespace

void addRenderCommand(CLI::App& app) {
  auto options = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Run a mono sound file through a model, as the plugin prepares it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_option("IN", options->input, "Mono input, any format libsndfile reads")->required();
  cmd->add_option("OUT", options->output, "Output WAV (32-bit float, at the input's sample rate)")->required();
  cmd->add_flag("--capture", options->capture,
                "render the model's capture instead of the model: g1, a hard limit at +-1, then g2");
  addAnalysisOptionFlags(*cmd, options->analysis);
  cmd->callback([options] { render(*options); });
}

}  // namespace ombrel::cli
