// `ombrel batch` over a folder with good and bad models, a duplicate, a
// same-named file and a worker that dies; reruns and resumes; what the
// search finds and passes over; outputs that cannot be made; the names,
// the progress line and the help.
#include "cli/sound_file.h"
#include "nam/kernel_path.h"
#include "support/batch_run.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pty.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

using ombrel::test::kDemo;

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

  const auto run = runCli({"batch", lib.string(), "--out", out.string(), "-j", "2", "--worker", kMisbehavingWorker});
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
  EXPECT_EQ(records["dies.nam"]["architecture"], "Linear");  // from the file, as the worker could not say
  EXPECT_EQ(records["dies.nam"]["output"], "");              // it has no folder
  EXPECT_EQ(records["bad.json"]["output"], "");
  EXPECT_EQ(records["a/amp.nam"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(records["a/amp.nam"]["kernel_path"], nam::kernels::activePathName());
  EXPECT_TRUE(temporaries(out).empty());

  // The event is exactly what `ombrel analyze` writes.
  const fs::path demoOut = out / records["a/amp.nam"]["output"].get<std::string>();
  EXPECT_TRUE(readFile(demoOut / "event.json") == runCli({"analyze", (lib / "a" / "amp.nam").string()}).out);
  const std::string csv = readFile(out / "summary.csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "path,sha256,output,architecture,sample_rate,weights,seconds,status,message,resumed,esr_-30db_percent,"
            "esr_pre_-30db_percent,esr_-18db_percent,esr_pre_-18db_percent,esr_-6db_percent,esr_pre_-6db_percent,"
            "esr_0db_percent,esr_pre_0db_percent,options,tool_version,kernel_path,metadata,esr_-30db_fit_percent,"
            "esr_pre_-30db_fit_percent,esr_-18db_fit_percent,esr_pre_-18db_fit_percent,esr_-6db_fit_percent,"
            "esr_pre_-6db_fit_percent,esr_0db_fit_percent,esr_pre_0db_fit_percent,fit_used,fit_stop,fit_iterations,"
            "fit_evaluations,fit_seconds,ir_gain_g1_db,ir_gain_g2_db");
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
  EXPECT_TRUE(temporaries(out).empty());
}

// One worker measures every model here, one after another (each analysis
// on one thread, the tones kept from model to model): each event is
// exactly what `ombrel analyze` writes in a process of its own, with the
// default analysis and with --refine.
TEST(Batch, AWorkerMeasuresModelAfterModelAsProcessesOfTheirOwnDo) {
  namespace md = model_documents;
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path lib = dir.dir() / "lib";
  fs::create_directories(lib);
  fs::copy_file(kDemo, lib / "demo.nam");
  dir.write("lib/lstm.nam",
            md::model("LSTM", md::lstm_config(1, 1, 8), md::uniform_weights(md::lstm_weight_count(1, 1, 8), 0.2f, 3),
                      {.sample_rate = 48000})
                .dump());
  dir.write("lib/gain.nam", ombrel::test::linearModelText("0.5"));
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--refine"}}) {
    SCOPED_TRACE(options.empty() ? "default" : options[0]);
    const fs::path out = dir.dir() / ("out" + std::to_string(options.size()));
    std::vector<std::string> args = {"batch", lib.string(), "--out", out.string(), "-j", "1"};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = runCli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = summaryByPath(out, lib);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [name, record] : records) {
      std::vector<std::string> analyze = {"analyze", (lib / name).string()};
      analyze.insert(analyze.end(), options.begin(), options.end());
      const auto alone = runCli(analyze);
      ASSERT_EQ(alone.status, 0) << alone.err;
      EXPECT_TRUE(readFile(out / record["output"].get<std::string>() / "event.json") == alone.out) << name;
    }
  }
}

