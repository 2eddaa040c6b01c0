// `ombrel info MODEL [--json]`: loads a model as the plugin does and prints
// what the engine read from it.
#include "capture/text.h"
#include "cli/commands.h"
#include "cli/output_file.h"
#include "nam/get_dsp.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace ombrel::cli {

namespace {

struct InfoOptions {
  std::string model;
  bool json = false;
};

using capture::printable;

// Ten significant digits without trailing zeros: 48000 prints as "48000" and -18.5 as "-18.5".
std::string numberText(double value) { return capture::formatNumber(value, "%.10g"); }

// Builds the table for a person, one row per fact. Strings from the file go through `printable`
// first, and a value the model does not carry reads "not given".
std::string tableText(const nam::dspData& record, nam::DSP& model) {
  std::string text;
  const auto row = [&text](const char* key, const std::string& value) {
    // Only the key passes through the fixed buffer: padded to 16 characters plus a blank, it fits
    // in 32. The value is appended as a string, so a long one is not cut.
    char line[32];
    std::snprintf(line, sizeof line, "%-16s ", key);
    text += line + value + "\n";
  };
  const double rate = model.GetModelSampleRate();
  row("architecture", printable(record.architecture));
  row("version", printable(record.version));
  // The engine reports -1 as the sample rate when the file names none.
  row("sample rate", rate == -1.0 ? "not given" : numberText(rate) + " Hz");
  row("weights", std::to_string(record.weights.size()));
  row("prewarm samples", std::to_string(model.PrewarmSamples()));
  row("loudness", model.HasLoudness() ? numberText(model.GetLoudness()) + " dB" : "not given");
  row("input level", model.HasInputLevel() ? numberText(model.GetInputLevel()) + " dBu" : "not given");
  row("output level", model.HasOutputLevel() ? numberText(model.GetOutputLevel()) + " dBu" : "not given");
  return text;
}

// Gives the same facts for programs. Absent values become null instead of being left out, so a
// reader finds the same keys for each model, in the order they are added here.
std::string jsonText(const nam::dspData& record, nam::DSP& model) {
  using nlohmann::ordered_json;
  const double rate = model.GetModelSampleRate();
  ordered_json out;
  // Stored as read, without `printable`: the JSON writer does its own escaping, and the dump below
  // replaces bytes that are not valid UTF-8 where it would otherwise throw.
  out["architecture"] = record.architecture;
  out["version"] = record.version;
  // Both branches are wrapped because the conditional operator needs a common type for null and a
  // number.
  out["sample_rate"] = rate == -1.0 ? ordered_json(nullptr) : ordered_json(rate);
  out["weights"] = record.weights.size();
  out["prewarm_samples"] = model.PrewarmSamples();
  ordered_json metadata;
  // Each getter is called only after its Has method has confirmed that there is a value.
  metadata["loudness"] = model.HasLoudness() ? ordered_json(model.GetLoudness()) : ordered_json(nullptr);
  metadata["input_level_dbu"] = model.HasInputLevel() ? ordered_json(model.GetInputLevel()) : ordered_json(nullptr);
  metadata["output_level_dbu"] = model.HasOutputLevel() ? ordered_json(model.GetOutputLevel()) : ordered_json(nullptr);
  out["metadata"] = metadata;
  // Strings from the file need not be valid UTF-8.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// A single load supplies both sources: get_dsp returns the running model and fills `record` with
// what it read from the file. The texts need both, since the weight count comes from the record
// and the levels from the model. A loading failure leaves before anything is printed.
void info(const InfoOptions& options) {
  nam::dspData record;
  const std::unique_ptr<nam::DSP> model =
      withModelPath(options.model, [&] { return nam::get_dsp(std::filesystem::path(options.model), record); });
  writeStandardOutput(options.json ? jsonText(record, *model) : tableText(record, *model));
}

}  // namespace

void addInfoCommand(CLI::App& app) {
  // Shared with the callback, which runs during parsing, after this function has returned.
  auto options = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand("info", "Load a model and show what the engine read from it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_flag("--json", options->json, "Print the same facts as JSON");
  cmd->callback([options] { info(*options); });
}

}  // namespace ombrel::cli
