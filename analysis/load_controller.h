// The load controller as an object: it owns the current model, the worker
// thread that measures it and the analysis the worker runs, and refers to
// its result receivers without owning them.
//
// A load reads and builds the model synchronously on the caller's thread
// (the host's main thread), then starts the worker ("Nam File Thread"),
// which measures the model with the controller's options and hands the
// result triple (g1, g2, factor) to the result callback on the worker
// thread.
#pragma once

#include "analysis/analysis.h"
#include "nam/dsp.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// Result callback: g1 and g2 point to 1024 floats each (FIR taps in reversed
// time order), factor to one float (1.0). Valid only during the call.
using NamResultCallback = void (*)(float* g1, float* g2, float* factor);

namespace ombrel {

class LoadController;

// The worker thread "Nam File Thread" of one controller; its run() is the
// controller's analysis run. Its destructor waits, without limit, for a
// running analysis to end.
class AnalysisWorker : public juce::Thread {
public:
  explicit AnalysisWorker(LoadController& controller);
  ~AnalysisWorker() override;
  // Does nothing unless the controller's run permission is set. Otherwise
  // measures the controller's model, hands (g1, g2, &factor 1.0) to its
  // result callback, clears the permission and calls the
  // controller's threadEnd(). Never looks at exit requests: once started it
  // runs to the end.
  void run() override;

private:
  LoadController& controller;
};

class LoadController {
public:
  // Takes its analysis's work areas at its first load.
  LoadController();
  // Its analysis runs on `areas`, which the caller owns and keeps alive
  // longer than the controller.
  explicit LoadController(WorkAreas& areas);
  // Waits for a running analysis to end, then drops the model.
  ~LoadController();
  LoadController(const LoadController&) = delete;
  LoadController& operator=(const LoadController&) = delete;

  // Main thread. Stores the result callback (null: none), replacing any
  // earlier one.
  void setResultCallback(NamResultCallback callback);
  // Main thread. The options of the runs that later loads start (the
  // defaults give what the host receives).
  void setOptions(const AnalysisOptions& options);

  // Main thread. Loads the model file at `path` (zero-terminated, one
  // Unicode code point per unit), prepares it for blocks of up to
  // kMaxAnalysisBlock frames and starts its analysis. Returns false for an
  // empty path (nothing changes) or when no model was built. Waits first for
  // a running analysis to end. Raises "locale not supported" for a unit
  // that is no code point (nothing changes) and the loading errors
  // unchanged; raises its own errors when the analysis's work areas cannot
  // be had or the worker cannot be started. After any raised loading error
  // the model is gone and no analysis runs; the result receivers are left
  // as they were.
  bool load(const wchar_t* path);

  // The analysis the worker runs; null before the first load of a
  // controller that takes its own work areas.
  Analysis* currentAnalysis() { return analysis ? &*analysis : nullptr; }

  // Returns once no analysis is running, waiting for a running one to end.
  void waitForAnalysis();
  // Worker thread, as the run's very last step: posts the completion job.
  void threadEnd();

  // Test seam: while set, starting the worker fails as if the system had
  // refused to create the thread.
  void refuseWorkerStartForTesting(bool refuse) { refuseWorkerStart.store(refuse); }

  // The parts of the state that the process-wide names (OmbrelUtility)
  // stand for, with the rules given there: the current model, the result
  // callback, the run permission and the worker thread object.
  std::unique_ptr<nam::DSP>& currentModel() { return model; }
  std::atomic<NamResultCallback>& resultCallback() { return callback; }
  std::atomic<bool>& runPermissionFlag() { return runPermission; }
  AnalysisWorker& workerThread() { return worker; }

private:
  friend class AnalysisWorker;

  void runAnalysis();
  bool startWorker();

  // Declared in this order on purpose: at destruction the worker goes first
  // (waiting for a running analysis), then the model it was reading.
  std::unique_ptr<nam::DSP> model;
  // Run permission: set by load just before it starts the worker, cleared by
  // the worker after delivering its result.
  std::atomic<bool> runPermission{false};
  std::atomic<NamResultCallback> callback{nullptr};
  mutable std::mutex optionsMutex;  // guards options
  AnalysisOptions options;
  std::atomic<bool> refuseWorkerStart{false};
  std::optional<Analysis> analysis;
  AnalysisWorker worker;
};

}  // namespace ombrel
