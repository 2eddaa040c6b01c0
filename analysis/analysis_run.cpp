#include "analysis/analysis_run.h"

#include "analysis/dc_remover.h"
#include "analysis/filter_synthesis.h"
#include "analysis/tone_tests.h"
#include "analysis/transfer_function.h"
#include "analysis/work_areas.h"
#include "spectral/scratch.h"

namespace ombrel {
namespace {

// The three stages, stopping at the first that could not take an array.
// The per-run arrays carried between stages are released on return at the
// latest.
void runStages(nam::DSP* model) {
  ScratchArray smoothed;
  ScratchArray responseDb;
  if (!transferFunctionStage(BLA_x, tmpbuf_y, G2IR, smoothed, responseDb)) return;
  const bool tonesDone = toneTestStage(model, smoothed.get());
  smoothed.reset();
  if (!tonesDone) return;
  filterCurveStage(responseDb.get());
}

}  // namespace

void runAnalysis(nam::DSP* model) {
  // The engine's process takes a non-const input pointer but only reads it.
  if (model != nullptr) model->process(const_cast<float*>(BLA_x), tmpbuf_y, kExcitationLength);
  for (float& value : DcRemove_d) value = 0.0f;
  removeDc(tmpbuf_y, kExcitationLength, DcRemove_d);

  runStages(model);
  fillResultFilters();
}

}  // namespace ombrel
