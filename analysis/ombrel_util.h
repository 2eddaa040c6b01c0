// The load controller: owns the one current model and the one worker thread.
//
// Reached on the host's main thread through the callback bridge. A load
// reads and builds the model synchronously, then starts the worker
// ("Nam File Thread"), which measures the model and hands the result triple
// (g1, g2, factor) to the registered result callback on the worker thread.
// All state is process-wide and lives from library load to unload.
#pragma once

#include "nam/dsp.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

// Result callback: g1 and g2 point to 1024 floats each (FIR taps in reversed
// time order), factor to one float (1.0). Valid only during the call.
using NamResultCallback = void (*)(float* g1, float* g2, float* factor);

// The worker thread "Nam File Thread"; its run() is the analysis run. Adds
// no state of its own; its destructor waits, without limit, for a running
// analysis to end.
class NamFileThread : public juce::Thread {
public:
  NamFileThread();
  ~NamFileThread() override;
  // Does nothing unless OmbrelUtility::startThread is set. Otherwise measures
  // namModel, hands (NamFirG1, NamFirG2, &factor 1.0) to callBackFunc when
  // one is registered, clears startThread and calls threadEnd(). Never
  // looks at exit requests: once started it runs to the end.
  void run() override;
};

class OmbrelUtility {
public:
  // The current model; the worker reads it during a run. Replaced only by
  // loadNamFile, which first waits for a running analysis to end.
  static std::unique_ptr<nam::DSP> namModel;
  // The result callback; may be replaced while an analysis runs (the worker
  // reads it once, at delivery).
  static std::atomic<NamResultCallback> callBackFunc;
  // Run permission: set by loadNamFile just before it starts the worker,
  // cleared by the worker after delivering its result.
  static std::atomic<bool> startThread;
  // The worker thread object, reused for every load. Declared after
  // namModel so that unloading stops the worker before the model goes.
  static NamFileThread thread;

  // Main thread. Stores the result callback, replacing any earlier one.
  static void setLoadNamEndCallBack(NamResultCallback callback);

  // Main thread. Loads the model file at `path` (zero-terminated, one
  // Unicode code point per unit), prepares it for blocks of up to 10240
  // frames and starts its analysis. Returns false for an empty path (nothing
  // changes) or when no model was built. Waits first for a running analysis
  // to end. Raises "locale not supported" for a unit that is no code point
  // (nothing changes) and the loading errors unchanged (the model is then
  // gone and the worker not started; startThread and callBackFunc are left
  // as they were).
  static bool loadNamFile(const wchar_t* path);

  // Worker thread, as the run's very last step: posts the completion job to
  // JUCE's message thread, which waits for the worker to end (stopping it
  // after 100 ms). Without a message manager the job is dropped.
  static void threadEnd();
};
