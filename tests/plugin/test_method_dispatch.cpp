/*
 * Checks what the plugin answers to each method call and what that call does to its pending load.
 * A load that is accepted records its path as pending, and until a delivered event or clearLoadNam
 * ends it, further loads answer false. Refused or failed loads leave nothing pending, so the next
 * one starts afresh. Tests that expect an event call init first, since that puts the plugin's
 * handler in the slot, and then listen.
 */
#include "analysis/ombrel_util.h"
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::test {
namespace {

const host::MethodReply kInvalidArguments =
    host::MethodError{"INVALID_ARGUMENTS", "Arguments are invalid or missing", nullptr};

host::MethodReply loadFailed(const std::string& message) { return host::MethodError{"LOAD_FAILED", message, nullptr}; }

// The message that loading `path` raises when the bridge is called directly.
std::string raisedMessage(const std::string& path) {
  try {
    OmbrelCallbackBridge().loadNamFile(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  // ADD_FAILURE does not stop the test. The empty string returned next also fails the caller's
  // comparison, which names the case.
  ADD_FAILURE() << "loading " << path << " raised nothing";
  return {};
}

using MethodDispatch = PluginTest;

TEST_F(MethodDispatch, PlatformVersionStartsWithMacOSAndIsStable) {
  RecordingHost host;
  const host::MethodReply first = host.call("getPlatformVersion");
  ASSERT_EQ(first, answer("macOS " OMBREL_DISPLAY_VERSION));
  EXPECT_EQ(host.call("getPlatformVersion"), first);
}

TEST_F(MethodDispatch, NamesInAnotherLetterCaseOrUnknownAreNotImplemented) {
  RecordingHost host;
  for (const char* name :
       {"Init", "INIT", "getplatformversion", "LoadNamFile", "clearloadnam", "init ", "", "unknownMethod"}) {
    // Names must match exactly: a different capital, a trailing space as in "init ", or an empty
    // name is enough to miss.
    EXPECT_EQ(host.call(name), host::MethodReply(host::NotImplemented{})) << '"' << name << '"';
  }
}

TEST_F(MethodDispatch, InitTwiceAnswersTrueAndRegistersTheHandlerOnce) {
  RecordingHost host;
  EXPECT_EQ(host.call("init"), answer(true));
  ASSERT_TRUE(CppBridgeFileNameDataCallback.load());

  // Had the second "init" registered again, the plugin's handler would be
  // back in the slot in place of this one.
  bool sentinelCalled = false;
  OmbrelCallbackBridge::registerFileNameCallbackWithBlock([&](float*, float*, float*) { sentinelCalled = true; });
  EXPECT_EQ(host.call("init"), answer(true));
  std::array<float, 1024> g{};
  float factor = 1.0F;
  midiCallbackC(g.data(), g.data(), &factor);
  EXPECT_TRUE(sentinelCalled);
}

// Clearing is not an error when there is nothing to clear, so a host may call it without tracking
// whether a load is pending.
TEST_F(MethodDispatch, ClearLoadNamWhileIdleAnswersTrue) {
  RecordingHost host;
  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  EXPECT_EQ(host.plugin->pendingLoad(), "");
}

// One row of the table below; name appears in the failure message to tell which shape of argument
// broke.
struct BadArguments {
  const char* name;
  host::Value arguments;
};

TEST_F(MethodDispatch, BadLoadArgumentsAreInvalidAndChangeNothing) {
  // The rows cover three ways to be wrong: arguments that are not a map, a map that lacks
  // filePath, and a filePath that is not a string. Numbers are refused, not turned into text.
  const std::vector<BadArguments> cases = {
      {"none", host::Value()},
      {"a string", "/models/a.nam"},
      {"a list", host::ValueList{"/models/a.nam"}},
      {"a list of doubles", host::DoubleList{1.0}},
      {"a map without filePath", host::ValueMap{{"path", "/models/a.nam"}}},
      {"filePath an integer", host::ValueMap{{"filePath", 7}}},
      {"filePath a double", host::ValueMap{{"filePath", 7.5}}},
      {"filePath null", host::ValueMap{{"filePath", nullptr}}},
      {"filePath a list", host::ValueMap{{"filePath", host::ValueList{"/models/a.nam"}}}},
  };
  RecordingHost host;
  for (const BadArguments& bad : cases) {
    EXPECT_EQ(host.call("loadNamFile", bad.arguments), kInvalidArguments) << bad.name;
    EXPECT_EQ(host.plugin->pendingLoad(), "") << bad.name;
  }
}

TEST_F(MethodDispatch, EmptyPathAnswersFalseAndLeavesNothingPending) {
  RecordingHost host;
  // An empty string is a well-formed argument, so the answer is false and not INVALID_ARGUMENTS.
  EXPECT_EQ(host.load(""), answer(false));
  EXPECT_EQ(host.plugin->pendingLoad(), "");
  // Not pending: the next load examines its arguments.
  EXPECT_EQ(host.call("loadNamFile"), kInvalidArguments);
}

TEST_F(MethodDispatch, LoadWhilePendingAnswersFalseWithoutLookingAtItsArguments) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  EXPECT_EQ(host.load(path), answer(true));
  EXPECT_EQ(host.plugin->pendingLoad(), path);

  // The pending check comes before any look at the arguments. That is why missing arguments, a
  // list and a file that does not exist all answer false here, where an idle plugin would answer
  // with an error. The path already pending is left untouched.
  EXPECT_EQ(host.load(path), answer(false));
  EXPECT_EQ(host.call("loadNamFile"), answer(false));
  EXPECT_EQ(host.call("loadNamFile", host::ValueList{1, 2}), answer(false));
  EXPECT_EQ(host.load(models.path("missing.nam")), answer(false));
  EXPECT_EQ(host.plugin->pendingLoad(), path);

  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  EXPECT_EQ(host.load(path), answer(true));
}

TEST_F(MethodDispatch, LoadBeforeInitSendsNothingAndStaysPendingUntilCleared) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  host.listen();
  EXPECT_EQ(host.load(path), answer(true));
  // The analysis runs to its end, but with no init there is no plugin handler in the slot to take
  // the result. Nothing is printed or sent, and nothing ends the pending load, so only
  // clearLoadNam makes room for the next one.
  finishAnalysis();
  EXPECT_FALSE(OmbrelUtility::startThread.load());
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.lines.snapshot().empty());
  EXPECT_EQ(host.load(path), answer(false));

  EXPECT_EQ(host.call("clearLoadNam"), answer(true));
  EXPECT_EQ(host.load(path), answer(true));
}

TEST_F(MethodDispatch, WorkerThatCannotStartAnswersLoadFailedAndTheNextLoadIsMeasured) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  host.listen();
  // Makes the controller fail at the thread start, after the model file itself has proved
  // loadable. The refusal is lifted before the second load, which needs a real worker.
  defaultLoadController().refuseWorkerStartForTesting(true);
  EXPECT_EQ(host.load(path), loadFailed("The analysis thread could not be started"));
  defaultLoadController().refuseWorkerStartForTesting(false);
  EXPECT_EQ(host.plugin->pendingLoad(), "");
  // A failed start must leave neither a model nor a raised startThread behind, or the next load
  // would begin from the state of one that never ran.
  EXPECT_EQ(OmbrelUtility::namModel, nullptr);
  EXPECT_FALSE(OmbrelUtility::startThread.load());

  EXPECT_EQ(host.load(path), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  EXPECT_EQ(host.events.size(), 1U);
}

TEST_F(MethodDispatch, FailedLoadAnswersLoadFailedWithTheRaisedMessage) {
  ModelDir models;
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // what the loader raises
  };
  // The files fail at different stages: parsing, version, architecture, weights. The malformed
  // text is 12 characters long, so the parser meets the end of input at column 13.
  const std::vector<Case> cases = {
      {"malformed JSON", models.write("malformed.nam", "{\"version\": "),
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"unsupported version",
       models.write("old.nam", R"({"version": "0.4.0", "architecture": "Linear",)"
                               R"( "config": {"receptive_field": 2, "bias": false},)"
                               R"( "weights": [1.0, 0.0]})"),
       "Model config is an unsupported version 0.4.0. Try either converting the model to a more recent version, "
       "or update your version of the NAM plugin."},
      {"unknown architecture",
       models.write("unknown.nam", R"({"version": "0.5.4", "architecture": "Quantum",)"
                                   R"( "config": {}, "weights": []})"),
       "Unrecognized architecture"},
      {"weights missing",
       models.write("noweights.nam", R"({"version": "0.5.4", "architecture": "Linear",)"
                                     R"( "config": {"receptive_field": 2, "bias": false}})"),
       "Corrupted model file is missing weights."},
  };
  RecordingHost host;
  ASSERT_EQ(host.call("init"), answer(true));
  for (const Case& bad : cases) {
    // Each file is loaded twice, first straight through the bridge and then through the host.
    // Equal texts show that the plugin passes the exception's message on unchanged.
    EXPECT_EQ(raisedMessage(bad.path), bad.message) << bad.name;
    EXPECT_EQ(host.load(bad.path), loadFailed(bad.message)) << bad.name;
    EXPECT_EQ(host.plugin->pendingLoad(), "") << bad.name;
  }
  // The line break at the end belongs to the raised message and reaches the host with it.
  EXPECT_EQ(host.load(models.path("missing.nam")), loadFailed("Config file doesn't exist!\n"));
  EXPECT_EQ(host.plugin->pendingLoad(), "");

  // After five failures in a row the same plugin must still accept, measure and deliver a good
  // model.
  host.listen();
  const std::string good = models.linearModel();
  EXPECT_EQ(host.load(good), answer(true));
  ASSERT_TRUE(runUntilEvents(host, 1));
  EXPECT_EQ(host.events.size(), 1U);
}