// The serving worker answers each request with one line, a model that
// cannot be measured or a request it cannot read with an error, and goes
// on to the next.
TEST(Batch, TheServingWorkerAnswersEveryRequestAndGoesOn) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const std::string bad = dir.write("bad.json", "{\"version\": \"0.5.4\", \"architecture\": ");
  const std::string good = dir.write("amp.nam", ombrel::test::linearModelText("0.5"));
  fs::create_directories(dir.path("a"));
  fs::create_directories(dir.path("b"));
  const std::string requests = "not a request\n" + json::array({bad, dir.path("a")}).dump() + "\n" +
                               json::array({good, dir.path("b"), "--ir"}).dump() + "\n" +
                               json::array({good, dir.path("b"), "--no-such-flag"}).dump() + "\n";
  const auto run = runCli({"batch-worker", "--serve"}, requests);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<json> answers;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), 4u) << run.out;
  EXPECT_EQ(answers[0], json({{"error", "the worker could not read its request"}}));
  EXPECT_NE(answers[1].value("error", "").find("parse error"), std::string::npos) << answers[1];
  EXPECT_FALSE(answers[2].contains("error")) << answers[2];
  EXPECT_EQ(answers[2]["architecture"], "Linear");
  EXPECT_EQ(answers[2]["written"], json({"event", "ir"}));
  EXPECT_TRUE(fs::exists(dir.path("b/event.json")) && fs::exists(dir.path("b/g1.wav")));
  EXPECT_NE(answers[3].value("error", "").find("--no-such-flag"), std::string::npos) << answers[3];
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

  // Fit material that is not sound is refused before anything is made,
  // with evaluate's message.
  const std::string text = dir.write("notes.wav", "not a sound file");
  const auto material = runCli({"batch", kDemo, "--out", dir.path("out"), "--fit", "--fit-material", text});
  EXPECT_EQ(material.status, 1);
  EXPECT_EQ(material.err, "ombrel: cannot read " + text + ": Format not recognised.\n");
  EXPECT_FALSE(fs::exists(dir.path("out")));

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

// Each rerun into the same folder, after what happened to the folder since
// the run before: what it asks for is there afterwards, nothing an earlier
// run made is lost, and it measures again exactly when the result it finds
// is not complete, not intact or holds less than it asks for.
TEST(Batch, RerunsKeepEveryOutputAndResumeOnlyWhatIsIntact) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  const std::string model = dir.write("amp.nam", ombrel::test::linearModelText("0.5"));
  const auto folder = [&] { return out / summaryByPath(out, dir.dir())["amp.nam"]["output"].get<std::string>(); };
  const std::vector<std::string> everything = {"event.json", "g1.wav", "g2.wav", "plot.png", "evaluation.json"};
  struct Rerun {
    const char* what;
    std::function<void(const fs::path&)> change;  // done to the model's folder before the run
    std::vector<std::string> flags;
    bool resumed;
    std::vector<std::string> files;  // there afterwards
  };
  const std::vector<Rerun> reruns = {
      {"the first run, with every output", nullptr, {"--ir", "--plot", "--evaluate"}, false, everything},
      {"fewer outputs asked for", nullptr, {}, true, everything},
      {"a deleted plot", [](const fs::path& f) { fs::remove(f / "plot.png"); }, {}, false, everything},
      {"an impulse response cut to nothing",
       [](const fs::path& f) { fs::resize_file(f / "g1.wav", 0); },
       {"--ir"},
       false,
       everything},
      {"one changed byte in the event",
       [](const fs::path& f) {
         std::string event = readFile(f / "event.json");
         event[event.size() / 2] = event[event.size() / 2] == '1' ? '2' : '1';
         std::ofstream(f / "event.json", std::ios::binary) << event;
       },
       {},
       false,
       everything},
      {"no marker",
       [](const fs::path& f) { fs::remove(f / "complete"); },
       {"--plot"},
       false,
       {"event.json", "plot.png"}},
      {"an intact result again", nullptr, {"--plot"}, true, {"event.json", "plot.png"}},
  };
  std::string firstEvent;
  for (const Rerun& rerun : reruns) {
    SCOPED_TRACE(rerun.what);
    if (rerun.change) rerun.change(folder());
    std::vector<std::string> args = {"batch", model, "--out", out.string()};
    args.insert(args.end(), rerun.flags.begin(), rerun.flags.end());
    const auto run = runCli(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const json record = summaryByPath(out, dir.dir())["amp.nam"];
    EXPECT_EQ(record["resumed"], rerun.resumed);
    EXPECT_EQ(record["status"], "ok");
    for (const std::string& file : rerun.files) {
      EXPECT_TRUE(fs::exists(folder() / file)) << file;
      EXPECT_GT(fs::file_size(folder() / file), 0u) << file;
    }
    if (firstEvent.empty()) firstEvent = readFile(folder() / "event.json");
    EXPECT_EQ(readFile(folder() / "event.json"), firstEvent);
    const bool evaluated = std::find(rerun.files.begin(), rerun.files.end(), "evaluation.json") != rerun.files.end();
    EXPECT_EQ(record.contains("esr_percent") && record["esr_percent"]["esr_pre_0db"].is_number(), evaluated);
  }

  // Other analysis options: a folder of their own, and the default result
  // stays as it was.
  const fs::path defaultFolder = folder();
  const auto refined = runCli({"batch", model, "--out", out.string(), "--refine"});
  EXPECT_EQ(refined.status, 0) << refined.err;
  EXPECT_NE(folder(), defaultFolder);
  EXPECT_EQ(readFile(folder() / "event.json"), runCli({"analyze", model, "--refine"}).out);
  EXPECT_EQ(readFile(defaultFolder / "event.json"), firstEvent);
  EXPECT_TRUE(runCli({"batch", model, "--out", out.string(), "--plot"}).status == 0);
  EXPECT_EQ(summaryByPath(out, dir.dir())["amp.nam"]["resumed"], true);
}

