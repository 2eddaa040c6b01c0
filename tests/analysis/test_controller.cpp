// The load controller's lifecycle with model files written by the tests:
// loads, refusals, failures and the state each leaves, and the worker.
#include "analysis/load_controller.h"
#include "analysis/ombrel_util.h"
#include "analysis/work_areas.h"
#include "controller_fixture.h"
#include "nam/get_dsp.h"
#include "spectral/scratch.h"
#include "support/temp_dir.h"
#include "support/throws_exactly.h"
#include "test_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ombrel::testing::OtherRecorder;
using ombrel::testing::ResultRecorder;

// A Linear model file: one tap of `gain`, no bias.
std::string linearModel(double gain, const std::string& extraKeys = ",\"sample_rate\": 48000") {
  // The JSON is assembled as plain text, so `extraKeys` must start with its own comma; an empty
  // string leaves the sample rate out altogether. `std::to_string` writes six decimals: 1.0
  // becomes 1.000000, and a gain below 0.0000005 would be written as zero.
  return "{\"version\": \"0.5.4\", \"architecture\": \"Linear\", \"config\": {\"receptive_field\": 1, "
         "\"bias\": false}, \"metadata\": {}, \"weights\": [" +
         std::to_string(gain) + "]" + extraKeys + "}";
}

// Blocks inside the result callback until released, so a test can act while
// a run is in progress.
struct BlockingCallback {
  // The callback is a plain function pointer with no context argument, so its flags have to be
  // static. They are atomic because the worker writes them while the test thread polls, and they
  // outlive a test, so a test using them clears them first.
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<bool> finished{false};
  static void record(float*, float*, float*) {
    // `entered` is raised before the sleep and `finished` after it. In the 200 ms between them a
    // test can act knowing that a run is in progress, and a true `finished` shows that the
    // callback got to its end.
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished.store(true);
  }
};

class Controller : public ombrel::testing::ControllerTest {
protected:
  // Writes `content` to a file in the test's directory; returns its path as
  // the host's wide string.
  std::wstring writeFile(const std::string& name, const std::string& content) {
    // The string is returned by value. Tests that call `writeFile(...).c_str()` inside the load
    // call rely on the temporary living until that full expression ends, so the pointer stays
    // valid for the whole of the load.
    return ombrel::test::utf8Path(scratch.write(name, content)).wstring();
  }

  ombrel::test::TempDir scratch{"ombrel-controller"};
  // This reference is bound to the path inside `scratch`. Members are initialised in declaration
  // order, so `scratch` has to stay declared above it.
  const fs::path& directory = scratch.dir();
};

