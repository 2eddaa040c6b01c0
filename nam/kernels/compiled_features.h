// The instruction-set features (Feature) that the including unit is compiled
// for, from the compiler's predefined macros.
#pragma once

#include "nam/kernels/kernels.h"

namespace nam::kernels {

// Builds a bit mask at compile time: each instruction-set macro that the compiler predefines under
// the current flags adds its Feature bit, and with none defined the value is 0. For example, SSE3
// and AVX alone give 1 + 32 = 33. A namespace-scope constexpr has internal linkage, so units built
// with different flags each hold their own value. build_features.cpp stores its value in
// kBuildFeatures, which the startup check in dispatch.cpp compares with the detected features.
constexpr unsigned kCompiledFeatures = 0u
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
