/*
 * Connects the plugin to the host by translating values in both directions. A method call's
 * argument value is wrapped for the plugin to read, and the plugin's answer becomes the host's
 * reply before the call returns. Result events go the other way: the plugin posts them to the main
 * queue, where the sink given to onListen turns each into a host map. One adapter object serves
 * both channels and shares ownership of the plugin.
 */
#include "Classes/ombrel_plugin_registration.h"

#include "host/event_channel.h"
#include "host/main_queue.h"
#include "host/method_channel.h"
#include "nam/kernel_path.h"

#include <optional>
#include <string>
#include <utility>

namespace ombrel {

namespace {

class ValueArguments final : public MethodArguments {
public:
  explicit ValueArguments(const host::Value& value) : arguments(value) {}

  std::optional<std::string> filePath() const override {
    const host::ValueMap* map = arguments.get<host::ValueMap>();
    if (map == nullptr) {
      return std::nullopt;
    }
    auto it = map->find("filePath");
    if (it == map->end()) {
      return std::nullopt;
    }
    // A value of another type, say a number, counts as missing; "loadNamFile" then answers
    // INVALID_ARGUMENTS unless a load is already pending.
    const std::string* path = it->second.get<std::string>();
    if (path == nullptr) {
      return std::nullopt;
    }
    return *path;
  }

private:
  // Refers to the call's own value without copying it, so this object must not outlive the call;
  // handleMethodCall creates it as a temporary that ends with its statement.
  const host::Value& arguments;
};

// Takes the answer by value so that the visitor can move the strings out of it.
host::MethodReply toReply(MethodAnswer answer) {
  struct Visitor {
    host::MethodReply operator()(bool value) const { return host::Value(value); }
    host::MethodReply operator()(std::string& value) const { return host::Value(std::move(value)); }
    host::MethodReply operator()(MethodFailure& failure) const {
      return host::MethodError{std::move(failure.code), std::move(failure.message), nullptr};
    }
    host::MethodReply operator()(MethodNotImplemented) const { return host::NotImplemented{}; }
  };
  return std::visit(Visitor{}, answer);
}

host::Value toValue(const ResultEvent& event) {
  return host::ValueMap{
      {"g1", host::DoubleList(event.g1)},
      {"g2", host::DoubleList(event.g2)},
      {"factor", event.factor},
      {"key", event.key},
      {"type", event.type},
  };
}

// The object that the host sees: the delegate of the method channel and the
// stream handler of the event channel, forwarding both to the plugin.
class PluginChannels final : public host::Plugin, public host::StreamHandler {
public:
  explicit PluginChannels(std::shared_ptr<OmbrelPlugin> ombrelPlugin) : plugin(std::move(ombrelPlugin)) {}

  void handleMethodCall(const host::MethodCall& call, const host::MethodResult& result) override {
    result(toReply(plugin->handle(call.method, ValueArguments(call.arguments))));
  }

  std::optional<host::MethodError> onListen(const host::Value&, host::EventSink sink) override {
    plugin->onListen([sink = std::move(sink)](const ResultEvent& event) { sink(toValue(event)); });
    return std::nullopt;
  }

  std::optional<host::MethodError> onCancel(const host::Value&) override {
    plugin->onCancel();
    return std::nullopt;
  }

private:
  std::shared_ptr<OmbrelPlugin> plugin;
};

}  // namespace

std::shared_ptr<OmbrelPlugin> registerOmbrelPlugin(host::Registrar& registrar) {
  // Comes first, so that a refusal by exception leaves nothing registered.
  nam::kernels::checkProcessor();  // refuses a processor that no kernel path of this build can run on
  host::MethodChannel methodChannel(kMethodChannelName, registrar.messenger());
  auto plugin = OmbrelPlugin::create([](std::function<void()> work) { host::mainQueue().post(std::move(work)); });
  auto channels = std::make_shared<PluginChannels>(plugin);
  registrar.addMethodCallDelegate(channels, methodChannel);
  host::EventChannel eventChannel(kEventChannelName, registrar.messenger());
  eventChannel.setStreamHandler(channels);
  return plugin;
}

}  // namespace ombrel
