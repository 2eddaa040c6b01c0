// `ombrel analyze`: measures a model as a host would and writes the result
// event; on request also the filters as impulse responses, a plot, and a
// short summary for a person.
#include "cli/analyze.h"

#include "Classes/ombrel_plugin_registration.h"
#include "capture/capture.h"
#include "capture/model.h"
#include "capture/response.h"
#include "capture/text.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/fit.h"
#include "cli/json_value.h"
#include "cli/output_file.h"
#include "cli/plot.h"
#include "cli/sound_file.h"
#include "host/main_queue.h"
#include "host/messenger.h"
#include "host/registrar.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace ombrel::cli {

namespace {

using namespace std::chrono_literals;
using capture::formatNumber;

// The analysis of a large model takes seconds; far beyond that something
// is wrong, and the tool says so instead of waiting on.
constexpr std::chrono::minutes kAnalysisTimeLimit{10};

// CLI11 fills these fields while it parses; modelGiven and emptyName are no options of their own
// and are set in the command's callback, just before runAnalyze reads the whole.
struct AnalyzeOptions {
  std::string model;
  // Tells a MODEL left out from one given as an empty string: the demo model replaces the first,
  // not the second.
  bool modelGiven = false;
  std::string jsonFile;
  std::string irDir;
  std::string plotFile;
  bool emptyName = false;  // an output option was given an empty name
  bool quiet = false;
  bool irNormalize = false;
  AnalysisOptions analysis;
  FitFlags fit;
};

// Works for methods that reply before invokeMethod returns. The reply is written into a local of
// this function, and one that is still unset right after the call counts as a failure.
host::MethodReply call(host::Messenger& messenger, const std::string& method, host::Value arguments = {}) {
  std::optional<host::MethodReply> answer;
  messenger.invokeMethod(kMethodChannelName, host::MethodCall{method, std::move(arguments)},
                         [&](host::MethodReply reply) { answer = std::move(reply); });
  if (!answer) {
    throw CliFailure("\"" + method + "\" got no answer");
  }
  return *answer;
}

// An empty jsonFile stands for standard output. An empty name given by the user does not get this
// far, because checkOutputs refuses it.
void writeEvent(const std::string& text, const std::string& jsonFile) {
  if (jsonFile.empty()) {
    writeStandardOutput(text);
    return;
  }
  writeFileAtomically(jsonFile, text);
}

// Runs the plugin as a host would: register, listen, "init", "loadNamFile",
// then the main queue until the result event arrives.
host::Value pluginEvent(const std::string& path) {
  // Declared in the order in which they depend on each other, so that on a normal return the
  // plugin's handle goes first, then the registrar, then the messenger. The unique_ptrs let the
  // timeout below give up ownership without destroying anything.
  auto messenger = std::make_unique<host::Messenger>();
  auto registrar = std::make_unique<host::Registrar>(*messenger);
  // A shared_ptr cannot let go of its reference without dropping the count. Held on the heap, it
  // can be abandoned whole: releasing the outer pointer leaves the count above zero, so the plugin
  // is not destroyed.
  auto plugin = std::make_unique<std::shared_ptr<OmbrelPlugin>>(registerOmbrelPlugin(*registrar));
  // Standard output is for the event alone.
  (*plugin)->setOutput(OmbrelPlugin::fileOutput(stderr));

  // Filled by the listener, which is in place before "init" and the load, so that an event sent
  // early is not missed. The first event is kept and later ones are ignored.
  std::optional<host::Value> event;
  if (auto error = messenger->listen(kEventChannelName, nullptr, [&](const host::Value& value) {
        if (!event) event = value;
      })) {
    throw CliFailure(error->message);
  }
  if (call(*messenger, "init") != host::MethodReply(host::Value(true))) {
    throw CliFailure("\"init\" was refused");
  }

  const host::MethodReply loaded = call(*messenger, "loadNamFile", host::ValueMap{{"filePath", path}});
  if (const auto* error = std::get_if<host::MethodError>(&loaded)) {
    throw CliFailure(path + ": " + error->message);
  }
  // An error reply brought its own message and was handled above. Any other reply than true
  // carries no reason, so the text here has to do.
  if (loaded != host::MethodReply(host::Value(true))) {
    throw CliFailure("the plugin refused to load \"" + path + "\"");
  }

  if (!host::mainQueue().runUntil([&] { return event.has_value(); }, kAnalysisTimeLimit)) {
    // Destroying the plugin would wait for its worker without limit; it is
    // left as it is, with the host objects it calls.
    (void)plugin.release();
    (void)registrar.release();
    (void)messenger.release();
    // The count is a number of minutes because the limit is declared in std::chrono::minutes; a
    // change of its unit must change this text too.
    throw AnalysisTimedOut("no result for " + path + " within " + std::to_string(kAnalysisTimeLimit.count()) +
                           " minutes");
  }
  return *event;
}

// The single-precision taps of one of the event's filters.
std::vector<float> eventTaps(const host::Value& event, const char* name) {
  // A name that is missing, or whose value is not a list of doubles, gives an empty vector and no
  // error. Values that were widened from float come back unchanged, which the bitwise comparison
  // in analyzeModel relies on.
  std::vector<float> taps;
  if (const auto* map = event.get<host::ValueMap>()) {
    const auto it = map->find(name);
    if (it != map->end())
      if (const auto* list = it->second.get<host::DoubleList>())
        for (double v : *list) taps.push_back(static_cast<float>(v));
  }
  return taps;
}

// What a person wants to see after a measurement, a few lines long.
std::string summaryText(const std::string& path, const AnalyzeOutcome& outcome, const AnalyzeOptions& options,
                        const std::optional<ImpulseResponseGains>& irGains) {
  std::string name;
  // The record must have been asked for: runAnalyze sets request.record whenever it will print a
  // summary.
  const nam::dspData& record = *outcome.record;
  if (record.metadata.is_object() && record.metadata.contains("name") && record.metadata["name"].is_string())
    name = " \"" + record.metadata["name"].get<std::string>() + "\"";
  char line[512];
  std::snprintf(line, sizeof line, "%s%s: %s, %g Hz%s, %zu weights, measured in %.2f s (%s)\n", path.c_str(),
                name.c_str(), record.architecture.c_str(), outcome.rate, record.sample_rate > 0 ? "" : " (none given)",
                record.weights.size(), outcome.seconds, analysisText(options.analysis).c_str());
  std::string text = line;
  // The outcome holds its taps in reversed time order; the capture has them in time order.
  const capture::Capture capture = capture::captureFromFir(outcome.firG1, outcome.firG2);
  const double frequencies[] = {100, 1000, 3000, 10000};
  const auto gains = [&](const std::vector<float>& taps) {
    std::string g;
    for (double hz : frequencies) {
      // Frequencies from half the rate upwards are left out. At 16000 Hz the list ends with 3 kHz,
      // since 10000 is above 8000.
      if (hz >= outcome.rate / 2) continue;
      char item[64];
      // The comma depends on what has been written so far, not on the position in the list. An
      // item reads like "+1.2 dB at 100 Hz", and from 1000 Hz on the frequency is divided, so 3000
      // becomes "3 kHz".
      std::snprintf(item, sizeof item, "%s%s at %g%s", g.empty() ? "" : ", ",
                    formatNumber(capture::firGainDb(taps, hz, outcome.rate), "%+.1f dB").c_str(),
                    hz >= 1000 ? hz / 1000 : hz, hz >= 1000 ? " kHz" : " Hz");
      g += item;
    }
    return g;
  };
  text += "  g1, before the hard limit (carries the drive): " + gains(capture.g1) + "\n";
  text += "  g2, after the hard limit:                      " + gains(capture.g2) + "\n";
  if (!options.irDir.empty())
    text += "  impulse responses: " + options.irDir + "/g1.wav, " + options.irDir + "/g2.wav\n";
  if (irGains)
    text += "  written at peak 1.0; gains removed (in " + options.irDir + "/gains.json): g1 " +
            formatNumber(irGains->g1Db, "%+.2f dB") + ", g2 " + formatNumber(irGains->g2Db, "%+.2f dB") + "\n";
  if (!options.plotFile.empty()) text += "  plot: " + options.plotFile + "\n";
  return text;
}

// Every output target is checked before the measurement, which may take
// long: a name of the wrong form, a folder that does not exist or cannot be
// written is refused first.
void checkOutputs(const AnalyzeOptions& options) {
  // An empty string is also how an option that was not given looks here. Without this flag, an
  // empty name for --plot would quietly mean no plot.
  if (options.emptyName) throw UsageError("--json, --ir-dir and --plot need a name");
  if (!options.plotFile.empty()) {
    // Called for its check of the name alone; the result is dropped.
    plotDevice(options.plotFile);
    checkOutputFolder(options.plotFile);
  }
  if (!options.jsonFile.empty()) checkOutputFolder(options.jsonFile);
  if (!options.irDir.empty()) {
    std::error_code ec;
    // The folder is made before the measurement, so that there is something to check. g1.wav
    // merely stands for the files that will go there.
    std::filesystem::create_directories(options.irDir, ec);
    if (ec) throw CliFailure("cannot make " + options.irDir + ": " + ec.message());
    checkOutputFolder(std::filesystem::path(options.irDir) / "g1.wav");
  }
}

// Checks the outputs, measures, fits if asked, then writes the impulse responses, the plot, the
// event and the summary. The fit comes before every output, so they all show the fitted filters.
void runAnalyze(const AnalyzeOptions& options) {
  checkOutputs(options);
  const bool summary = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  AnalyzeRequest request;
  request.model = options.modelGiven ? options.model : demoModelPath();
  // The fit flags have a say in the options the measurement runs with, so the captures below are
  // built with request.analysis and not with options.analysis.
  request.analysis = startOptions(options.fit, options.analysis);
  request.intermediates = !options.plotFile.empty();
  // The summary and the plot dereference the record, and the impulse responses need the model's
  // rate. An output added later that reads either must be added here, or it may find no record and
  // a rate left at 48000.
  request.record = summary || !options.irDir.empty() || !options.plotFile.empty();
  AnalyzeOutcome outcome = analyzeModel(request);

  // The fit replaces the event's filters; the event keeps its form.
  const capture::Capture start = capture::captureFromFir(outcome.firG1, outcome.firG2, request.analysis);
  std::optional<capture::FitReport> fitReport;
  // fitOutcome overwrites the outcome's taps, so `start` has to be built before this call. It
  // serves as the fit's starting point and, in the plot, as the capture before the fit.
  if (options.fit.fit) fitReport = fitOutcome(outcome, request.model, start, options.fit, !options.quiet);

  std::optional<ImpulseResponseGains> irGains;
  if (!options.irDir.empty()) irGains = writeImpulseResponses(options.irDir, outcome, options.irNormalize);
  if (!options.plotFile.empty()) {
    const capture::Capture capture = capture::captureFromFir(outcome.firG1, outcome.firG2, request.analysis);
    writePlot(options.plotFile, PlotInput{request.model, &*outcome.record, outcome.rate, &capture,
                                          &*outcome.intermediates, fitReport ? &start : nullptr});
  }
  // Written after the impulse responses and the plot: if one of those throws, no event goes out.
  writeEvent(eventLine(outcome), options.jsonFile);
  if (summary) {
    std::string text = summaryText(request.model, outcome, options, irGains);
    if (fitReport) text += capture::formatFitReport(*fitReport);
    std::fwrite(text.data(), 1, text.size(), stderr);
  } else if (fitReport && !fitReport->used && !options.quiet) {
    // With no summary to carry the fit's report, this note is what tells the user that the fit was
    // not used. The event has no field for it.
    std::fprintf(stderr, "ombrel: note: %s\n", fitReport->note.c_str());
  }
}

}  // namespace

