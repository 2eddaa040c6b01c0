#include "analysis/ombrel_util.h"

#include "analysis/wide_path.h"
#include "analysis/worker_wind_down.h"
#include "nam/get_dsp.h"

#include <juce_events/juce_events.h>

#include <filesystem>
#include <utility>

namespace {
// Largest block the analysis passes to the model in one call.
constexpr int kMaxAnalysisBlock = 10240;
}  // namespace

// Defined in this order on purpose: at unloading the thread object goes
// first (waiting for a running analysis), then the model it was reading.
std::unique_ptr<nam::DSP> OmbrelUtility::namModel;
std::atomic<NamResultCallback> OmbrelUtility::callBackFunc{nullptr};
std::atomic<bool> OmbrelUtility::startThread{false};
NamFileThread OmbrelUtility::thread;

void OmbrelUtility::setLoadNamEndCallBack(NamResultCallback callback) { callBackFunc.store(callback); }

bool OmbrelUtility::loadNamFile(const wchar_t* path) {
  const std::filesystem::path modelPath = ombrel::widePathToPath(path);
  if (modelPath.empty()) return false;

  // The run never looks at exit requests, so this waits for it to complete;
  // the model is never dropped or replaced under the worker.
  thread.stopThread(-1);
  namModel.reset();

  namModel = nam::get_dsp(modelPath);
  if (!namModel) return false;
  namModel->Reset(namModel->GetModelSampleRate(), kMaxAnalysisBlock);

  // Starting the thread publishes everything written above to the worker.
  startThread.store(true);
  thread.startThread(juce::Thread::Priority::normal);
  return true;
}

void OmbrelUtility::threadEnd() {
  juce::MessageManager::callAsync([] { ombrel::windDownWorker(OmbrelUtility::thread); });
}
