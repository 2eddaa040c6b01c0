// Functions whose inner loops are written with std::fma are marked
// OMBREL_FMA_CLONES. In a portable x86-64 build the compiler makes two copies
// of each, one for processors with FMA instructions and one for the
// baseline, and the loader picks one when the program starts. Both copies
// compute the same correctly rounded fused operations (the baseline's calls
// the maths library's fma, which is exact too), so the choice changes speed,
// never a result. Builds that already target FMA (or another processor)
// need no copies.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && !defined(__FMA__) && (defined(__GNUC__) || defined(__clang__))
#define OMBREL_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define OMBREL_FMA_CLONES
#endif