// A gain of 10 then a hard limit at +-1: a model the capture's structure
// holds exactly, fitted from the default analysis so that the fit has
// something to gain.
std::string hardLimitModelText() {
  namespace md = model_documents;
  return md::model("ConvNet", md::convnet_config(1, {1}, false, "Hardtanh"),
                   md::Document::array({0.0, 10.0, 0.0, 1.0, 0.0}), {nullptr, 48000})
      .dump();
}

// A tenth of a second of white noise, the shortest recording the fit
// takes, which excites every band in each part of it alike (the fit holds
// out the recording's last quarter).
std::string writeRecording(const ombrel::test::TempDir& dir, const std::string& name, float peak) {
  std::vector<float> samples(4800);
  std::uint32_t seed = 1;
  for (float& v : samples) {
    seed = seed * 1664525u + 1013904223u;
    v = peak * (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f);
  }
  ombrel::cli::writeMonoWav(dir.path(name), samples, 48000);
  return dir.path(name);
}

// --fit in each worker: the records hold the figures before and after, and
// the fit's outcome; the filters are those `analyze --fit` gives. Results
// with and without the fit, with other fit material and with normalised
// impulse responses are each their own, and resume only their own. (The
// other material is silent: it fails the model without a fit, which is
// what takes the time here.)
TEST(Batch, FitsAndNormalisesAndKeepsEachOptionSetApart) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  const std::string model = dir.write("limit.nam", hardLimitModelText());
  const std::string material = writeRecording(dir, "di.wav", 0.5f);
  const std::vector<std::string> fit = {"--fit", "--fit-start", "default", "--fit-material", material};
  const auto batch = [&](std::vector<std::string> flags, int status = 0) {
    flags.insert(flags.begin(), {"batch", model, "--out", out.string()});
    const auto run = runCli(flags);
    EXPECT_EQ(run.status, status) << run.err;
    return std::pair{summaryByPath(out, dir.dir())["limit.nam"], run.err};
  };
  const auto [fitted, fittedErr] = batch(fit);
  ASSERT_EQ(fitted["status"], "ok") << fitted;
  const fs::path fitFolder = out / fitted["output"].get<std::string>();
  std::vector<std::string> analyze = {"analyze", model};
  analyze.insert(analyze.end(), fit.begin(), fit.end());
  EXPECT_EQ(readFile(fitFolder / "event.json"), runCli(analyze).out);
  EXPECT_EQ(fitted["options"].get<std::string>().rfind("fit-material-", 0), 0u) << fitted["options"];
  EXPECT_TRUE(fitted["fit"]["used"].get<bool>()) << fitted["fit"];
  EXPECT_GT(fitted["fit"]["iterations"].get<int>(), 0);
  EXPECT_GT(fitted["fit"]["seconds"].get<double>(), 0.0);
  EXPECT_FALSE(fitted["fit"]["stop"].get<std::string>().empty());
  // On the built-in material, which the fit never saw: far better at the
  // loud levels, where the default analysis misses the limit.
  ASSERT_EQ(fitted["esr_percent_fit"].size(), 8u);
  for (const double level : {-6.0, 0.0}) {
    const std::string field = level == 0 ? "esr_pre_0db" : "esr_pre_-6db";
    EXPECT_LT(fitted["esr_percent_fit"][field].get<double>(), 0.5 * fitted["esr_percent"][field].get<double>())
        << field;
  }
  EXPECT_EQ(json::parse(readFile(fitFolder / "result.json"))["fit"], fitted["fit"]);
  EXPECT_EQ(json::parse(readFile(fitFolder / "evaluation.json"))["fit"], fitted["fit"]);
  EXPECT_NE(fittedErr.find("before -> after the fit"), std::string::npos) << fittedErr;
  EXPECT_NE(fittedErr.find(model + ": -30 dB "), std::string::npos) << fittedErr;
  const std::string csv = readFile(out / "summary.csv");
  EXPECT_NE(csv.find(",true," + fitted["fit"]["stop"].get<std::string>() + ","), std::string::npos) << csv;

  struct Rerun {
    const char* what;
    std::vector<std::string> flags;
    bool resumed;
    bool ok = true;
  };
  const std::string silent = writeRecording(dir, "silent.wav", 0.0f);
  const std::vector<std::string> otherMaterial = {"--fit", "--fit-start", "default", "--fit-material", silent};
  const std::vector<Rerun> reruns = {
      {"the same fit", fit, true},        {"no fit", {}, false},
      {"no fit again", {}, true},         {"other fit material", otherMaterial, false, false},
      {"the first fit again", fit, true},
  };
  std::set<std::string> folders, options;
  for (const Rerun& rerun : reruns) {
    SCOPED_TRACE(rerun.what);
    const json record = batch(rerun.flags, rerun.ok ? 0 : 1).first;
    EXPECT_EQ(record["resumed"], rerun.resumed);
    options.insert(record["options"].get<std::string>());
    if (!rerun.ok) {
      EXPECT_EQ(record["message"], silent + " is silent; it cannot be brought to a peak level");
      continue;
    }
    EXPECT_EQ(record.contains("esr_percent_fit"), !rerun.flags.empty());
    folders.insert(record["output"].get<std::string>());
    if (rerun.flags.empty()) {
      EXPECT_EQ(readFile(out / record["output"].get<std::string>() / "event.json"), runCli({"analyze", model}).out);
      EXPECT_FALSE(record.contains("fit"));
    } else if (rerun.flags == fit) {
      EXPECT_EQ(record["fit"], fitted["fit"]);
      EXPECT_EQ(record["esr_percent_fit"], fitted["esr_percent_fit"]);
    }
  }
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_EQ(options.size(), 3u);

  // Normalised impulse responses: peak 1.0 each, and the gains removed are
  // those of the event's own taps.
  const json normalized = batch({"--ir-normalize"}).first;
  EXPECT_EQ(normalized["resumed"], false);
  EXPECT_EQ(normalized["options"], "ir-normalize");
  const fs::path irFolder = out / normalized["output"].get<std::string>();
  const json event = json::parse(readFile(irFolder / "event.json"));
  const json gains = json::parse(readFile(irFolder / "gains.json"));
  for (const char* name : {"g1", "g2"}) {
    double peak = 0.0;
    for (const json& tap : event[name]) peak = std::max(peak, std::fabs(tap.get<double>()));
    EXPECT_NEAR(normalized["ir_gains_db"][name].get<double>(), 20 * std::log10(peak), 1e-4) << name;
    EXPECT_EQ(normalized["ir_gains_db"][name], gains[std::string(name) + "_db"]) << name;
    ombrel::cli::SoundReader wav((irFolder / (std::string(name) + ".wav")).string());
    std::vector<float> taps(2048);
    taps.resize(wav.read(taps.data(), taps.size()));
    float wavPeak = 0.0f;
    for (const float v : taps) wavPeak = std::max(wavPeak, std::fabs(v));
    EXPECT_EQ(wavPeak, 1.0f) << name;
  }
  EXPECT_EQ(batch({"--ir-normalize"}).first["resumed"], true);
  EXPECT_EQ(batch({"--ir"}).first["resumed"], false);  // the plain impulse responses are other files
  EXPECT_TRUE(temporaries(out).empty());
}

