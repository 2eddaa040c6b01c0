#include "analysis/analysis_run.h"
#include "analysis/ombrel_util.h"
#include "analysis/work_areas.h"

NamFileThread::NamFileThread() : juce::Thread("Nam File Thread") {
  // JUCE creates its registry of current threads on first use and a running
  // thread uses it until its very end. Creating it here, before this object
  // is complete, makes it outlive this object: at process exit the
  // destructor below waits for a running analysis while the registry is
  // still there.
  juce::Thread::getCurrentThread();
}

NamFileThread::~NamFileThread() {
  // Wait for a running analysis here, while this object is still whole: the
  // base destructor would wait too, but only after the derived part is gone.
  stopThread(-1);
}

void NamFileThread::run() {
  if (!OmbrelUtility::startThread.load()) return;

  ombrel::runAnalysis(OmbrelUtility::namModel.get());

  // The receiver copies what it needs: factor lives only during the call
  // and the arrays are overwritten by the next run.
  float factor = 1.0f;
  if (NamResultCallback callback = OmbrelUtility::callBackFunc.load()) callback(NamFirG1, NamFirG2, &factor);
  OmbrelUtility::startThread.store(false);
  OmbrelUtility::threadEnd();
}
