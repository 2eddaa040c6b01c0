// End-to-end runs of `ombrel serve` as a child process fed a script of lines.
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

using ombrel::test::TempDir;

// Feeds whole scripts of JSON request lines to the server and compares what comes back, byte for
// byte where the answer is fixed. serve() runs the child to its end and splits its standard output
// into lines, so a test can check the number, order and text of the answers together. Standard
// error is kept whole and apart, since diagnostics must not mix with the protocol. The status
// stays -1 until a run fills it in.
struct ServeRun {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

// Runs `ombrel serve` with `script` as its standard input, to its end.
ServeRun serve(const std::string& script) {
  const ombrel::test::CliRun run = ombrel::test::runCli({"serve"}, script);
  ServeRun lines{run.status, {}, run.err};
  std::istringstream out(run.out);
  // getline drops the newline and also returns a last line that has none. A stray blank line would
  // show up as an empty entry and break the comparison.
  for (std::string line; std::getline(out, line);) lines.out.push_back(line);
  return lines;
}

// The id is pasted in as JSON text, so "null" and "2" both work. The message goes through dump()
// to get its quotes and escapes: "id" inside it becomes \"id\".
std::string badRequest(const std::string& id, const std::string& message) {
  return R"({"id":)" + id + R"(,"error":{"code":"BAD_REQUEST","message":)" + nlohmann::json(message).dump() +
         R"(,"details":null}})";
}

TEST(Serve, EveryLineGetsOneAnswerAndBadLinesDoNotStopTheServer) {
  struct Case {
    std::string input;
    std::string answer;
  };
  // The argument alone is 1048576 bytes, so the rest of the request pushes the line over the
  // limit. The answer carries a null id although the line has one.
  const std::string overlong = R"({"id": 9, "method": "init", "arguments": ")" + std::string(1 << 20, 'a') + R"("})";
  // 100 nested arrays inside the request object, well over the 64 levels allowed; this id is not
  // echoed either.
  const std::string deep =
      R"({"id": 10, "method": "init", "arguments": )" + std::string(100, '[') + std::string(100, ']') + "}";
  // A blank line counts as a request and gets its error. A string or a fraction is no valid id and
  // is answered with null, while valid ids come back even with errors. They span negative numbers
  // up to 18446744073709551615, the largest unsigned 64-bit value, which must not lose digits.
  // Method names are case-sensitive, and a carriage return at the end of a line is accepted.
  const std::vector<Case> cases = {
      {"not json", badRequest("null", "line is not valid JSON")},
      {"", badRequest("null", "line is not valid JSON")},
      {"[1, 2]", badRequest("null", "request is not a JSON object")},
      {R"({"method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": "1", "method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": 1.5, "method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": 2})",
       badRequest("2", "request needs exactly one of \"method\", \"listen\": true and \"cancel\": true")},
      {R"({"id": 3, "listen": false})",
       badRequest("3", "request needs exactly one of \"method\", \"listen\": true and \"cancel\": true")},
      {R"({"id": 4, "method": "init", "cancel": true})",
       badRequest("4", "request needs exactly one of \"method\", \"listen\": true and \"cancel\": true")},
      {R"({"id": 5, "method": 7})", badRequest("5", "\"method\" is not a string")},
      {overlong, badRequest("null", "line is longer than 1048576 bytes")},
      {deep, badRequest("null", "JSON nesting is deeper than 64 levels")},
      {R"({"id": 6, "method": "Init"})", R"({"id":6,"notImplemented":true})"},
      {R"({"id": 7, "method": "loadNamFile", "arguments": [1]})",
       R"({"id":7,"error":{"code":"INVALID_ARGUMENTS","message":"Arguments are invalid or missing","details":null}})"},
      {R"({"id": 8, "method": "loadNamFile", "arguments": {"filePath": "/nonexistent/model.nam"}})",
       R"({"id":8,"error":{"code":"LOAD_FAILED","message":"Config file doesn't exist!\n","details":null}})"},
      {R"({"id": 18446744073709551615, "method": "getPlatformVersion"})",
       R"({"id":18446744073709551615,"result":"macOS )" OMBREL_DISPLAY_VERSION R"("})"},
      {"{\"id\": -3, \"cancel\": true}\r", R"({"id":-3,"result":null})"},
  };
  // All cases share one run, so a server that stopped at a bad line would lose every later answer.
  std::string script;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    script += c.input + "\n";
    expected.push_back(c.answer);
  }
  const ServeRun run = serve(script);
  EXPECT_EQ(run.status, 0);
  // Comparing the vectors checks count, order and exact text at once.
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

TEST(Serve, LoadWithListenerEndsWithOneEventLineAfterEndOfInput) {
  TempDir scratch;
  const std::string model = scratch.write("linear.nam", ombrel::test::linearModelText());
  // The input ends right after the load: the server must let the analysis
  // finish and write its event before it exits.
  const std::string script = R"({"id": 1, "listen": true})"
                             "\n"
                             R"({"id": 2, "method": "init"})"
                             "\n"
                             R"({"id": 3, "method": "loadNamFile", "arguments": {"filePath": )" +
                             nlohmann::json(model).dump() + "}}";
  // The load request has no newline after it and must be answered all the same.
  const ServeRun run = serve(script);
  EXPECT_EQ(run.status, 0);
  // Three answers and one event. It has to be an ASSERT, because the lines are indexed below.
  ASSERT_EQ(run.out.size(), 4U);
  EXPECT_EQ(run.out[0], R"({"id":1,"result":null})");
  EXPECT_EQ(run.out[1], R"({"id":2,"result":true})");
  EXPECT_EQ(run.out[2], R"({"id":3,"result":true})");

  const nlohmann::json line = nlohmann::json::parse(run.out[3]);
  ASSERT_TRUE(line.is_object());
  // Only "event" and no id, which is how a host tells an event from an answer.
  ASSERT_EQ(line.size(), 1U);
  const nlohmann::json& event = line.at("event");
  EXPECT_EQ(event.size(), 5U);
  EXPECT_EQ(event.at("g1").size(), 1024U);
  EXPECT_EQ(event.at("g2").size(), 1024U);
  EXPECT_EQ(event.at("factor"), 1.0);
  // The key is the path given in the request, so a host can match the event to its load.
  EXPECT_EQ(event.at("key"), model);
  EXPECT_EQ(event.at("type"), "Capt");
  // The diagnostic line stays off the protocol stream.
  EXPECT_EQ(run.err, "sending factor: 1.0\n");
}

// The listener is cancelled before the first load, so the five answers must be all the output.
TEST(Serve, CancelledListenerGetsNoEventLine) {
  TempDir scratch;
  const std::string model = scratch.write("linear.nam", ombrel::test::linearModelText());
  const std::string script = R"({"id": 1, "listen": true})"
                             "\n"
                             R"({"id": 2, "cancel": true})"
                             "\n"
                             R"({"id": 3, "method": "init"})"
                             "\n"
                             R"({"id": 4, "method": "loadNamFile", "arguments": {"filePath": )" +
                             nlohmann::json(model).dump() +
                             "}}\n"
                             R"({"id": 5, "method": "loadNamFile", "arguments": {"filePath": )" +
                             nlohmann::json(model).dump() + "}}\n";
  // The second load of the same path is answered with false, not with an error.
  const ServeRun run = serve(script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, (std::vector<std::string>{R"({"id":1,"result":null})", R"({"id":2,"result":null})",
                                               R"({"id":3,"result":true})", R"({"id":4,"result":true})",
                                               R"({"id":5,"result":false})"}));
  // One diagnostic line for the two loads: it is written even though nobody listens.
  EXPECT_EQ(run.err, "sending factor: 1.0\n");
}

}  // namespace
