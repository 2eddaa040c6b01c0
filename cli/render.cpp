// `ombrel render MODEL IN OUT [--capture]`: runs a mono sound file through a
// model prepared at its rate (48 kHz when the file names none) for the
// analysis's largest block, as the plugin prepares it, or through the
// model's capture (g1, hard limit, g2), and writes the result as a 32-bit
// float WAV. A stereo input is mixed down and an input at another rate than
// the one the model names is resampled to it, each with a note.
#include "analysis/work_areas.h"
#include "capture/capture.h"
#include "capture/model.h"
#include "capture/stand_in.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/sound_file.h"

#include <CLI/CLI.hpp>

#include <csignal>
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

volatile std::sig_atomic_t interruptingSignal = 0;

void noteInterruption(int signal) { interruptingSignal = signal; }

// While it lives, SIGINT, SIGTERM and SIGHUP (a closed terminal) only set
// interruptingSignal, so that the render loop can stop, remove its partly
// written file and then end by the signal as it would have.
class InterruptionGuard {
public:
  InterruptionGuard() {
    struct sigaction action {};
    action.sa_handler = noteInterruption;
    action.sa_flags = SA_RESTART;  // a read from a pipe goes on; the loop checks the flag
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGHUP, &action, &previousHup_);
  }
  ~InterruptionGuard() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGHUP, &previousHup_, nullptr);
  }
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;

private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  struct sigaction previousHup_ {};
};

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

  // A model that names its rate gets its input at that rate; one that names
  // none is run at the input's rate.
  SoundFileStream in(options.input, model.record.sample_rate > 0 ? model.rate : 0.0);
  for (const std::string& note : in.notes()) std::fprintf(stderr, "ombrel: note: %s\n", note.c_str());

  std::error_code ec;
  if (fs::equivalent(options.input, options.output, ec))
    throw CliFailure("cannot write " + options.output + ": it is the input file " + options.input);
  {
    const InterruptionGuard guard;
    WavWriter out(fs::path(options.output), static_cast<int>(in.rate()));
    std::vector<float> input(kBlockFrames), output(kBlockFrames);
    for (;;) {
      const std::size_t frames = in.read(input);
      if (interruptingSignal != 0) break;
      if (frames == 0) {
        out.commit();
        break;
      }
      if (standIn)
        standIn->process(input.data(), output.data(), frames);
      else
        model.dsp->process(input.data(), output.data(), static_cast<int>(frames));
      out.write(std::span<const float>(output.data(), frames));
    }
  }  // an uncommitted output is removed here
  if (const int signal = interruptingSignal; signal != 0) std::raise(signal);
}

}  // namespace

void addRenderCommand(CLI::App& app) {
  auto options = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Run a sound file through a model, as the plugin prepares it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_option(
         "IN", options->input,
         "Input, any format libsndfile reads; more channels are mixed down to mono, and a rate other than the model's "
         "is resampled to it (libsamplerate)")
      ->required();
  cmd->add_option("OUT", options->output,
                  "Output WAV (32-bit float, mono, at the model's rate, or the input's when the model names none)")
      ->required();
  cmd->add_flag("--capture", options->capture,
                "render the model's capture instead of the model: g1, a hard limit at +-1, then g2");
  addAnalysisOptionFlags(*cmd, options->analysis);
  addFitFlags(*cmd, options->fit);
  cmd->callback([options] { render(*options); });
}

}  // namespace ombrel::cli
