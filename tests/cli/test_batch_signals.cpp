// `ombrel batch` and the ends of its workers: a time limit, an
// interruption at each stage (a fit among them), the death of the batch
// itself, and the worker's own time limit.
#include "support/batch_run.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::test::kMisbehavingWorker;
using ombrel::test::readFile;
using ombrel::test::runCli;
using ombrel::test::summaryByPath;
using ombrel::test::temporaries;
using ombrel::test::waitFor;

// A model that hangs in the worker that measured the model before it: the
// worker is stopped at the limit, and a new one measures the model after.
TEST(BatchSignals, ATimeoutStopsTheWorkerAndLeavesNothingComplete) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path lib = dir.dir() / "lib", out = dir.dir() / "out";
  fs::create_directories(lib);
  // The largest files start first: before, hangs, after.
  dir.write("lib/before.nam", ombrel::test::linearModelText("0.125"));
  dir.write("lib/hangs.nam", ombrel::test::linearModelText("0.25"));
  dir.write("lib/after.nam", ombrel::test::linearModelText("0.5"));
  const auto limited = runCli(
      {"batch", lib.string(), "--out", out.string(), "-j", "1", "--timeout", "0.5", "--worker", kMisbehavingWorker});
  EXPECT_EQ(limited.status, 1);
  auto records = summaryByPath(out, lib);
  EXPECT_EQ(records["hangs.nam"]["status"], "timeout");
  EXPECT_EQ(records["hangs.nam"]["message"], "no result within 0.5 s; the worker was stopped");
  EXPECT_EQ(records["hangs.nam"]["architecture"], "Linear");
  EXPECT_EQ(records["hangs.nam"]["output"], "");
  EXPECT_EQ(records["before.nam"]["status"], "ok");
  EXPECT_EQ(records["after.nam"]["status"], "ok");
  EXPECT_TRUE(temporaries(out).empty());
}

// A worker that dies after measuring other models may have been damaged by
// them: the model is measured once more in a fresh worker, and only a
// death there is the model's own.
TEST(BatchSignals, AModelWhoseWarmWorkerDiesIsMeasuredAgainInAFreshOne) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path lib = dir.dir() / "lib", out = dir.dir() / "out";
  fs::create_directories(lib);
  // The largest files start first: first, warmdies, dies.
  dir.write("lib/first.nam", ombrel::test::linearModelText("0.0625"));
  dir.write("lib/warmdies.nam", ombrel::test::linearModelText("0.125"));
  dir.write("lib/dies.nam", ombrel::test::linearModelText("0.5"));
  const auto run = runCli({"batch", lib.string(), "--out", out.string(), "-j", "1", "--worker", kMisbehavingWorker});
  EXPECT_EQ(run.status, 1) << run.err;
  auto records = summaryByPath(out, lib);
  EXPECT_EQ(records["first.nam"]["status"], "ok");
  EXPECT_EQ(records["warmdies.nam"]["status"], "ok") << records["warmdies.nam"]["message"];
  EXPECT_EQ(records["dies.nam"]["status"], "failed");
  EXPECT_EQ(records["dies.nam"]["message"], "the worker died of signal 9 (KILL)");
  EXPECT_TRUE(temporaries(out).empty());
}

// The process number the hanging worker wrote into its temporary folder.
pid_t hangingWorker(const fs::path& out) {
  for (const std::string& name : temporaries(out)) {
    std::ifstream in(out / name / "pid");
    pid_t pid = 0;
    if (in >> pid) return pid;
  }
  return 0;
}

// A signal while a worker hangs (and the other model is done): the batch
// stops the worker, writes its summary and ends by that signal; a later run
// finds the other model complete and measures this one. When the batch
// itself is killed, its worker dies with it.
TEST(BatchSignals, AnInterruptionStopsTheWorkersWritesTheSummaryAndResumes) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    const ombrel::test::TempDir dir("ombrel-batch");
    const fs::path lib = dir.dir() / "lib", out = dir.dir() / "out";
    fs::create_directories(lib);
    dir.write("lib/hangs.nam", ombrel::test::linearModelText("0.5"));
    dir.write("lib/quick.nam", ombrel::test::linearModelText("0.75"));
    // Two workers, whatever the machine: the hanging one must not hold up
    // the other.
    const pid_t pid = ombrel::test::startCli(
        {"batch", lib.string(), "--out", out.string(), "-j", "2", "--timeout", "600", "--worker", kMisbehavingWorker},
        dir.path("err"));
    ASSERT_GT(pid, 0);
    pid_t worker = 0;
    const bool ready = waitFor([&] {
      std::error_code ec;
      bool quickDone = false;
      for (const auto& e : fs::directory_iterator(out, ec))
        quickDone = quickDone || (e.path().filename().string().rfind("quick-", 0) == 0);
      worker = hangingWorker(out);
      return quickDone && worker > 0;
    });
    ::kill(pid, signal);
    const int status = ombrel::test::waitForExit(pid);
    ASSERT_TRUE(ready) << readFile(dir.path("err"));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(waitFor([&] { return ombrel::test::processEnded(worker); }));
    if (signal == SIGKILL) continue;  // no summary: nothing could write it
    EXPECT_TRUE(temporaries(out).empty());
    auto records = summaryByPath(out, lib);
    EXPECT_EQ(records["hangs.nam"]["status"], "interrupted");
    EXPECT_EQ(records["hangs.nam"]["output"], "");
    EXPECT_EQ(records["quick.nam"]["status"], "ok");
    EXPECT_NE(readFile(dir.path("err")).find(std::string("interrupted by SIG") + sigabbrev_np(signal)),
              std::string::npos);

    const auto resumed = runCli({"batch", lib.string(), "--out", out.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    records = summaryByPath(out, lib);
    EXPECT_EQ(records["quick.nam"]["resumed"], true);
    EXPECT_EQ(records["hangs.nam"]["status"], "ok");
    EXPECT_EQ(records["hangs.nam"]["resumed"], false);
  }
}

