// End-to-end runs of `ombrel analyze` as a child process.
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using ombrel::test::CliRun;
using ombrel::test::readFile;
using ombrel::test::runCli;
using ombrel::test::TempDir;

// Widening a float to double is exact, so a value that survives the trip through float carries
// nothing beyond single precision: 0.5 passes, while 0.1 comes back as about 0.1000000015 and
// fails. A JSON null, which nlohmann writes for NaN, already fails the number test. An ASSERT
// leaves only this helper; the calling test goes on.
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
  // An exact count, so a field added to the event fails here even when the five checked below are
  // right.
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
  // Both runs name the same model path, which the event carries as its key, so the two outputs can
  // be compared byte for byte.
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
  // Standard error is compared whole, so a failed load must print this one line and no sending
  // factor.
  EXPECT_EQ(failed.err, "ombrel: " + missing + ": Config file doesn't exist!\n");

  const CliRun refused = runCli({"analyze", ""});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ombrel: the plugin refused to load \"\"\n");
}

// Status 1 stands for a well-formed name whose folder is missing, status 2 for a usage error. The
// model is valid in each case, so only the output option can cause the refusal.
TEST(Analyze, OutputTargetsAreCheckedBeforeTheMeasurement) {
  TempDir scratch;
  const std::string model = scratch.write("linear.nam", ombrel::test::linearModelText());
  const std::string missing = scratch.path("missing");
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--plot", missing + "/x.png"}, 1, "cannot write " + missing + "/x.png: there is no folder " + missing},
      {{"--json", missing + "/e.json"}, 1, "cannot write " + missing + "/e.json: there is no folder"},
      {{"--plot", scratch.path("x.jpg")}, 2, "must end in .png or .svg"},
      {{"--plot", scratch.path(".png")}, 2, "must end in .png or .svg"},
      {{"--json", ""}, 2, "need a name"},
      {{"--ir-dir", ""}, 2, "need a name"},
      {{"--plot", ""}, 2, "need a name"},
      {{"--unknown"}, 2, "--unknown"},  // CLI11's own usage error
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"analyze", model};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = runCli(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Refused before the measurement: the plugin never said a word.
    EXPECT_EQ(run.err.find("sending factor"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // An upper-case ending is a PNG too.
  const CliRun upper = runCli({"analyze", model, "--quiet", "--plot", scratch.path("x.PNG")});
  EXPECT_EQ(upper.status, 0) << upper.err;
  // A PNG file starts with the byte 0x89 and then the letters PNG, so skipping one byte shows that
  // the content, not just the name, is PNG.
  EXPECT_EQ(readFile(scratch.path("x.PNG")).substr(1, 3), "PNG");
  // The refused runs must not have created the missing folder on their way.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// On Linux /dev/full can be opened, but writes to it fail with ENOSPC. Short output may sit in the
// stream's buffer and meet the error only at the flush, so a command that checked no later than
// its last print could still end with 0.
TEST(Analyze, CommandsThatCannotWriteStandardOutputFail) {
  TempDir scratch;
  const std::string model = scratch.write("linear.nam", ombrel::test::linearModelText());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"analyze", model}, {"info", model}, {"info", model, "--json"}, {"evaluate", model, "--levels", "0"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const CliRun run = runCli(args, {}, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("ombrel: cannot write to standard output: No space left on device"), std::string::npos)
        << run.err;
  }
}

TEST(Analyze, ACaptureOfNonFiniteNumbersIsAFailure) {
  // A gain of 0 gives filters of NaN (the measured response is 0 / 0).
  TempDir scratch;
  const std::string model = scratch.write("silent.nam", model_documents::gain(0.0).dump());
  const std::string irs = scratch.path("irs");
  const CliRun run = runCli({"analyze", model, "--ir-dir", irs});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("ombrel: " + model + ": the capture's filters are not finite numbers"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("differs"), std::string::npos) << run.err;
  // The filters must be checked before they are written, or a failed run would leave a WAV of NaN
  // samples behind.
  EXPECT_FALSE(std::filesystem::exists(irs + "/g1.wav"));
}

TEST(Analyze, ServeHelpSummarisesTheProtocol) {
  const CliRun help = runCli({"serve", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // Fragments rather than the full text: the help can be reworded as long as the message fields,
  // method names and error code stay in it.
  for (const char* part : {"\"method\"", "\"listen\": true", "loadNamFile", "clearLoadNam", "\"result\"", "\"error\"",
                           "\"event\"", "answered false", "BAD_REQUEST"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

}  // namespace
