// End-to-end runs of `ombrel analyze` as a child process.
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using ombrel::test::CliRun;
using ombrel::test::readFile;
using ombrel::test::runCli;
using ombrel::test::TempDir;

void expectSinglePrecisionList(const nlohmann::json& list) {
  ASSERT_EQ(list.size(), 1024U);
  for (const nlohmann::json& number : list) {
    ASSERT_TRUE(number.is_number());
    const double value = number.get<double>();
    ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value);
  }
}

TEST(Analyze, WritesTheResultEventAsJson) {
  TempDir scratch;
  const std::string model = scratch.write("linear.nam", ombrel::test::linearModelText());
  const CliRun toStdout = runCli({"analyze", model});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.err, "sending factor: 1.0\n");
  const nlohmann::json event = nlohmann::json::parse(toStdout.out);
  EXPECT_EQ(event.size(), 5U);
  expectSinglePrecisionList(event.at("g1"));
  expectSinglePrecisionList(event.at("g2"));
  EXPECT_EQ(event.at("factor"), 1.0);
  EXPECT_EQ(event.at("key"), model);
  EXPECT_EQ(event.at("type"), "Capt");

  const std::string file = scratch.path("event.json");
  const CliRun toFile = runCli({"analyze", model, "--json", file});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(file), toStdout.out);
}

TEST(Analyze, WithoutModelAnalysesTheDemoModel) {
  const CliRun run = runCli({"analyze"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out).at("key"), OMBREL_SOURCE_DIR "/models/demo.nam");
}

TEST(Analyze, FailedOrRefusedLoadEndsWithItsMessage) {
  TempDir scratch;
  const std::string missing = scratch.path("missing.nam");
  const CliRun failed = runCli({"analyze", missing});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "ombrel: Config file doesn't exist!\n");

  const CliRun refused = runCli({"analyze", ""});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ombrel: the plugin refused to load \"\"\n");
}

}  // namespace