// A child of `parent` whose command line names `text`, or 0.
pid_t childNaming(pid_t parent, const std::string& text) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(fields >> state >> ppid) || ppid != parent) continue;
    if (readFile(e.path() / "cmdline").find(text) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A terminal closed while a worker fits its capture (the demo model's fit
// takes seconds): the worker is stopped and nothing of its result is left.
TEST(BatchSignals, AClosedTerminalDuringAFitStopsTheWorkerAndLeavesNothing) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  fs::create_directories(dir.dir() / "lib");
  fs::copy_file(std::string(OMBREL_SOURCE_DIR) + "/models/demo.nam", dir.dir() / "lib" / "demo.nam");
  const pid_t pid = ombrel::test::startCli({"batch", dir.path("lib"), "--out", out.string(), "--fit"}, dir.path("err"));
  ASSERT_GT(pid, 0);
  pid_t worker = 0;
  const bool started = waitFor([&] {
    if (temporaries(out).empty()) return false;
    worker = childNaming(pid, "batch-worker");
    return worker > 0;
  });
  ::usleep(300000);  // into the fit, which follows the analysis's fraction of a second
  ::kill(pid, SIGHUP);
  const int status = ombrel::test::waitForExit(pid);
  ASSERT_TRUE(started) << readFile(dir.path("err"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status << readFile(dir.path("err"));
  EXPECT_TRUE(waitFor([&] { return ombrel::test::processEnded(worker); }));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"summary.csv", "summary.json"}));
  const json record = summaryByPath(out, dir.dir() / "lib").at("demo.nam");
  EXPECT_EQ(record["status"], "interrupted");
  EXPECT_FALSE(record.contains("fit"));
}

// A signal while the models are hashed (a file of 64 GiB of holes takes
// far longer than any wait here) ends the batch by that signal as well,
// with its summary.
TEST(BatchSignals, AnInterruptionWhileHashingWritesTheSummary) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    const ombrel::test::TempDir dir("ombrel-batch");
    const fs::path out = dir.dir() / "out";
    fs::create_directories(dir.dir() / "lib");
    dir.write("lib/a.nam", ombrel::test::linearModelText("0.5"));
    const std::string big = dir.write("lib/big.nam", "");
    fs::resize_file(big, std::uintmax_t{64} << 30);
    const pid_t pid = ombrel::test::startCli({"batch", dir.path("lib"), "--out", out.string()}, dir.path("err"));
    ASSERT_GT(pid, 0);
    // The output folder is made once the batch takes signals.
    const bool started = waitFor([&] { return fs::exists(out); });
    ::usleep(100000);
    ::kill(pid, signal);
    const int status = ombrel::test::waitForExit(pid);
    ASSERT_TRUE(started);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << readFile(dir.path("err"));
    const auto records = summaryByPath(out, dir.dir() / "lib");
    EXPECT_EQ(records.at("big.nam")["status"], "interrupted");
    EXPECT_EQ(records.at("a.nam")["status"], "interrupted");
  }
}

// The worker stops itself at its own limit when nothing else does: here it
// waits to write its event into a FIFO no one reads.
TEST(BatchSignals, TheWorkerKeepsItsOwnTimeLimit) {
  const ombrel::test::TempDir dir("ombrel-batch");
  fs::create_directories(dir.path("result"));
  ASSERT_EQ(::mkfifo(dir.path("result/event.json").c_str(), 0600), 0);
  const std::string model = dir.write("amp.nam", ombrel::test::linearModelText("0.5"));
  const auto run = runCli({"batch-worker", model, dir.path("result"), "--time-limit", "0.5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ombrel: no result within 0.5 s; the worker stopped itself\n"), std::string::npos) << run.err;
}

}  // namespace
