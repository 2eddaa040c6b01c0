// `ombrel info MODEL [--json]`: loads a model as the plugin does and prints
// what the engine read from it.
#include "cli/commands.h"

#include "nam/get_dsp.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace ombrel::cli {

namespace {

struct InfoOptions {
  std::string model;
  bool json = false;
};

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// File text shown on a terminal: control characters become '?'.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void print_table(const nam::dspData& record, nam::DSP& model) {
  const auto row = [](const char* key, const std::string& value) { std::printf("%-16s %s\n", key, value.c_str()); };
  const double rate = model.GetModelSampleRate();
  row("architecture", printable(record.architecture));
  row("version", printable(record.version));
  row("sample rate", rate == -1.0 ? "not given" : number_text(rate) + " Hz");
  row("weights", std::to_string(record.weights.size()));
  row("prewarm samples", std::to_string(model.PrewarmSamples()));
  row("loudness", model.HasLoudness() ? number_text(model.GetLoudness()) + " dB" : "not given");
  row("input level", model.HasInputLevel() ? number_text(model.GetInputLevel()) + " dBu" : "not given");
  row("output level", model.HasOutputLevel() ? number_text(model.GetOutputLevel()) + " dBu" : "not given");
}

void print_json(const nam::dspData& record, nam::DSP& model) {
  using nlohmann::ordered_json;
  const double rate = model.GetModelSampleRate();
  ordered_json out;
  out["architecture"] = record.architecture;
  out["version"] = record.version;
  out["sample_rate"] = rate == -1.0 ? ordered_json(nullptr) : ordered_json(rate);
  out["weights"] = record.weights.size();
  out["prewarm_samples"] = model.PrewarmSamples();
  ordered_json metadata;
  metadata["loudness"] = model.HasLoudness() ? ordered_json(model.GetLoudness()) : ordered_json(nullptr);
  metadata["input_level_dbu"] = model.HasInputLevel() ? ordered_json(model.GetInputLevel()) : ordered_json(nullptr);
  metadata["output_level_dbu"] = model.HasOutputLevel() ? ordered_json(model.GetOutputLevel()) : ordered_json(nullptr);
  out["metadata"] = metadata;
  // Strings from the file need not be valid UTF-8.
  std::cout << out.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
}

void info(const InfoOptions& options) {
  nam::dspData record;
  const std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::path(options.model), record);
  if (options.json)
    print_json(record, *model);
  else
    print_table(record, *model);
}

}  // namespace

void addInfoCommand(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand("info", "Load a model and show what the engine read from it");
  cmd->add_option("MODEL", options->model, "Model file (.nam)")->required();
  cmd->add_flag("--json", options->json, "Print the same facts as JSON");
  cmd->callback([options] { info(*options); });
}

}  // namespace ombrel::cli
