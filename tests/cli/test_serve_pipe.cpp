// `ombrel serve` driven the way an interactive host drives it: through
// pipes, one line at a time, waiting for each answer while standard input
// stays open.
#include "support/pipe_child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ombrel::test::PipeChild;

// Only a server that hangs takes this long for one answer, even in a
// sanitizer build; the analysis of the demo model takes well under a second
// in a release build.
constexpr std::chrono::milliseconds kAnswerDeadline = 120s;

const std::string kDemoModel = OMBREL_SOURCE_DIR "/models/demo.nam";
const std::string kVersion = R"("macOS )" OMBREL_DISPLAY_VERSION R"(")";

std::string next(PipeChild& server) { return server.readLine(kAnswerDeadline).value_or("<no line in time>"); }

// Writes one request line and returns the line that answers it.
std::string call(PipeChild& server, const std::string& request) {
  EXPECT_TRUE(server.write(request + "\n"));
  return next(server);
}

TEST(ServePipe, AnswersEachLineWhileInputStaysOpen) {
  PipeChild server({OMBREL_CLI_PATH, "serve"});

  ASSERT_EQ(call(server, R"({"id": 1, "listen": true})"), R"({"id":1,"result":null})");
  ASSERT_EQ(call(server, R"({"id": 2, "method": "getPlatformVersion"})"), R"({"id":2,"result":)" + kVersion + "}");
  ASSERT_EQ(call(server, R"({"id": 3, "method": "init"})"), R"({"id":3,"result":true})");
  ASSERT_EQ(call(server, R"({"id": 4, "method": "loadNamFile", "arguments": {"filePath": )" +
                             nlohmann::json(kDemoModel).dump() + "}}"),
            R"({"id":4,"result":true})");

  // The event comes while the input is still open, with nothing more written.
  const nlohmann::json line = nlohmann::json::parse(next(server), nullptr, false);
  ASSERT_TRUE(line.is_object() && line.contains("event")) << line;
  const nlohmann::json& event = line.at("event");
  EXPECT_EQ(event.at("key"), kDemoModel);
  EXPECT_EQ(event.at("type"), "Capt");
  EXPECT_EQ(event.at("g1").size(), 1024U);
  EXPECT_EQ(event.at("g2").size(), 1024U);

  ASSERT_EQ(call(server, R"({"id": 5, "method": "clearLoadNam"})"), R"({"id":5,"result":true})");
  ASSERT_EQ(call(server, "not json"),
            R"({"id":null,"error":{"code":"BAD_REQUEST","message":"line is not valid JSON","details":null}})");

  // A line that arrives in two parts is answered once, when it is whole.
  EXPECT_TRUE(server.write(R"({"id": 6, "method": )"));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(call(server, R"("getPlatformVersion"})"), R"({"id":6,"result":)" + kVersion + "}");

  // Two lines in one write get two answers, in order.
  EXPECT_TRUE(server.write(R"({"id": 7, "method": "init"})"
                           "\n"
                           R"({"id": 8, "cancel": true})"
                           "\n"));
  ASSERT_EQ(next(server), R"({"id":7,"result":true})");
  ASSERT_EQ(next(server), R"({"id":8,"result":null})");

  server.closeInput();
  EXPECT_EQ(server.wait(kAnswerDeadline), 0);
  EXPECT_EQ(server.err(), "sending factor: 1.0\n");
}

}  // namespace
