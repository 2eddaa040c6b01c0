// Filter-curve stage: the g1 curve spread from the tone gains, the g2 curve
// as the rest of the small-signal response (D1 + D2 = response in dB), their
// linear magnitudes over the full 8192-point circle, the minimum-phase
// impulse responses, and the 1024-tap result filters.
#pragma once

#include "analysis/work_areas.h"

namespace ombrel {

// D1 over 4096 bins from the 94 tone gains (dB): the first gain below bin
// 10, linear in log10 of the bin number between tone bins, the last gain
// from bin 2488 on.
void g1Curve(const float* gainsDb, float* D1);

// D2[n] = responseDb[n] - D1[n], 4096 bins.
void g2Curve(const float* responseDb, const float* D1, float* D2);

// M (8192 floats) = 10^(D/20) for bins 0..4095, mirrored about 4095.5:
// M[8191 - k] = M[k], so M[4096] = M[4095] and M[8191] = M[0].
void fullCircleMagnitude(const float* curveDb, float* M);

// fir[j] = impulseResponse[1023 - j] for j = 0..1023: the first 1024 samples
// in reversed time order, untapered.
void extractFir(const float* impulseResponse, float* fir);

// Steps up to the minimum-phase responses, on `a`: a.d1 from a.g1GainsDb,
// a.d2 from a.responseDb, a.m1 and a.m2, then a.g1Ir and a.g2Ir. Returns
// false when a minimum-phase synthesis could not run (its response is then
// left as it was).
bool filterCurveStage(WorkAreas& a);

// Fills a.firG1 and a.firG2 from a.g1Ir and a.g2Ir as they stand.
void fillResultFilters(WorkAreas& a);

}  // namespace ombrel