AnalyzeOutcome analyzeModel(const AnalyzeRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  AnalyzeOutcome outcome;
  // The plugin is driven without analysis options, so either of these two being set leads to the
  // direct analysis below.
  const bool viaPlugin = !request.analysis.compensateDc && !request.analysis.settle;
  if (viaPlugin) {
    outcome.event = pluginEvent(request.model);
    outcome.firG1 = eventTaps(outcome.event, "g1");
    outcome.firG2 = eventTaps(outcome.event, "g2");
  }
  // Also entered with default options when a plot is wanted. The plugin's event and taps are then
  // kept, and this second run adds the intermediates, the record and the rate.
  if (!viaPlugin || request.intermediates) {
    capture::PreparedModel model = loadModelFile(request.model);
    Analysis analysis;
    AnalysisIntermediates found;
    analysis.run(model.dsp.get(), request.analysis, request.intermediates ? &found : nullptr);
    const std::vector<float> g1(analysis.firG1().begin(), analysis.firG1().end());
    const std::vector<float> g2(analysis.firG2().begin(), analysis.firG2().end());
    // Compared bit for bit, so that NaN taps are equal to themselves.
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      // Sizes are compared first, so that memcmp does not read past the shorter list. Being
      // bitwise, it also takes +0.0 and -0.0 as different.
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    if (viaPlugin && (!same(g1, outcome.firG1) || !same(g2, outcome.firG2)))
      std::fprintf(stderr, "ombrel: note: the second measurement (for the plot) differs from the event's\n");
    if (request.intermediates) outcome.intermediates = found;
    if (!viaPlugin) {
      outcome.firG1 = g1;
      outcome.firG2 = g2;
      // Built with the same five keys the plugin's event has, so that what reads the event need
      // not know which path made it. Widening float to double is exact, so no tap changes.
      outcome.event = host::ValueMap{
          {"g1", host::DoubleList(g1.begin(), g1.end())},
          {"g2", host::DoubleList(g2.begin(), g2.end())},
          {"factor", 1.0},
          {"key", request.model},
          {"type", "Capt"},
      };
    }
    outcome.record = std::move(model.record);
    outcome.rate = model.rate;
  } else if (request.record) {
    // Reads the file's record without running the model again. A sample rate that is not positive
    // counts as none given, and the default rate takes its place.
    outcome.record = withModelPath(request.model, [&] { return nam::read_model_file(request.model); });
    outcome.rate = outcome.record->sample_rate > 0 ? outcome.record->sample_rate : capture::kDefaultModelRate;
  }
  const auto finite = [](const std::vector<float>& taps) {
    return std::all_of(taps.begin(), taps.end(), [](float v) { return std::isfinite(v); });
  };
  // Covers both paths, before anything is written: JSON has no number for NaN or infinity, and one
  // such tap would spoil the plot and the WAV files as well.
  if (!finite(outcome.firG1) || !finite(outcome.firG2))
    throw CliFailure(request.model +
                     ": the capture's filters are not finite numbers (the model's output is not finite, or lies far "
                     "outside audio levels)");
  // Covers the loading of the model and, when intermediates were asked for, the second run too.
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return outcome;
}

