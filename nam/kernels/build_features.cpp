// The instruction-set features that the build as a whole was compiled for
// (more than the target's baseline only when OMBREL_NATIVE is on). This unit
// is compiled with the build's flags and holds data only, so that the
// processor check (dispatch.cpp, compiled for the baseline) can read it
// without running any code compiled with those flags.
#include "nam/kernels/compiled_features.h"

namespace nam::kernels {

extern const unsigned kBuildFeatures;

const unsigned kBuildFeatures = kCompiledFeatures;

}  // namespace nam::kernels
