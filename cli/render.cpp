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
#include "cli/fit.h"
#include "cli/sound_file.h"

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
  FitFlags fit;
};

void render(const RenderOptions& options) {
  capture::PreparedModel model = loadModelFile(options.model);
  std::unique_ptr<capture::StandIn> standIn;
  if (options.capture) {
    capture::Capture capture = capture::measure(model, startOptions(options.fit, options.analysis));
    if (options.fit.fit) {
      capture::FitResult fitted = runFit(model, capture, options.fit, true);
      if (!fitted.report.used) std::fprintf(stderr, "ombrel: note: %s\n", fitted.report.note.c_str());
      capture = std::move(fitted.capture);
    }
    standIn = std::make_unique<capture::StandIn>(capture);
  } else if (options.fit.fit) {
    throw CliFailure("--fit fits the capture: give --capture too");
  }

  SoundReader in(options.input);
  if (in.channels() != 1)
    throw CliFailure(options.input + " has " + std::to_string(in.channels()) + " channels; render needs a mono input");
  if (model.record.sample_rate > 0 && model.rate != static_cast<double>(in.rate()))
    std::fprintf(stderr, "ombrel: note: the model expects %g Hz, %s is %d Hz; rendering without resampling\n",
                 model.rate, options.input.c_str(), in.rate());

  std::error_code ec;
  if (fs::equivalent(options.input, options.output, ec))
    throw CliFailure("cannot write " + options.output + ": it is the input file " + options.input);
  WavWriter out(fs::path(options.output), in.rate());
  std::vector<float> input(kBlockFrames), output(kBlockFrames);
  while (const std::size_t frames = in.read(input.data(), input.size())) {
    if (standIn)
      standIn->process(input.data(), output.data(), frames);
    else
      model.dsp->process(input.data(), output.data(), static_cast<int>(frames));
    out.write(std::span<const float>(output.data(), frames));
  }
  out.commit();
}

}  // namespace

void addRenderCommand(CLI::App& app) {
  auto options = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Run a mono sound file through a model, as the plugin prepares it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_option("IN", options->input, "Mono input, any format libsndfile reads")->required();
  cmd->add_option("OUT", options->output,
                  "Output WAV (32-bit float, at the input's sample rate; the input is not resampled)")
      ->required();
  cmd->add_flag("--capture", options->capture,
                "render the model's capture instead of the model: g1, a hard limit at +-1, then g2");
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  cmd->callback([options] { render(*options); });
}

}  // namespace ombrel::cli