capture::FitReport fitOutcome(AnalyzeOutcome& outcome, const std::string& modelPath, const capture::Capture& start,
                              const FitFlags& flags, bool progress) {
  // The model is loaded afresh, since analyzeModel keeps none of its own after it returns.
  capture::PreparedModel model = capture::loadModel(modelPath);
  const capture::FitResult fitted = runFit(model, start, flags, progress);
  // The fitted capture is in time order, and firFromTaps brings it back to the outcome's form.
  // Taps and event must change together: the WAV files, plot and summary are made from the taps,
  // the JSON from the event.
  outcome.firG1 = capture::firFromTaps(fitted.capture.g1);
  outcome.firG2 = capture::firFromTaps(fitted.capture.g2);
  outcome.event = withFilters(outcome.event, fitted.capture);
  return fitted.report;
}

// The newline is part of the text, so a caller can write it out as it is.
std::string eventLine(const AnalyzeOutcome& outcome) { return dumpLine(toJson(outcome.event)) + "\n"; }

std::optional<ImpulseResponseGains> writeImpulseResponses(const std::filesystem::path& dir,
                                                          const AnalyzeOutcome& outcome, bool normalize) {
  std::error_code ec;
  // A folder that exists already is no error, so it does not matter that `analyze` has made it
  // beforehand.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw CliFailure("cannot make " + dir.string() + ": " + ec.message());
  // The rate can come from the model file, so it is checked before it is rounded to the int a WAV
  // file takes; 44100.4 would become 44100.
  capture::checkAudioRate(outcome.rate, "cannot write the impulse responses");
  const capture::Capture capture = capture::captureFromFir(outcome.firG1, outcome.firG2);
  const int rate = static_cast<int>(std::lround(outcome.rate));
  if (!normalize) {
    writeMonoWav(dir / "g1.wav", capture.g1, rate);
    writeMonoWav(dir / "g2.wav", capture.g2, rate);
    // No gains were taken out, and the empty result also keeps the line about them out of the
    // summary.
    return std::nullopt;
  }
  // Each at a peak of 1.0, for readers that clip float samples beyond +-1;
  // the gain taken out, in dB, restores it. All-zero taps stay as they are.
  const auto atUnitPeak = [&](const std::vector<float>& taps, const char* name) {
    // The peak is the largest magnitude, whatever its sign. Taps 0.5 and -2.0 have a peak of 2.0,
    // are written as 0.25 and -1.0, and give a gain of about +6.02 dB.
    double peak = 0.0;
    for (float v : taps) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    std::vector<float> scaled(taps);
    if (peak > 0.0)
      for (float& v : scaled) v = static_cast<float>(v / peak);
    writeMonoWav(dir / (std::string(name) + ".wav"), scaled, rate);
    // Taps that are all zero report 0 dB, as the logarithm of zero would be minus infinity.
    return peak > 0.0 ? 20.0 * std::log10(peak) : 0.0;
  };
  ImpulseResponseGains gains;
  gains.g1Db = atUnitPeak(capture.g1, "g1");
  gains.g2Db = atUnitPeak(capture.g2, "g2");
  nlohmann::ordered_json record;
  record["g1_db"] = gains.g1Db;
  record["g2_db"] = gains.g2Db;
  // Written after both WAV files, so a failure in either leaves no new gains.json. The gains are
  // not rounded here, while the summary shows two decimals.
  writeFileAtomically(dir / "gains.json", record.dump(2) + "\n");
  return gains;
}