TEST_F(Controller, LoadBuildsResetsAndAnalyses) {
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  const std::wstring path = writeFile("unity.nam", linearModel(1.0));
  EXPECT_TRUE(OmbrelUtility::loadNamFile(path.c_str()));
  // The load returns while the analysis is still running on the worker. The recorder's vectors are
  // not atomic, so they may be read only after this wait.
  waitForWorker();
  ASSERT_NE(OmbrelUtility::namModel, nullptr);
  EXPECT_EQ(OmbrelUtility::namModel->GetModelSampleRate(), 48000.0);
  EXPECT_TRUE(OmbrelUtility::namModel->IsHostRateSet());
  EXPECT_EQ(OmbrelUtility::namModel->GetHostSampleRate(), 48000.0);
  EXPECT_EQ(OmbrelUtility::namModel->GetMaxBufferSize(), 10240);
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
  EXPECT_EQ(ResultRecorder::factor, 1.0f);
  // The result filters are stored in reverse, so sample 0 of the impulse response is the last tap.
  // For this model it must lie within 0.002 of 4/pi, that is between about 1.2712 and 1.2752.
  EXPECT_NEAR(ResultRecorder::g1[ombrel::kFirLength - 1], 4.0 / M_PI, 0.002);
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

TEST_F(Controller, FileWithoutSampleRateResetsWithMinusOne) {
  // The empty second argument drops the sample_rate key. The model then reports -1 as its own
  // rate, and since the reset is given the model's rate, -1 also turns up as the host rate.
  const std::wstring path = writeFile("no_rate.nam", linearModel(1.0, ""));
  EXPECT_TRUE(OmbrelUtility::loadNamFile(path.c_str()));
  waitForWorker();
  ASSERT_NE(OmbrelUtility::namModel, nullptr);
  EXPECT_EQ(OmbrelUtility::namModel->GetModelSampleRate(), -1.0);
  EXPECT_TRUE(OmbrelUtility::namModel->IsHostRateSet());
  EXPECT_EQ(OmbrelUtility::namModel->GetHostSampleRate(), -1.0);
}

TEST_F(Controller, EmptyPathKeepsThePreviousModel) {
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  // The address is kept only for comparison. An empty path is turned down with a false return, not
  // an exception, and before the current model is touched, so the same object must still be in
  // place afterwards.
  const nam::DSP* model = OmbrelUtility::namModel.get();
  EXPECT_FALSE(OmbrelUtility::loadNamFile(L""));
  EXPECT_FALSE(OmbrelUtility::thread.isThreadRunning());
  waitForWorker();
  EXPECT_EQ(OmbrelUtility::namModel.get(), model);
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
}

TEST_F(Controller, MissingFileLeavesNoModelAndAGoodFileThenLoads) {
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  // A good load comes first so that there is a model to lose. Unlike an empty path, a path to a
  // missing file drops the previous model before the error gets out.
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  const std::wstring missing = (directory / "absent.nam").wstring();
  EXPECT_THAT([&] { OmbrelUtility::loadNamFile(missing.c_str()); },
              ombrel::test::ThrowsExactly("Config file doesn't exist!\n"));
  EXPECT_EQ(OmbrelUtility::namModel, nullptr);
  EXPECT_FALSE(OmbrelUtility::thread.isThreadRunning());

  EXPECT_TRUE(OmbrelUtility::loadNamFile(writeFile("double.nam", linearModel(2.0)).c_str()));
  waitForWorker();
  EXPECT_NE(OmbrelUtility::namModel, nullptr);
  // Three loads were tried but two results arrived: the failed one in the middle delivered
  // nothing, and the callback set at the start was still in place for the last.
  EXPECT_EQ(ResultRecorder::calls.load(), 2);
}

// Every failing load: the error leaves loadNamFile, no model remains, the
// worker is not started, and the run permission and callback are as they
// were (the permission set beforehand here to show it is not touched).
TEST_F(Controller, FailedLoadsLeaveNoModelAndTouchNothingElse) {
  struct Row {
    const char* name;
    const char* file;     // null: no file at the path
    const char* content;  // file content
    const char* message;  // exact message; null: the JSON reader's own
  };
  // The last row fails on a count: a receptive field of 3 plus a bias needs 4 weights and the file
  // has 3. The row before it differs from a valid file in the lower-case architecture name, so the
  // lookup must be case-sensitive.
  const Row rows[] = {
      {"no file", nullptr, "", "Config file doesn't exist!\n"},
      {"malformed JSON", "bad.nam", "{\"version\": ", nullptr},
      {"unsupported version", "old.nam",
       "{\"version\": \"0.6.0\", \"architecture\": \"Linear\", \"config\": {}, \"weights\": []}",
       "Model config is an unsupported version 0.6.0. Try either converting the model to a more recent version, or "
       "update your version of the NAM plugin."},
      {"no weights", "bare.nam", "{\"version\": \"0.5.0\", \"architecture\": \"Linear\", \"config\": {}}",
       "Corrupted model file is missing weights."},
      {"unknown architecture", "odd.nam",
       "{\"version\": \"0.5.0\", \"architecture\": \"linear\", \"config\": {}, \"weights\": [1.0]}",
       "Unrecognized architecture"},
      {"wrong weight count", "short.nam",
       "{\"version\": \"0.5.0\", \"architecture\": \"Linear\", \"config\": {\"receptive_field\": 3, \"bias\": true}, "
       "\"weights\": [1.0, 2.0, 3.0]}",
       "Params vector does not match expected size based on architecture parameters"},
  };
  for (const Row& row : rows) {
    // Each row starts from a reset controller, because the row before leaves the run permission
    // set and its callback installed. The identity model is then put in by hand, so that a null
    // `namModel` after the load proves that the failure removed it.
    resetController();
    OmbrelUtility::namModel = std::make_unique<ombrel::testing::IdentityModel>();
    OmbrelUtility::setLoadNamEndCallBack(&OtherRecorder::record);
    OmbrelUtility::startThread.store(true);
    const std::wstring path =
        row.file != nullptr ? writeFile(row.file, row.content) : (directory / "absent.nam").wstring();
    bool raised = false;
    // The JSON exception also derives from `std::exception`, so its handler has to come first; in
    // the other order the malformed file would land in the general handler and stop at the null
    // message check.
    try {
      OmbrelUtility::loadNamFile(path.c_str());
    } catch (const nlohmann::json::exception&) {
      raised = true;
      EXPECT_EQ(row.message, nullptr) << row.name;
    } catch (const std::exception& error) {
      raised = true;
      ASSERT_NE(row.message, nullptr) << row.name << ": " << error.what();
      EXPECT_STREQ(error.what(), row.message) << row.name;
    }
    // A load that returned normally would enter neither handler and so skip their checks; this
    // flag is what makes such a row fail.
    EXPECT_TRUE(raised) << row.name;
    EXPECT_EQ(OmbrelUtility::namModel, nullptr) << row.name;
    EXPECT_FALSE(OmbrelUtility::thread.isThreadRunning()) << row.name;
    EXPECT_TRUE(OmbrelUtility::startThread.load()) << row.name;
    EXPECT_EQ(OmbrelUtility::callBackFunc.load(), &OtherRecorder::record) << row.name;
    EXPECT_EQ(OtherRecorder::calls.load(), 0) << row.name;
  }
}

TEST_F(Controller, UnconvertiblePathChangesNothing) {
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  const nam::DSP* model = OmbrelUtility::namModel.get();
  // 0xD83D is the first half of a surrogate pair and is followed here by a dot, not by its second
  // half. 0x110000 is one past the last code point, 0x10FFFF. Neither has a UTF-8 form, so the
  // path cannot be converted.
  for (wchar_t unit : {wchar_t(0xD83D), wchar_t(0x110000)}) {
    const std::wstring path = (directory / "x").wstring() + unit + L".nam";
    EXPECT_THAT([&] { OmbrelUtility::loadNamFile(path.c_str()); }, ombrel::test::ThrowsExactly("locale not supported"))
        << "no error for unit " << static_cast<long>(unit);
    // The conversion error comes before the old model is released, so the model survives, as it
    // does with an empty path and unlike a load that fails on the file itself.
    EXPECT_EQ(OmbrelUtility::namModel.get(), model);
    EXPECT_FALSE(OmbrelUtility::thread.isThreadRunning());
  }
}

TEST_F(Controller, NonAsciiPathLoads) {
  const fs::path path = directory / fs::path(u8"mod\u00e8le \u20ac.nam");
  std::ofstream(path) << linearModel(1.0);
  // The file was created from a UTF-8 name, while this path is built from wide code points. The
  // load finds the file only if the conversion gives the same bytes: 0xE8 must become C3 A8, and
  // 0x20AC must become E2 82 AC.
  const std::wstring wide = directory.wstring() + L"/mod" + wchar_t(0xE8) + L"le " + wchar_t(0x20AC) + L".nam";
  EXPECT_TRUE(OmbrelUtility::loadNamFile(wide.c_str()));
  waitForWorker();
  EXPECT_NE(OmbrelUtility::namModel, nullptr);
}

TEST_F(Controller, TwoLoadsInARowReplaceTheModelAndRunAgain) {
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  // This has to be a copy, since the recorder's storage is static and the second run overwrites
  // it.
  const std::vector<float> unityG2 = ResultRecorder::g2;
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("double.nam", linearModel(2.0)).c_str()));
  waitForWorker();
  EXPECT_EQ(ResultRecorder::calls.load(), 2);
  // The second model doubles everything: the whole gain lands in g2.
  for (int j = 0; j < ombrel::kFirLength; ++j) {
    ASSERT_NEAR(ResultRecorder::g2[j], 2.0f * unityG2[j], 1e-4f) << j;
  }
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

