// Registers the plugin with the host stand-in, asks for the platform version
// and measures the installed demo model, the way a host adapter does.
//   consumer EXPECTED_VERSION_ANSWER
#include "Classes/ombrel_plugin_registration.h"
#include "host/main_queue.h"
#include "host/messenger.h"
#include "host/registrar.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace ombrel;

// Returns the reply, or an empty optional if none came. The callback stores into a local by
// reference, so this serves only methods that reply before invokeMethod returns.
std::optional<host::MethodReply> call(host::Messenger& messenger, const std::string& method,
                                      host::Value arguments = {}) {
  std::optional<host::MethodReply> answer;
  messenger.invokeMethod(kMethodChannelName, host::MethodCall{method, std::move(arguments)},
                         [&](host::MethodReply reply) { answer = std::move(reply); });
  return answer;
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: consumer EXPECTED_VERSION_ANSWER");
  host::Messenger messenger;
  host::Registrar registrar(messenger);
  std::shared_ptr<OmbrelPlugin> plugin = registerOmbrelPlugin(registrar);
  // The plugin's output goes to stderr, which leaves stdout to the two result lines.
  plugin->setOutput(OmbrelPlugin::fileOutput(stderr));

  const auto version = call(messenger, "getPlatformVersion");
  if (!version || *version != host::MethodReply(host::Value(argv[1]))) return fail("unexpected platform version");
  std::printf("getPlatformVersion: %s\n", argv[1]);

  // Listening starts before the model is loaded, so the result event cannot be missed. The
  // callback fills this local, which therefore has to outlive the wait below.
  std::optional<host::Value> event;
  if (messenger.listen(kEventChannelName, nullptr, [&](const host::Value& value) { event = value; })) {
    return fail("listen failed");
  }
  // An empty optional equals no reply, so a missing answer fails here just as a wrong one does.
  if (call(messenger, "init") != host::MethodReply(host::Value(true))) return fail("init failed");
  const auto loaded = call(messenger, "loadNamFile", host::ValueMap{{"filePath", DEMO_MODEL}});
  if (loaded != host::MethodReply(host::Value(true))) return fail("loadNamFile failed for " DEMO_MODEL);
  // A true reply to loadNamFile is not yet the measurement: that arrives as an event while the
  // main queue runs here, for five minutes at most.
  if (!host::mainQueue().runUntil([&] { return event.has_value(); }, std::chrono::minutes(5))) {
    return fail("no result event");
  }
  const auto* fields = event->get<host::ValueMap>();
  if (!fields) return fail("the event is not a map");
  for (const char* name : {"g1", "g2"}) {
    const auto it = fields->find(name);
    // A missing entry and one of another type both end as a null pointer, so one test covers them
    // and the length.
    const auto* taps = it == fields->end() ? nullptr : it->second.get<host::DoubleList>();
    if (!taps || taps->size() != 1024) return fail(std::string("no 1024 taps in ") + name);
  }
  const auto key = fields->find("key");
  // The event must carry the path given to loadNamFile, which ties the result to this request.
  if (key == fields->end() || key->second != host::Value(DEMO_MODEL)) return fail("wrong key");
  std::printf("result event for %s\n", DEMO_MODEL);
  return 0;
}