void addAnalyzeCommand(CLI::App& app) {
  // CLI11 keeps references to these fields and runs the callback after this function has returned.
  // The callback's copy of the shared_ptr keeps them alive until then.
  auto options = std::make_shared<AnalyzeOptions>();
  CLI::App* command =
      app.add_subcommand("analyze", "Analyse a model as a host would and write its result event as JSON");
  CLI::Option* model = command->add_option("MODEL", options->model, "model file (default: the demo model)");
  command->add_option("--json", options->jsonFile, "write the event to FILE instead of standard output")
      ->type_name("FILE");
  // Kept in a variable because --ir-normalize names it in needs(), which makes CLI11 refuse that
  // flag without --ir-dir.
  CLI::Option* irDir =
      command
          ->add_option("--ir-dir", options->irDir, "write g1.wav and g2.wav (mono 32-bit float, time order) into DIR")
          ->type_name("DIR");
  command
      ->add_option("--plot", options->plotFile,
                   "draw the filters and the measurement into FILE, a PNG or SVG picture by its ending (.png or .svg)")
      ->type_name("FILE");
  command
      ->add_flag("--ir-normalize", options->irNormalize,
                 "with --ir-dir, write each impulse response at peak 1.0 and the gains removed (dB) to gains.json")
      ->needs(irDir);
  command->add_flag("--quiet", options->quiet, "no summary on standard error (given only when it is a terminal)");
  addAnalysisOptionFlags(*command, options->analysis);
  addFitFlags(*command, options->fit);
  command->callback([options, model, command] {
    // Counts are known only once parsing is done, hence here and not where the options are
    // declared.
    options->modelGiven = model->count() > 0;
    for (const char* name : {"--json", "--ir-dir", "--plot"}) {
      const CLI::Option* output = command->get_option(name);
      // The count tells an option given with an empty name from one not given; checkOutputs turns
      // the flag into a usage error.
      if (output->count() > 0 && output->as<std::string>().empty()) options->emptyName = true;
    }
    runAnalyze(*options);
  });
}

}  // namespace ombrel::cli
