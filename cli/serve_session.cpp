/*
 * Answers protocol requests by turning a line of JSON into a call on the session's own messenger
 * and the outcome back into a line. A request passes checks that go from cheap to specific: size,
 * nesting, syntax, shape and id, then which kind of call it is; the first check that fails writes
 * its answer and ends the request. Method replies are gathered while the call runs and written
 * before it returns. Events take another path: the listener attached by a "listen" request writes
 * them through the same writer when they are delivered, so they can fall between answers.
 */
#include "cli/serve_session.h"

#include "Classes/ombrel_plugin_registration.h"
#include "cli/json_value.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson errorObject(const host::MethodError& error) {
  OrderedJson object = OrderedJson::object();
  object["code"] = error.code;
  object["message"] = error.message;
  object["details"] = toJson(error.details);
  return object;
}

std::string errorLine(const OrderedJson& id, const host::MethodError& error) {
  OrderedJson line = OrderedJson::object();
  line["id"] = id;
  line["error"] = errorObject(error);
  return dumpLine(line);
}

std::string badRequest(const OrderedJson& id, std::string message) {
  return errorLine(id, host::MethodError{"BAD_REQUEST", std::move(message), nullptr});
}

// Visits the reply with one overload for each alternative it can hold, so an alternative without
// an overload here fails to compile instead of going unanswered.
std::string replyLine(const OrderedJson& id, const host::MethodReply& reply) {
  struct Visitor {
    const OrderedJson& id;
    std::string operator()(const host::Value& value) const {
      OrderedJson line = OrderedJson::object();
      line["id"] = id;
      line["result"] = toJson(value);
      return dumpLine(line);
    }
    std::string operator()(const host::MethodError& error) const { return errorLine(id, error); }
    std::string operator()(const host::NotImplemented&) const {
      OrderedJson line = OrderedJson::object();
      line["id"] = id;
      line["notImplemented"] = true;
      return dumpLine(line);
    }
  };
  return std::visit(Visitor{id}, reply);
}

// The deepest nesting of arrays and objects in `text`, brackets inside
// strings not counted. Checked before parsing, so that converting the
// parsed document (which recurses) cannot exhaust the stack.
int nestingDepth(std::string_view text) {
  // For {"a":[1,"]"]} the depth goes 1, 2, and the quoted bracket is skipped, so the result is 2.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash covers just the one character after it: \" leaves the string open, while \\"
      // closes it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // Valid JSON never takes this below zero. Mismatched brackets are not noticed here; the
      // parse that follows rejects them.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

// The registrar is built on the messenger and the plugin on the registrar, so the header must go
// on declaring these members in this order.
ServeSession::ServeSession(LineWriter writeLine, OmbrelPlugin::LineOutput diagnostics)
    : write(std::move(writeLine)), registrar(messenger), plugin(registerOmbrelPlugin(registrar)) {
  plugin->setOutput(std::move(diagnostics));
}

void ServeSession::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  try {
    answerRequest(line);
  } catch (const std::exception& error) {
    // Nothing of a request should get here; if something does, the request
    // still gets its one answer and the session goes on.
    write(errorLine(nullptr, host::MethodError{"INTERNAL_ERROR", error.what(), nullptr}));
  }
}

void ServeSession::answerRequest(std::string_view line) {
  const OrderedJson noId = nullptr;
  if (line.size() > kMaxLineBytes) {
    write(badRequest(noId, "line is longer than " + std::to_string(kMaxLineBytes) + " bytes"));
    return;
  }
  if (nestingDepth(line) > kMaxNestingDepth) {
    write(badRequest(noId, "JSON nesting is deeper than " + std::to_string(kMaxNestingDepth) + " levels"));
    return;
  }
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    write(badRequest(noId, "line is not valid JSON"));
    return;
  }
  if (!request.is_object()) {
    write(badRequest(noId, "request is not a JSON object"));
    return;
  }
  const auto idField = request.find("id");
  // Unsigned numbers count as integers here, but 1.0 does not. Failures up to this point answer
  // with a null id, later ones with the caller's.
  if (idField == request.end() || !idField->is_number_integer()) {
    write(badRequest(noId, "request has no integer \"id\""));
    return;
  }
  // Unsigned ids keep their own type, because one above 2^63 - 1 would come back negative through
  // int64_t.
  const OrderedJson id = idField->is_number_unsigned() ? OrderedJson(idField->get<std::uint64_t>())
                                                       : OrderedJson(idField->get<std::int64_t>());

  const auto method = request.find("method");
  const auto listen = request.find("listen");
  const auto cancel = request.find("cancel");
  // Counts the keys present, whatever their values: a "method" beside "cancel": false makes two
  // and is refused, and "listen": false alone makes one but fails the test for true.
  const int kinds = (method != request.end()) + (listen != request.end()) + (cancel != request.end());
  const auto isTrue = [&](nlohmann::json::const_iterator field) {
    return field != request.end() && field->is_boolean() && field->get<bool>();
  };
  if (kinds != 1 || (listen != request.end() && !isTrue(listen)) || (cancel != request.end() && !isTrue(cancel))) {
    write(badRequest(id, "request needs exactly one of \"method\", \"listen\": true and \"cancel\": true"));
    return;
  }
  const auto argumentsField = request.find("arguments");
  const host::Value arguments = argumentsField == request.end() ? host::Value() : fromJson(*argumentsField);

  if (method != request.end()) {
    if (!method->is_string()) {
      write(badRequest(id, "\"method\" is not a string"));
      return;
    }
    std::vector<host::MethodReply> replies;
    messenger.invokeMethod(kMethodChannelName, host::MethodCall{method->get<std::string>(), arguments},
                           [&replies](host::MethodReply reply) { replies.push_back(std::move(reply)); });
    // However many replies were gathered, one line goes out: the first reply, or NO_REPLY if there
    // is none.
    if (replies.empty()) {
      write(errorLine(id, host::MethodError{"NO_REPLY", "the method gave no answer", nullptr}));
    } else {
      write(replyLine(id, replies.front()));
    }
    return;
  }

  std::optional<host::MethodError> error;
  if (listen != request.end()) {
    // This callback outlives the request, so it captures the session and none of the locals. Event
    // lines carry no id.
    error = messenger.listen(kEventChannelName, arguments, [this](const host::Value& event) {
      OrderedJson eventLine = OrderedJson::object();
      eventLine["event"] = toJson(event);
      write(dumpLine(eventLine));
    });
  } else {
    error = messenger.cancel(kEventChannelName, arguments);
  }
  // An empty optional means the messenger reported no error; the answer is then a result made from
  // a default value.
  write(error ? errorLine(id, *error) : replyLine(id, host::Value()));
}

}  // namespace ombrel::cli
