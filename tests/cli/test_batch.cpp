// `ombrel batch` over a folder with good and bad models, a duplicate, a
// same-named file and a worker that dies; the second run resumes.
#include "nam/kernel_path.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::test::readFile;
using ombrel::test::runCli;

const std::string kDemo = std::string(OMBREL_SOURCE_DIR) + "/models/demo.nam";

// The summary's records by path relative to `root`.
std::map<std::string, json> summaryByPath(const fs::path& out, const fs::path& root) {
  std::map<std::string, json> records;
  const json summary = json::parse(readFile(out / "summary.json"));
  for (const json& r : summary) records[fs::relative(r["path"].get<std::string>(), root).string()] = r;
  return records;
}

bool anyTemporary(const fs::path& out) {
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.path().filename().string().find(".partial") != std::string::npos) return true;
  return false;
}

// The worker for the tests: models named dies* kill it, hangs* hang it.
const std::string kMisbehaving = OMBREL_MISBEHAVING_WORKER;

std::vector<std::string> temporaries(const fs::path& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec))
    if (e.path().filename().string().find(".partial") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

// Starts the tool in the background with its standard error to `err`.
pid_t startCli(std::vector<std::string> args, const std::string& err) {
  args.insert(args.begin(), OMBREL_CLI_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, OMBREL_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to a minute for `ready`; says whether it came.
template <typename Ready>
bool waitFor(Ready ready) {
  for (int i = 0; i < 6000; ++i, ::usleep(10000))
    if (ready()) return true;
  return ready();
}

// The wait status of a child, killing it when it has not ended within a
// minute.
int waitForExit(pid_t pid) {
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the tool did not end within a minute";
  }
  return status;
}

TEST(Batch, MeasuresWhatItCanReportsTheRestAndResumes) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path lib = dir.dir() / "lib", out = dir.dir() / "out";
  fs::create_directories(lib / "a");
  fs::create_directories(lib / "b");
  fs::create_directories(lib / "c");
  fs::copy_file(kDemo, lib / "a" / "amp.nam");
  fs::copy_file(kDemo, lib / "c" / "amp.nam");                       // the same model again
  dir.write("lib/b/amp.nam", ombrel::test::linearModelText("0.5"));  // same name, other content
  dir.write("lib/dies.nam", ombrel::test::linearModelText("0.25"));
  dir.write("lib/bad.json", "{\"version\": \"0.5.4\", \"architecture\": ");
  dir.write("lib/notes.txt", "not a model file, not searched");

  const auto run = runCli({"batch", lib.string(), "--out", out.string(), "-j", "2", "--worker", kMisbehaving});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("2 of 5 models were not measured"), std::string::npos) << run.err;
  auto records = summaryByPath(out, lib);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records["a/amp.nam"]["status"], "ok");
  EXPECT_EQ(records["a/amp.nam"]["architecture"], "ConvNet");
  EXPECT_EQ(records["a/amp.nam"]["weights"], 14);
  EXPECT_EQ(records["b/amp.nam"]["status"], "ok");
  EXPECT_NE(records["a/amp.nam"]["output"], records["b/amp.nam"]["output"]);
  EXPECT_EQ(records["c/amp.nam"]["status"], "ok");
  EXPECT_EQ(records["c/amp.nam"]["output"], records["a/amp.nam"]["output"]);
  EXPECT_NE(records["c/amp.nam"]["message"].get<std::string>().find("measured once"), std::string::npos);
  EXPECT_EQ(records["bad.json"]["status"], "failed");
  EXPECT_NE(records["bad.json"]["message"].get<std::string>().find("parse error"), std::string::npos);
  EXPECT_EQ(records["dies.nam"]["status"], "failed");
  EXPECT_EQ(records["dies.nam"]["message"], "the worker died of signal 9 (KILL)");
  EXPECT_EQ(records["a/amp.nam"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(records["a/amp.nam"]["kernel_path"], nam::kernels::activePathName());
  EXPECT_FALSE(anyTemporary(out));
  EXPECT_FALSE(fs::exists(out / records["dies.nam"]["output"].get<std::string>()));

  // The event is exactly what `ombrel analyze` writes.
  const fs::path demoOut = out / records["a/amp.nam"]["output"].get<std::string>();
  EXPECT_TRUE(readFile(demoOut / "event.json") == runCli({"analyze", (lib / "a" / "amp.nam").string()}).out);
  const std::string csv = readFile(out / "summary.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "path,sha256,output,architecture,sample_rate,weights,seconds,status,message,resumed,esr_-30db,esr_pre_-"
            "30db,esr_-18db,esr_pre_-18db,esr_-6db,esr_pre_-6db,esr_0db,esr_pre_0db,options,tool_version,kernel_"
            "path");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);

  // A folder without its completion marker is not complete.
  const fs::path lowOut = out / records["b/amp.nam"]["output"].get<std::string>();
  fs::remove(lowOut / "complete");

  // Second run: the done ones are skipped, the one that died is measured.
  const auto again = runCli({"batch", lib.string(), "--out", out.string()});
  EXPECT_EQ(again.status, 1) << again.err;
  records = summaryByPath(out, lib);
  EXPECT_EQ(records["a/amp.nam"]["resumed"], true);
  EXPECT_EQ(records["a/amp.nam"]["message"], "complete from an earlier run");
  EXPECT_EQ(records["b/amp.nam"]["resumed"], false);
  EXPECT_EQ(records["b/amp.nam"]["status"], "ok");
  EXPECT_EQ(records["dies.nam"]["status"], "ok");
  EXPECT_EQ(records["dies.nam"]["resumed"], false);
  EXPECT_EQ(records["bad.json"]["status"], "failed");

  // Other outputs asked for: measured again, with them.
  const auto withIr = runCli({"batch", (lib / "a").string(), "--out", out.string(), "--ir", "--evaluate"});
  EXPECT_EQ(withIr.status, 0) << withIr.err;
  records = summaryByPath(out, lib);
  EXPECT_EQ(records["a/amp.nam"]["resumed"], false);
  EXPECT_TRUE(fs::exists(demoOut / "g1.wav"));
  EXPECT_TRUE(fs::exists(demoOut / "evaluation.json"));
  EXPECT_TRUE(records["a/amp.nam"]["esr_percent"]["esr_pre_0db"].is_number());
  EXPECT_FALSE(anyTemporary(out));
}

