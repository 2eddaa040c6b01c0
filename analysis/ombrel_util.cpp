// The default instance and the process-wide names that refer to it.
#include "analysis/ombrel_util.h"

namespace {

// Defined in this order on purpose: the controller is made after the areas
// its analysis runs on and destroyed before them; the controller itself
// waits for a running analysis before it drops its model.
ombrel::WorkAreas defaultAreas;
ombrel::LoadController defaultController(defaultAreas);

}  // namespace

std::unique_ptr<nam::DSP>& OmbrelUtility::namModel = defaultController.currentModel();
std::atomic<NamResultCallback>& OmbrelUtility::callBackFunc = defaultController.resultCallback();
std::atomic<bool>& OmbrelUtility::startThread = defaultController.runPermissionFlag();
NamFileThread& OmbrelUtility::thread = defaultController.workerThread();

void OmbrelUtility::setLoadNamEndCallBack(NamResultCallback callback) { defaultController.setResultCallback(callback); }
bool OmbrelUtility::loadNamFile(const wchar_t* path) { return defaultController.load(path); }
void OmbrelUtility::threadEnd() { defaultController.threadEnd(); }

ombrel::LoadController& ombrel::defaultLoadController() { return defaultController; }

float (&tmpbuf)[ombrel::kToneLength] = defaultAreas.tone;
float (&tmpbuf_y)[ombrel::kToneLength] = defaultAreas.output;
float (&DcRemove_d)[ombrel::kDcStateSize] = defaultAreas.dcState;
float (&ToneTestOutputLevels)[ombrel::kToneCount] = defaultAreas.toneLevels;
float (&ToneTestOutputLevelsThird)[ombrel::kThirdToneCount] = defaultAreas.toneLevelsThird;
float (&g1GainsDb)[ombrel::kToneCount] = defaultAreas.g1GainsDb;
float (&G1IR)[ombrel::kFullCircle] = defaultAreas.g1Ir;
float (&G2IR)[ombrel::kFullCircle] = defaultAreas.g2Ir;
float (&NamFirG1)[ombrel::kFirLength] = defaultAreas.firG1;
float (&NamFirG2)[ombrel::kFirLength] = defaultAreas.firG2;
