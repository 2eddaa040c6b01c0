// Functions whose inner loops are written with std::fma are marked
// OMBREL_FMA_CLONES. In a portable x86-64 build the compiler makes two copies
// of each, one for processors with FMA instructions and one for the
// baseline, and the loader picks one when the program starts. Both copies
// compute the same correctly rounded fused operations (the baseline's calls
// the maths library's fma, which is exact too), so the choice changes speed,
// never a result. Builds that already target FMA (or another processor)
// need no copies. Under ThreadSanitizer the loader's choice would run before
// the sanitizer's runtime is ready (a crash at start), so such builds keep one
// copy too.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBREL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OMBREL_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && defined(__ELF__) && !defined(__FMA__) && !defined(OMBREL_THREAD_SANITIZER) && \
    (defined(__GNUC__) || defined(__clang__))
#define OMBREL_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define OMBREL_FMA_CLONES
#endif
