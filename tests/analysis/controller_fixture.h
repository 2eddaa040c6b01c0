// Shared by the run and controller tests: a fixture that leaves the
// controller's process-wide state idle and empty around each test, and a
// result callback that records what it receives.
#pragma once

#include "analysis/ombrel_util.h"
#include "analysis/work_areas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace ombrel::testing {

// Copies of the last delivered result. Written on the worker thread during
// the callback; read by the test after the worker has ended.
struct ResultRecorder {
  static inline std::atomic<int> calls{0};
  static inline std::vector<float> g1;
  static inline std::vector<float> g2;
  static inline float factor = 0.0f;
  static inline float* g1Pointer = nullptr;
  static inline float* g2Pointer = nullptr;

  static void record(float* g1Taps, float* g2Taps, float* factorValue) {
    g1.assign(g1Taps, g1Taps + kFirLength);
    g2.assign(g2Taps, g2Taps + kFirLength);
    factor = *factorValue;
    g1Pointer = g1Taps;
    g2Pointer = g2Taps;
    calls.fetch_add(1);
  }
  static void reset() {
    calls.store(0);
    g1.clear();
    g2.clear();
    factor = 0.0f;
    g1Pointer = nullptr;
    g2Pointer = nullptr;
  }
};

// A second callback, to tell which one was called.
struct OtherRecorder {
  static inline std::atomic<int> calls{0};
  static void record(float*, float*, float*) { calls.fetch_add(1); }
};

class ControllerTest : public ::testing::Test {
protected:
  void SetUp() override { resetController(); }
  void TearDown() override { resetController(); }

  static void waitForWorker() { OmbrelUtility::thread.waitForThreadToExit(-1); }

  static void resetController() {
    waitForWorker();
    OmbrelUtility::namModel.reset();
    OmbrelUtility::callBackFunc.store(nullptr);
    OmbrelUtility::startThread.store(false);
    ResultRecorder::reset();
    OtherRecorder::calls.store(0);
  }
};

}  // namespace ombrel::testing
