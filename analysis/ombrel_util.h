// The process-wide face of the analysis: the names under which the host's
// plugin and the tests reach the one default controller and the work areas
// of its analysis. A thin layer; the behaviour lives in LoadController
// (analysis/load_controller.h) and Analysis (analysis/analysis.h).
//
// Every name below refers to the default instance, which lives from library
// load to unload: its work areas are static storage (so taking them cannot
// fail), and at unloading its worker is waited for before its model goes.
#pragma once

#include "analysis/load_controller.h"
#include "analysis/work_areas.h"
#include "nam/dsp.h"

#include <atomic>
#include <memory>

// The default controller's worker thread type.
using NamFileThread = ombrel::AnalysisWorker;

class OmbrelUtility {
public:
  // The current model; the worker reads it during a run. Replaced only by
  // loadNamFile, which first waits for a running analysis to end.
  static std::unique_ptr<nam::DSP>& namModel;
  // The result callback; may be replaced while an analysis runs (the worker
  // reads it once, at delivery).
  static std::atomic<NamResultCallback>& callBackFunc;
  // Run permission: set by loadNamFile just before it starts the worker,
  // cleared by the worker after delivering its result.
  static std::atomic<bool>& startThread;
  // The worker thread object, reused for every load.
  static NamFileThread& thread;

  // Main thread. Stores the result callback, replacing any earlier one.
  static void setLoadNamEndCallBack(NamResultCallback callback);

  // Main thread. LoadController::load on the default controller: loads the
  // model file at `path`, prepares it for blocks of up to kMaxAnalysisBlock
  // frames and starts its analysis.
  static bool loadNamFile(const wchar_t* path);

  // Worker thread, as the run's very last step: posts the completion job
  // (LoadController::threadEnd), which JUCE drops where no message loop
  // runs; nothing depends on it.
  static void threadEnd();
};

namespace ombrel {

// The default controller behind OmbrelUtility.
LoadController& defaultLoadController();

}  // namespace ombrel

// The default analysis's work areas (see ombrel::WorkAreas).
extern float (&tmpbuf)[ombrel::kToneLength];
extern float (&tmpbuf_y)[ombrel::kToneLength];
extern float (&DcRemove_d)[ombrel::kDcStateSize];
extern float (&ToneTestOutputLevels)[ombrel::kToneCount];
extern float (&ToneTestOutputLevelsThird)[ombrel::kThirdToneCount];
extern float (&g1GainsDb)[ombrel::kToneCount];
extern float (&G1IR)[ombrel::kFullCircle];
extern float (&G2IR)[ombrel::kFullCircle];
extern float (&NamFirG1)[ombrel::kFirLength];
extern float (&NamFirG2)[ombrel::kFirLength];