// Links to folders are followed, each folder searched once; whatever the
// search passes over is listed with its reason and is no failure; the
// tool's own output folders inside the input are recognised.
TEST(Batch, ListsWhatTheSearchPassesOverWithTheReason) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path lib = dir.dir() / "lib", elsewhere = dir.dir() / "elsewhere";
  fs::create_directories(lib / "real");
  fs::create_directories(elsewhere);
  dir.write("lib/real/amp.nam", ombrel::test::linearModelText("0.5"));
  dir.write("elsewhere/linked.nam", ombrel::test::linearModelText("0.25"));
  fs::create_directory_symlink(elsewhere, lib / "link");
  fs::create_directory_symlink(lib, lib / "real" / "loop");
  fs::create_symlink(dir.dir() / "nothing", lib / "dangling.nam");
  ASSERT_EQ(::mkfifo((lib / "fifo.nam").c_str(), 0600), 0);
  // An earlier batch's output inside the input, and this batch's own.
  ASSERT_EQ(runCli({"batch", (lib / "real" / "amp.nam").string(), "--out", (lib / "old").string()}).status, 0);

  const fs::path out = lib / "out";
  const auto run = runCli({"batch", lib.string(), "--out", out.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto records = summaryByPath(out, lib);
  const std::map<std::string, std::string> expected = {
      {"link/linked.nam", "ok"},
      {"real/amp.nam", "ok"},
      {"real/loop", "skipped: a folder searched already (through another path or a link)"},
      {"dangling.nam", "skipped: a link to nothing"},
      {"fifo.nam", "skipped: not a regular file"},
      {"old", "skipped: the output folder of another batch"},
      {"out", "skipped: the output folder of this batch"},
  };
  std::map<std::string, std::string> found;
  for (const auto& [path, r] : records) {
    const std::string message = r["message"];
    found[path] = r["status"].get<std::string>() + (r["status"] == "skipped" ? ": " + message : "");
  }
  EXPECT_EQ(found, expected);

  // A model's result folder given on its own is recognised too, and
  // nothing at all to measure is an error.
  const std::string result = (lib / "old" / summaryByPath(lib / "old", lib)["real/amp.nam"]["output"]).string();
  const auto alone = runCli({"batch", result, "--out", (dir.dir() / "out2").string()});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("a model's result from a batch"), std::string::npos) << alone.err;
  EXPECT_NE(alone.err.find("no model files"), std::string::npos) << alone.err;
}

