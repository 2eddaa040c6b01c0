#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-analyze-XXXXXX").string();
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

struct AnalyzeRun {
  int status = -1;
  std::string out;
  std::string err;
};

AnalyzeRun analyze(const ScratchDir& scratch, const std::string& arguments) {
  const std::string out = scratch.path("out.txt");
  const std::string err = scratch.path("err.txt");
  const std::string command =
      "timeout 300 '" OMBREL_CLI_PATH "' analyze " + arguments + " > '" + out + "' 2> '" + err + "'";
  const int raw = std::system(command.c_str());
  return AnalyzeRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
}

void expectSinglePrecisionList(const nlohmann::json& list) {
  ASSERT_EQ(list.size(), 1024U);
  for (const nlohmann::json& number : list) {
    ASSERT_TRUE(number.is_number());
    const double value = number.get<double>();
    ASSERT_EQ(static_cast<double>(static_cast<float>(value)), value);
  }
}

TEST(Analyze, WritesTheResultEventAsJson) {
  ScratchDir scratch;
  const std::string model =
      scratch.write("linear.nam", R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2,)"
                                  R"( "bias": false}, "weights": [1.0, 0.0], "sample_rate": 48000})");
  const AnalyzeRun toStdout = analyze(scratch, "'" + model + "'");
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
  const AnalyzeRun toFile = analyze(scratch, "'" + model + "' --json '" + file + "'");
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(file), toStdout.out);
}

TEST(Analyze, WithoutModelAnalysesTheDemoModel) {
  ScratchDir scratch;
  const AnalyzeRun run = analyze(scratch, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out).at("key"), OMBREL_SOURCE_DIR "/models/demo.nam");
}

TEST(Analyze, FailedOrRefusedLoadEndsWithItsMessage) {
  ScratchDir scratch;
  const std::string missing = scratch.path("missing.nam");
  const AnalyzeRun failed = analyze(scratch, "'" + missing + "'");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "ombrel: Config file doesn't exist!\n");

  const AnalyzeRun refused = analyze(scratch, "''");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ombrel: the plugin refused to load \"\"\n");
}

}  // namespace