TEST_F(MethodDispatch, PathThatCannotBeConvertedFailsWithLocaleNotSupported) {
  ModelDir models;
  models.linearModel();
  RecordingHost host;
  // Bytes that are not UTF-8 (here an encoded surrogate half) stand for no
  // character: the path is refused, not mapped to some other file.
  EXPECT_EQ(host.load(models.path("linear\xED\xA0\x80.nam")), loadFailed("locale not supported"));
  // 0xFF occurs nowhere in UTF-8, while ED A0 80 above has the form of a three-byte sequence but
  // encodes the surrogate U+D800. Both kinds must be refused.
  EXPECT_EQ(host.load(models.path("linear\xFF.nam")), loadFailed("locale not supported"));
  EXPECT_EQ(host.plugin->pendingLoad(), "");
}

TEST_F(MethodDispatch, PathWithAnEmbeddedNulIsNotCutShort) {
  ModelDir models;
  const std::string path = models.linearModel();
  RecordingHost host;
  // The part before the NUL names a valid model, so a path cut there would load and answer true.
  // The NUL is added as a std::string of length one because a literal would end at it.
  EXPECT_EQ(host.load(path + std::string(1, '\0') + "ignored"), loadFailed("Config file doesn't exist!\n"));
  EXPECT_EQ(host.plugin->pendingLoad(), "");
}

TEST_F(MethodDispatch, CallsOnOtherChannelsReachNoPlugin) {
  RecordingHost host;
  std::vector<host::MethodReply> replies;
  host.messenger.invokeMethod("Ombrel", host::MethodCall{"init", {}},
                              [&](host::MethodReply reply) { replies.push_back(std::move(reply)); });
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies.front(), host::MethodReply(host::NotImplemented{}));
  // An empty slot shows that init did not run in the plugin, whatever the reply said.
  EXPECT_FALSE(CppBridgeFileNameDataCallback.load());
}

}  // namespace
}  // namespace ombrel::test
