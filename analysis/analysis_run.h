// The measurement of one model, on the process-wide work areas: the
// excitation pass, the transfer-function, tone-test and filter-curve stages,
// and the result filters. Worker thread (or a test's own thread between
// runs); the work areas must not be in use elsewhere.
#pragma once

#include "nam/dsp.h"

namespace ombrel {

// Drives `model` (null: every processing call is skipped and the stages work
// on what tmpbuf_y holds) with BLA_x and then the 94 tones, as one
// continuous stream of 8192 + 94 x 10240 samples, and leaves the result in
// NamFirG1 and NamFirG2. When a per-run array cannot be taken, the stage
// that needs it and all later ones are skipped and the result filters are
// filled from G1IR and G2IR as they stand.
void runAnalysis(nam::DSP* model);

}  // namespace ombrel
