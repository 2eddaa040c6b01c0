#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// A scratch directory for one test, removed afterwards.
class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-serve-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

private:
  std::filesystem::path dir;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ServeRun {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

// Runs `ombrel serve` with `script` as its standard input, to its end.
ServeRun serve(const ScratchDir& scratch, const std::string& script) {
  const std::string in = scratch.write("script.jsonl", script);
  const std::string out = scratch.path("out.jsonl");
  const std::string err = scratch.path("err.txt");
  // `timeout` turns a hang into a failure instead of a stuck test run.
  const std::string command = "timeout 300 '" OMBREL_CLI_PATH "' serve < '" + in + "' > '" + out + "' 2> '" + err + "'";
  const int raw = std::system(command.c_str());
  ServeRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = splitLines(readFile(out));
  run.err = readFile(err);
  return run;
}

std::string linearModel(const ScratchDir& scratch) {
  return scratch.write("linear.nam",
                       R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2, "bias": false},)"
                       R"( "weights": [1.0, 0.0], "sample_rate": 48000})");
}

std::string badRequest(const std::string& id, const std::string& message) {
  return R"({"id":)" + id + R"(,"error":{"code":"BAD_REQUEST","message":)" + nlohmann::json(message).dump() +
         R"(,"details":null}})";
}

TEST(Serve, EveryLineGetsOneAnswerAndBadLinesDoNotStopTheServer) {
  struct Case {
    std::string input;
    std::string answer;
  };
  const std::string overlong = R"({"id": 9, "method": "init", "arguments": ")" + std::string(1 << 20, 'a') + R"("})";
  const std::string deep = R"({"id": 10, "method": "init", "arguments": )" + std::string(100, '[') +
                           std::string(100, ']') + "}";
  const std::vector<Case> cases = {
      {"not json", badRequest("null", "line is not valid JSON")},
      {"", badRequest("null", "line is not valid JSON")},
      {"[1, 2]", badRequest("null", "request is not a JSON object")},
      {R"({"method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": "1", "method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": 1.5, "method": "init"})", badRequest("null", "request has no integer \"id\"")},
      {R"({"id": 2})", badRequest("2", "request needs exactly one of \"method\", \"listen\": true and \"cancel\": true")},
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
  ScratchDir scratch;
  std::string script;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    script += c.input + "\n";
    expected.push_back(c.answer);
  }
  const ServeRun run = serve(scratch, script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

TEST(Serve, LoadWithListenerEndsWithOneEventLineAfterEndOfInput) {
  ScratchDir scratch;
  const std::string model = linearModel(scratch);
  // The input ends right after the load: the server must let the analysis
  // finish and write its event before it exits.
  const std::string script = R"({"id": 1, "listen": true})"
                             "\n"
                             R"({"id": 2, "method": "init"})"
                             "\n"
                             R"({"id": 3, "method": "loadNamFile", "arguments": {"filePath": )" +
                             nlohmann::json(model).dump() + "}}";
  const ServeRun run = serve(scratch, script);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.out.size(), 4U);
  EXPECT_EQ(run.out[0], R"({"id":1,"result":null})");
  EXPECT_EQ(run.out[1], R"({"id":2,"result":true})");
  EXPECT_EQ(run.out[2], R"({"id":3,"result":true})");

  const nlohmann::json line = nlohmann::json::parse(run.out[3]);
  ASSERT_TRUE(line.is_object());
  ASSERT_EQ(line.size(), 1U);
  const nlohmann::json& event = line.at("event");
  EXPECT_EQ(event.size(), 5U);
  EXPECT_EQ(event.at("g1").size(), 1024U);
  EXPECT_EQ(event.at("g2").size(), 1024U);
  EXPECT_EQ(event.at("factor"), 1.0);
  EXPECT_EQ(event.at("key"), model);
  EXPECT_EQ(event.at("type"), "Capt");
  // The diagnostic line stays off the protocol stream.
  EXPECT_EQ(run.err, "sending factor: 1.0\n");
}

TEST(Serve, CancelledListenerGetsNoEventLine) {
  ScratchDir scratch;
  const std::string model = linearModel(scratch);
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
  const ServeRun run = serve(scratch, script);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, (std::vector<std::string>{R"({"id":1,"result":null})", R"({"id":2,"result":null})",
                                               R"({"id":3,"result":true})", R"({"id":4,"result":true})",
                                               R"({"id":5,"result":false})"}));
  EXPECT_EQ(run.err, "sending factor: 1.0\n");
}

}  // namespace
