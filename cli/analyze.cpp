#include "Classes/ombrel_plugin_registration.h"
#include "cli/commands.h"
#include "cli/json_value.h"
#include "host/main_queue.h"
#include "host/messenger.h"
#include "host/registrar.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cli {

namespace {

using namespace std::chrono_literals;

// The analysis of a large model takes seconds; far beyond that something
// is wrong, and the tool says so instead of waiting on.
constexpr std::chrono::minutes kAnalysisTimeLimit{10};

struct AnalyzeOptions {
  std::string model;
  bool modelGiven = false;
  std::string jsonFile;
};

host::MethodReply call(host::Messenger& messenger, const std::string& method, host::Value arguments = {}) {
  std::optional<host::MethodReply> answer;
  messenger.invokeMethod(kMethodChannelName, host::MethodCall{method, std::move(arguments)},
                         [&](host::MethodReply reply) { answer = std::move(reply); });
  if (!answer) {
    throw CliFailure("\"" + method + "\" got no answer");
  }
  return *answer;
}

void writeEvent(const host::Value& event, const std::string& jsonFile) {
  const std::string text = dumpLine(toJson(event)) + "\n";
  if (jsonFile.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::ofstream out(jsonFile, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) {
    throw CliFailure("cannot write " + jsonFile);
  }
}

// Runs the plugin as a host would: register, listen, "init", "loadNamFile",
// then the main queue until the result event arrives.
void runAnalyze(const AnalyzeOptions& options) {
  const std::string path = options.modelGiven ? options.model : demoModelPath();

  host::Messenger messenger;
  host::Registrar registrar(messenger);
  std::shared_ptr<OmbrelPlugin> plugin = registerOmbrelPlugin(registrar);
  // Standard output is for the event alone.
  plugin->setOutput(OmbrelPlugin::fileOutput(stderr));

  std::optional<host::Value> event;
  if (auto error = messenger.listen(kEventChannelName, nullptr, [&](const host::Value& value) {
        if (!event) event = value;
      })) {
    throw CliFailure(error->message);
  }
  if (call(messenger, "init") != host::MethodReply(host::Value(true))) {
    throw CliFailure("\"init\" was refused");
  }

  const host::MethodReply loaded = call(messenger, "loadNamFile", host::ValueMap{{"filePath", path}});
  if (const auto* error = std::get_if<host::MethodError>(&loaded)) {
    throw CliFailure(error->message);
  }
  if (loaded != host::MethodReply(host::Value(true))) {
    throw CliFailure("the plugin refused to load \"" + path + "\"");
  }

  if (!host::mainQueue().runUntil([&] { return event.has_value(); }, kAnalysisTimeLimit)) {
    std::fprintf(stderr, "ombrel: no result for %s within %d minutes\n", path.c_str(),
                 static_cast<int>(kAnalysisTimeLimit.count()));
    std::fflush(stderr);
    // Ending normally would wait for the worker without limit.
    std::_Exit(1);
  }
  writeEvent(*event, options.jsonFile);
}

}  // namespace

void addAnalyzeCommand(CLI::App& app) {
  auto options = std::make_shared<AnalyzeOptions>();
  CLI::App* command =
      app.add_subcommand("analyze", "Analyse a model as a host would and write its result event as JSON");
  CLI::Option* model = command->add_option("MODEL", options->model, "model file (default: the demo model)");
  command->add_option("--json", options->jsonFile, "write the event to FILE instead of standard output")
      ->type_name("FILE");
  command->callback([options, model] {
    options->modelGiven = model->count() > 0;
    runAnalyze(*options);
  });
}

}  // namespace ombrel::cli
