// `ombrel render MODEL IN OUT`: runs a mono sound file through a model the
// way the plugin's load controller prepares it, and writes the result as a
// 32-bit float WAV at the input's sample rate.
#include "analysis/work_areas.h"
#include "cli/commands.h"

#include "nam/get_dsp.h"

#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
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
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Removes the partly written file unless the render was committed.
class TemporaryOutput {
public:
  explicit TemporaryOutput(fs::path path) : _path(std::move(path)) {}
  ~TemporaryOutput() {
    if (!_committed) {
      std::error_code ec;
      fs::remove(_path, ec);
    }
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  const fs::path& path() const { return _path; }
  void commit(const fs::path& destination) {
    std::error_code ec;
    fs::rename(_path, destination, ec);
    if (ec) throw CliFailure("cannot write " + destination.string() + ": " + ec.message());
    _committed = true;
  }

private:
  fs::path _path;
  bool _committed = false;
};

// Beside the destination, so the final rename stays on one file system.
fs::path temporary_path_for(const fs::path& destination) {
  const fs::path name = "." + destination.filename().string() + ".partial-" + std::to_string(::getpid());
  return destination.parent_path() / name;
}

void render(const RenderOptions& options) {
  std::unique_ptr<nam::DSP> model = nam::get_dsp(fs::path(options.model));
  model->Reset(model->GetModelSampleRate(), kBlockFrames);

  SF_INFO in_info{};
  SndfilePtr in(sf_open(options.input.c_str(), SFM_READ, &in_info));
  if (!in) throw CliFailure("cannot read " + options.input + ": " + sf_strerror(nullptr));
  if (in_info.channels != 1)
    throw CliFailure(options.input + " has " + std::to_string(in_info.channels) +
                     " channels; render needs a mono input");

  const double model_rate = model->GetModelSampleRate();
  if (model_rate > 0.0 && model_rate != static_cast<double>(in_info.samplerate))
    std::fprintf(stderr, "ombrel: note: the model expects %g Hz, %s is %d Hz; rendering without resampling\n",
                 model_rate, options.input.c_str(), in_info.samplerate);

  const fs::path destination(options.output);
  TemporaryOutput temporary(temporary_path_for(destination));
  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = 1;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SndfilePtr out(sf_open(temporary.path().c_str(), SFM_WRITE, &out_info));
  if (!out) throw CliFailure("cannot write " + options.output + ": " + sf_strerror(nullptr));

  std::vector<float> input(kBlockFrames), output(kBlockFrames);
  for (;;) {
    const sf_count_t frames = sf_readf_float(in.get(), input.data(), kBlockFrames);
    if (frames <= 0) break;
    model->process(input.data(), output.data(), static_cast<int>(frames));
    if (sf_writef_float(out.get(), output.data(), frames) != frames)
      throw CliFailure("cannot write " + options.output + ": " + sf_strerror(out.get()));
  }
  if (sf_error(in.get()) != SF_ERR_NO_ERROR)
    throw CliFailure("cannot read " + options.input + ": " + sf_strerror(in.get()));
  if (sf_close(out.release()) != 0) throw CliFailure("cannot write " + options.output);
  temporary.commit(destination);
}

}  // namespace

void addRenderCommand(CLI::App& app) {
  auto options = std::make_shared<RenderOptions>();
  CLI::App* cmd = app.add_subcommand("render", "Run a mono sound file through a model, as the plugin prepares it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_option("IN", options->input, "Mono input, any format libsndfile reads")->required();
  cmd->add_option("OUT", options->output, "Output WAV (32-bit float, at the input's sample rate)")->required();
  cmd->callback([options] { render(*options); });
}

}  // namespace ombrel::cli