TEST_F(Controller, LoadDuringARunWaitsForItToEnd) {
  BlockingCallback::entered.store(false);
  BlockingCallback::finished.store(false);
  OmbrelUtility::setLoadNamEndCallBack(&BlockingCallback::record);
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("first.nam", linearModel(1.0)).c_str()));
  // Bounded wait for the worker to reach its callback (generous: a run
  // under the sanitizers takes a while).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polling with a deadline keeps a worker that never reaches its callback from hanging the test;
  // the assertion after the loop then reports it.
  while (!BlockingCallback::entered.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(BlockingCallback::entered.load());

  // The first run is already inside the blocking callback, so changing the pointer now affects the
  // second run only. That is why the recorder ends with one call and not two.
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("second.nam", linearModel(2.0)).c_str()));
  // This is read straight after the load returns, with no other wait. Had the load not waited for
  // the first run, the callback would normally still be in its 200 ms sleep and the flag false.
  EXPECT_TRUE(BlockingCallback::finished.load());  // the first run had ended
  waitForWorker();
  EXPECT_EQ(ResultRecorder::calls.load(), 1);  // the second run delivered
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

TEST_F(Controller, WithoutCallbackTheRunCompletes) {
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  EXPECT_FALSE(OmbrelUtility::startThread.load());
  EXPECT_NE(OmbrelUtility::namModel, nullptr);
  // With no callback to hand over the result, the test reads the global filter directly, which
  // shows that the run fills it whether or not anyone is told.
  EXPECT_NEAR(NamFirG1[ombrel::kFirLength - 1], 4.0 / M_PI, 0.002);
}

