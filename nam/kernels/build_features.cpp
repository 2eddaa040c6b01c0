// The instruction-set features that the build as a whole was compiled for
// (more than the target's baseline only when OMBREL_NATIVE is on). This unit
// is compiled with the build's flags and holds data only, so that the
// processor check (dispatch.cpp, compiled for the baseline) can read it
// without running any code compiled with those flags.
#include "nam/kernels/dispatch.h"

namespace nam::kernels {

extern const unsigned kBuildFeatures;

const unsigned kBuildFeatures = 0u
#if defined(__SSE3__)
                                | kSse3
#endif
#if defined(__SSSE3__)
                                | kSsse3
#endif
#if defined(__SSE4_1__)
                                | kSse41
#endif
#if defined(__SSE4_2__)
                                | kSse42
#endif
#if defined(__POPCNT__)
                                | kPopcnt
#endif
#if defined(__AVX__)
                                | kAvx
#endif
#if defined(__AVX2__)
                                | kAvx2
#endif
#if defined(__FMA__)
                                | kFma
#endif
#if defined(__BMI__)
                                | kBmi
#endif
#if defined(__BMI2__)
                                | kBmi2
#endif
#if defined(__AVX512F__)
                                | kAvx512f
#endif
#if defined(__AVX512DQ__)
                                | kAvx512dq
#endif
#if defined(__AVX512BW__)
                                | kAvx512bw
#endif
#if defined(__AVX512VL__)
                                | kAvx512vl
#endif
#if defined(__AVX512CD__)
                                | kAvx512cd
#endif
    ;

}  // namespace nam::kernels
