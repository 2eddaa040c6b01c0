// The channel protocol as lines of JSON, without any stream: one input line
// in, exactly one answer line out, and one line for each result event when
// the main queue delivers it.
//
// Input: {"id": N, "method": NAME, "arguments": VALUE} ("arguments"
// optional) for a call on the method channel "ombrel"; {"id": N, "listen":
// true} and {"id": N, "cancel": true} for the result event channel's
// listener. Answers: {"id": N, "result": VALUE}, {"id": N, "error":
// {"code", "message", "details"}} or {"id": N, "notImplemented": true}.
// Events: {"event": {...}}. A line that is not a JSON object with an integer
// "id" is answered with "id" null and the error code "BAD_REQUEST".
#pragma once

#include "Classes/ombrel_plugin.h"
#include "host/messenger.h"
#include "host/registrar.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel::cli {

class ServeSession {
public:
  // Receives each output line, without its line end. Main thread.
  using LineWriter = std::function<void(const std::string& line)>;

  // Longer lines are refused unparsed.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
  // Deeper nesting of arrays and objects is refused unparsed.
  static constexpr int kMaxNestingDepth = 64;

  // Main thread. Registers a plugin on a messenger of the session's own;
  // its diagnostic line goes to `diagnostics`.
  ServeSession(LineWriter writeLine, OmbrelPlugin::LineOutput diagnostics);

  // Main thread. Answers one input line (without its line end; one trailing
  // carriage return is ignored) with exactly one line. Never throws for any
  // input.
  void handleLine(std::string_view line);

private:
  void answerRequest(std::string_view line);

  LineWriter write;
  host::Messenger messenger;
  host::Registrar registrar;
  std::shared_ptr<OmbrelPlugin> plugin;
};

}  // namespace ombrel::cli
