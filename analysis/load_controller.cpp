#include "analysis/load_controller.h"

#include "analysis/unicode.h"
#include "analysis/worker_wind_down.h"
#include "nam/get_dsp.h"

#include <juce_events/juce_events.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

namespace ombrel {

AnalysisWorker::AnalysisWorker(LoadController& owner) : juce::Thread("Nam File Thread"), controller(owner) {
  // JUCE creates its registry of current threads on first use and a running
  // thread uses it until its very end. Creating it here, before this object
  // is complete, makes it outlive this object: at process exit the
  // destructor below waits for a running analysis while the registry is
  // still there.
  juce::Thread::getCurrentThread();
}

AnalysisWorker::~AnalysisWorker() {
  // Wait for a running analysis here, while this object is still whole: the
  // base destructor would wait too, but only after the derived part is gone.
  stopThread(-1);
}

void AnalysisWorker::run() { controller.runAnalysis(); }

LoadController::LoadController() : worker(*this) {}
LoadController::LoadController(WorkAreas& areas) : analysis(std::in_place, areas), worker(*this) {}
LoadController::~LoadController() { worker.stopThread(-1); }

void LoadController::setResultCallback(NamResultCallback newCallback) { callback.store(newCallback); }

void LoadController::setOptions(const AnalysisOptions& newOptions) {
  std::lock_guard lock(optionsMutex);
  options = newOptions;
}

void LoadController::waitForAnalysis() { worker.waitForThreadToExit(-1); }

bool LoadController::load(const wchar_t* path) {
  const std::filesystem::path modelPath = widePathToPath(path);
  if (modelPath.empty()) return false;

  // The run never looks at exit requests, so this waits for it to complete;
  // the model is never dropped or replaced under the worker.
  worker.stopThread(-1);
  model.reset();

  if (!analysis) {
    try {
      analysis.emplace();
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("Not enough memory for the analysis; refusing to load the model");
    }
  }

  model = nam::get_dsp(modelPath);
  if (!model) return false;
  model->Reset(model->GetModelSampleRate(), kMaxAnalysisBlock);

  // Starting the thread publishes everything written above to the worker.
  runPermission.store(true);
  if (!startWorker()) {
    runPermission.store(false);
    model.reset();
    throw std::runtime_error("The analysis thread could not be started");
  }
  return true;
}

bool LoadController::startWorker() {
  if (refuseWorkerStart.load()) return false;
  return worker.startThread(juce::Thread::Priority::normal);
}

void LoadController::runAnalysis() {
  if (!runPermission.load() || !analysis) return;

  AnalysisOptions runOptions;
  {
    std::lock_guard lock(optionsMutex);
    runOptions = options;
  }
  analysis->run(model.get(), runOptions);

  // The receiver copies what it needs: factor lives only during the call
  // and the arrays are overwritten by the next run.
  float factor = 1.0f;
  WorkAreas& areas = analysis->areas();
  if (NamResultCallback receiver = callback.load()) receiver(areas.firG1, areas.firG2, &factor);
  runPermission.store(false);
  threadEnd();
}

void LoadController::threadEnd() {
  // The completion job waits for the worker to end, stopping it after
  // 100 ms. Nothing depends on it: the result has been delivered already and
  // every load waits for the worker itself. The system never creates JUCE's
  // message manager, so callAsync drops the job and the worker simply ends
  // when run() returns; where a host does run JUCE's message loop, the
  // controller must outlive the job (the process-wide one lives until
  // unloading).
  juce::MessageManager::callAsync([this] { windDownWorker(worker); });
}

}  // namespace ombrel