TEST_F(Controller, OnlyTheLatestCallbackIsCalled) {
  OmbrelUtility::setLoadNamEndCallBack(&OtherRecorder::record);
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("unity.nam", linearModel(1.0)).c_str()));
  waitForWorker();
  EXPECT_EQ(OtherRecorder::calls.load(), 0);
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
}

TEST_F(Controller, DestroyingAWorkerWaitsForItsRun) {
  // The same wait protects the unloading of the library: the worker object
  // goes before the model it reads.
  OmbrelUtility::namModel = std::make_unique<ombrel::testing::IdentityModel>();
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  {
    NamFileThread worker(ombrel::defaultLoadController());
    // The permission is normally given by the load. This test starts a worker directly, so it has
    // to install the model and set the permission itself, both before the thread starts.
    OmbrelUtility::startThread.store(true);
    ASSERT_TRUE(worker.startThread(juce::Thread::Priority::normal));
  }
  // The worker's scope has just closed and there is no explicit wait, so a count of 1 can be
  // relied on only because the destructor blocks until the run has delivered.
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
  EXPECT_FALSE(OmbrelUtility::startThread.load());
}

TEST_F(Controller, GainThenHardtanhConvNetFileGivesItsGainInG1) {
  // One channel, dilation 1, taps (0, g), no bias, Hardtanh, head weight 1:
  // the model computes clip(g x), so g1 carries g and g2 stays near flat.
  struct Row {
    const char* name;
    double gain;
    double g1Db;
  };
  // The expected values are the gains in decibels: 20 log10(10) = 20 and 20 log10(100) = 40.
  const Row rows[] = {{"gain 10", 10.0, 20.0}, {"gain 100", 100.0, 40.0}};
  for (const Row& row : rows) {
    resetController();
    OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
    // The five weights are, in order, the two taps 0 and g, a zero bias, the head weight 1 and a
    // zero head bias. Their number must match the config, or the file is refused as in the
    // wrong-count row above.
    const std::string file =
        "{\"version\": \"0.5.4\", \"architecture\": \"ConvNet\", \"config\": {\"channels\": 1, \"batchnorm\": "
        "false, \"dilations\": [1], \"activation\": \"Hardtanh\"}, \"weights\": [0.0, " +
        std::to_string(row.gain) + ", 0.0, 1.0, 0.0], \"sample_rate\": 48000}";
    ASSERT_TRUE(OmbrelUtility::loadNamFile(writeFile("clip.nam", file).c_str())) << row.name;
    waitForWorker();
    EXPECT_EQ(ResultRecorder::calls.load(), 1) << row.name;
    // Mid and high tones, away from the excitation pass's low-bin stray.
    for (int i = 0; i < ombrel::kToneCount; ++i) {
      // At 48 kHz with 8192 points a bin is about 5.86 Hz wide, so bin 340 lies near 1992 Hz. The
      // 0.1 dB allowed is about 1.2 percent in gain.
      if (ToneTest_FftBins[i] >= 340) {
        EXPECT_NEAR(g1GainsDb[i], row.g1Db, 0.1) << row.name << ", tone bin " << ToneTest_FftBins[i];
      }
    }
  }
}