// A capture that is not finite, and outputs that cannot be made, fail the
// model with a message; what could be written stays, in a folder of its
// own name (UTF-8 kept, a leading dot not).
TEST(Batch, ReportsBadCapturesAndTheOutputThatCouldNotBeWritten) {
  const ombrel::test::TempDir dir("ombrel-batch");
  const fs::path out = dir.dir() / "out";
  fs::create_directories(dir.dir() / "lib");
  const std::string linear =
      R"({"version": "0.5.4", "architecture": "Linear", "config": {"receptive_field": 2, "bias": false},)";
  dir.write("lib/nan.nam", linear + R"( "weights": [1e300, -1e300], "sample_rate": 48000})");
  dir.write("lib/fast.nam", linear + R"( "weights": [0.5, 0.0], "sample_rate": 900000})");
  dir.write("lib/ünï.nam", ombrel::test::linearModelText("0.5"));
  dir.write("lib/.hidden.nam", ombrel::test::linearModelText("0.25"));
  const auto run = runCli({"batch", dir.path("lib"), "--out", out.string(), "--ir"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("2 of 4 models were not measured"), std::string::npos) << run.err;
  const auto records = summaryByPath(out, dir.dir() / "lib");

  const json& nan = records.at("nan.nam");
  EXPECT_EQ(nan["status"], "failed");
  // The record names the model by its path; the message does not repeat it.
  EXPECT_EQ(nan["message"],
            "the capture's filters are not finite numbers (the model's output is not finite, or lies far outside "
            "audio levels)");
  EXPECT_EQ(nan["output"], "");

  const json& fast = records.at("fast.nam");
  EXPECT_EQ(fast["status"], "failed");
  EXPECT_EQ(fast["message"],
            "cannot write g1.wav, g2.wav: cannot write the impulse responses: the model's sample rate of 900000 Hz "
            "lies outside 1000 to 768000 Hz; the other outputs were written");
  EXPECT_EQ(fast["architecture"], "Linear");
  const fs::path fastFolder = out / fast["output"].get<std::string>();
  EXPECT_EQ(readFile(fastFolder / "event.json"), runCli({"analyze", dir.path("lib/fast.nam")}).out);
  EXPECT_FALSE(fs::exists(fastFolder / "g1.wav"));

  EXPECT_EQ(records.at("ünï.nam")["output"].get<std::string>().rfind("ünï-", 0), 0u);
  EXPECT_EQ(records.at(".hidden.nam")["output"].get<std::string>().rfind("hidden-", 0), 0u);
  for (const char* name : {"ünï.nam", ".hidden.nam"}) {
    EXPECT_EQ(records.at(name)["status"], "ok");
    EXPECT_TRUE(fs::is_directory(out / ombrel::test::utf8Path(records.at(name)["output"].get<std::string>())));
  }
}

// On a terminal the progress line fits its width at every update, ends on
// the total (a duplicate counted) and is followed by where the summary
// went.
TEST(Batch, TheProgressLineFitsTheTerminalAndEndsOnTheTotal) {
  const ombrel::test::TempDir dir("ombrel-batch");
  fs::create_directories(dir.dir() / "lib" / "copy");
  dir.write("lib/a.nam", ombrel::test::linearModelText("0.5"));
  dir.write("lib/b.nam", ombrel::test::linearModelText("0.25"));
  dir.write("lib/copy/a.nam", ombrel::test::linearModelText("0.5"));
  constexpr int kColumns = 50;
  int terminal = -1;
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = 24;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string out = dir.path("out"), lib = dir.path("lib");
    ::execl(OMBREL_CLI_PATH, OMBREL_CLI_PATH, "batch", lib.c_str(), "--out", out.c_str(), nullptr);
    ::_exit(127);
  }
  std::string text;
  for (char buffer[4096];;) {
    pollfd fd{terminal, POLLIN, 0};
    if (::poll(&fd, 1, 60000) <= 0) break;
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  EXPECT_EQ(ombrel::test::waitForExit(pid), 0) << text;
  std::vector<std::string> updates;
  std::string piece;
  for (char c : text + "\n") {
    if (c == '\r' || c == '\n') {
      if (piece.rfind("\033[K", 0) == 0) updates.push_back(piece.substr(3));
      piece.clear();
    } else {
      piece += c;
    }
  }
  ASSERT_FALSE(updates.empty()) << text;
  for (const std::string& update : updates) EXPECT_LT(update.size(), static_cast<std::size_t>(kColumns)) << update;
  EXPECT_EQ(updates.back().rfind("3/3 done", 0), 0u) << updates.back();
  EXPECT_NE(text.find("summary in " + dir.path("out") + "/summary.csv"), std::string::npos) << text;
}

TEST(Batch, HelpDescribesResumeTheSummariesAndTheExitStatus) {
  const auto help = runCli({"batch", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Resume:", "summary.csv", "summary.json", "percent", "Exit status:", "128 + the signal",
                           "0: one per physical core"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  const ombrel::test::TempDir dir("ombrel-batch");
  for (const char* refused : {"-j=-1", "--timeout=0", "--timeout=-3", "--timeout=nan"}) {
    const auto run = runCli({"batch", kDemo, "--out", dir.path("out"), refused});
    EXPECT_NE(run.status, 0) << refused;
    EXPECT_NE(run.status, 1) << refused;  // a usage error, not a failed model
    EXPECT_FALSE(fs::exists(dir.path("out"))) << refused;
  }
}

}  // namespace