TEST(Batch, ATimeoutStopsTheWorkerAndLeavesNothingComplete) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  const std::string hangs = dir.write("hangs.nam", ombrel::test::linearModelText("0.5"));
  const auto limited = runCli({"batch", hangs, "--out", out.string(), "--timeout", "0.5", "--worker", kMisbehaving});
  EXPECT_EQ(limited.status, 1);
  auto records = summaryByPath(out, dir.dir());
  EXPECT_EQ(records["hangs.nam"]["status"], "timeout");
  EXPECT_EQ(records["hangs.nam"]["message"], "no result within 0.5 s; the worker was stopped");
  EXPECT_TRUE(temporaries(out).empty());
}

// Interrupted while a worker hangs (its temporary folder exists, the other
// model is done): the batch stops the worker, writes its summary and ends
// as interrupted; a later run finds the other model complete and measures
// this one.
TEST(Batch, AnInterruptionStopsTheWorkersWritesTheSummaryAndResumes) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    const ombrel::test::TempDir dir("ombrel-batch");
    const fs::path lib = dir.dir() / "lib", out = dir.dir() / "out";
    fs::create_directories(lib);
    dir.write("lib/hangs.nam", ombrel::test::linearModelText("0.5"));
    dir.write("lib/quick.nam", ombrel::test::linearModelText("0.75"));
    // Two workers, whatever the machine: the hanging one must not hold up
    // the other.
    const pid_t pid = startCli(
        {"batch", lib.string(), "--out", out.string(), "-j", "2", "--timeout", "600", "--worker", kMisbehaving},
        dir.path("err"));
    ASSERT_GT(pid, 0);
    const bool ready = waitFor([&] {
      std::error_code ec;
      bool quickDone = false;
      for (const auto& e : fs::directory_iterator(out, ec))
        quickDone = quickDone || (e.path().filename().string().rfind("quick-", 0) == 0);
      return quickDone && !temporaries(out).empty();
    });
    ::kill(pid, signal);
    const int status = waitForExit(pid);
    ASSERT_TRUE(ready) << readFile(dir.path("err"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_TRUE(temporaries(out).empty());
    auto records = summaryByPath(out, lib);
    EXPECT_EQ(records["hangs.nam"]["status"], "interrupted");
    EXPECT_EQ(records["quick.nam"]["status"], "ok");
    EXPECT_FALSE(fs::exists(out / records["hangs.nam"]["output"].get<std::string>()));

    const auto resumed = runCli({"batch", lib.string(), "--out", out.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    records = summaryByPath(out, lib);
    EXPECT_EQ(records["quick.nam"]["resumed"], true);
    EXPECT_EQ(records["hangs.nam"]["status"], "ok");
    EXPECT_EQ(records["hangs.nam"]["resumed"], false);
  }
}

// A model file whose content changed since the last run is measured again,
// under its new content's name.
TEST(Batch, AChangedModelIsMeasuredAgain) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  const std::string model = dir.write("amp.nam", ombrel::test::linearModelText("0.5"));
  ASSERT_EQ(runCli({"batch", model, "--out", out.string()}).status, 0);
  const json first = summaryByPath(out, dir.dir())["amp.nam"];

  dir.write("amp.nam", ombrel::test::linearModelText("0.25"));
  const auto again = runCli({"batch", model, "--out", out.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  const json second = summaryByPath(out, dir.dir())["amp.nam"];
  EXPECT_EQ(second["resumed"], false);
  EXPECT_NE(second["sha256"], first["sha256"]);
  EXPECT_NE(second["output"], first["output"]);
  const std::string event = readFile(out / second["output"].get<std::string>() / "event.json");
  EXPECT_EQ(event, runCli({"analyze", model}).out);
}

TEST(Batch, RefusesAnOutputFolderItCannotWriteAndInputsItCannotRead) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const std::string file = dir.write("file", "");
  const auto run = runCli({"batch", kDemo, "--out", file + "/out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot make the output folder"), std::string::npos) << run.err;

  // A missing path and a FIFO (whose reading could wait forever) are
  // reported; the rest is measured.
  const std::string fifo = dir.path("fifo.nam");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bad = runCli({"batch", dir.path("nothing.nam"), fifo, kDemo, "--out", dir.path("out")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("nothing.nam: no such file or folder"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("fifo.nam: not a regular file"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("2 of 3 models were not measured"), std::string::npos) << bad.err;
}

}  // namespace