// This needs no fixture, as it only reads the name of the static thread object. It has a suite
// name of its own because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(ControllerThread, IsNamedForItsJob) {
  EXPECT_EQ(OmbrelUtility::thread.getThreadName(), juce::String("Nam File Thread"));
}

// A load whose worker cannot be started fails with its own message and
// leaves the controller as any failed load does; the next load works.
TEST_F(Controller, WorkerThatCannotStartFailsTheLoad) {
  OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  const std::wstring path = writeFile("unity.nam", linearModel(1.0));
  ombrel::defaultLoadController().refuseWorkerStartForTesting(true);
  EXPECT_THAT([&] { OmbrelUtility::loadNamFile(path.c_str()); },
              ombrel::test::ThrowsExactly("The analysis thread could not be started"));
  // The switch belongs to the default controller, which the other tests share, so it is turned
  // back at once. EXPECT_THAT does not leave the function on failure, so this line is reached even
  // when the check above fails.
  ombrel::defaultLoadController().refuseWorkerStartForTesting(false);
  EXPECT_EQ(OmbrelUtility::namModel, nullptr);
  EXPECT_FALSE(OmbrelUtility::startThread.load());
  EXPECT_EQ(OmbrelUtility::callBackFunc.load(), &ResultRecorder::record);
  EXPECT_EQ(ResultRecorder::calls.load(), 0);

  EXPECT_TRUE(OmbrelUtility::loadNamFile(path.c_str()));
  waitForWorker();
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
}

// A controller of its own takes its analysis's work areas at its first
// load; when they cannot be had the load fails, nothing is delivered, and
// the next load works.
TEST_F(Controller, OwnControllerRefusedMemory) {
  const std::wstring path = writeFile("unity.nam", linearModel(1.0));
  ombrel::LoadController controller;
  controller.setResultCallback(&ResultRecorder::record);
  {
    // The argument is the number of allocations granted before one is refused, so 0 refuses the
    // very first. The inner block ends the guard's life, which lets the second load get its
    // memory.
    ombrel::ScratchRefusalGuard guard(0);
    EXPECT_THAT([&] { controller.load(path.c_str()); },
                ombrel::test::ThrowsExactly("Not enough memory for the analysis; refusing to load the model"));
  }
  controller.waitForAnalysis();
  EXPECT_EQ(controller.currentAnalysis(), nullptr);
  EXPECT_EQ(ResultRecorder::calls.load(), 0);

  ASSERT_TRUE(controller.load(path.c_str()));
  controller.waitForAnalysis();
  EXPECT_EQ(ResultRecorder::calls.load(), 1);
  EXPECT_NEAR(ResultRecorder::g1[ombrel::kFirLength - 1], 4.0 / M_PI, 0.002);
}

TEST_F(Controller, OwnControllerRunsWithItsOptions) {
  const std::wstring path = writeFile("gain.nam", linearModel(2.0));
  const ombrel::AnalysisOptions refined{.compensateDc = true, .settle = true};
  ombrel::LoadController controller;
  controller.setOptions(refined);
  controller.setResultCallback(&ResultRecorder::record);
  ASSERT_TRUE(controller.load(path.c_str()));
  controller.waitForAnalysis();
  ASSERT_EQ(ResultRecorder::calls.load(), 1);

  // The reference result is made without the controller: a fresh model from the same file, reset
  // to its own rate, then analysed on this thread with the same options. The filters must agree
  // exactly, with no tolerance.
  auto model = nam::get_dsp(fs::path(path));
  model->Reset(model->GetModelSampleRate(), ombrel::kMaxAnalysisBlock);
  ombrel::Analysis analysis;
  ASSERT_TRUE(analysis.run(model.get(), refined));
  EXPECT_EQ(ResultRecorder::g1, std::vector<float>(analysis.firG1().begin(), analysis.firG1().end()));
  EXPECT_EQ(ResultRecorder::g2, std::vector<float>(analysis.firG2().begin(), analysis.firG2().end()));
  // A run with default options must give a different g2. Without this check the equalities above
  // would also hold for a controller that ignored its options.
  ASSERT_TRUE(analysis.run(model.get()));
  EXPECT_NE(ResultRecorder::g2, std::vector<float>(analysis.firG2().begin(), analysis.firG2().end()));
}

}  // namespace
