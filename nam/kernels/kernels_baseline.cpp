// The baseline kernel table: the target's default instruction set (SSE2 on
// x86-64, NEON on arm64), which every processor of the target has.
#define OMBREL_KERNEL_NS baseline
#if defined(__aarch64__)
#define OMBREL_KERNEL_NAME "neon"
#elif defined(__x86_64__)
#define OMBREL_KERNEL_NAME "sse2"
#else
#define OMBREL_KERNEL_NAME "generic"
#endif
#define OMBREL_KERNEL_NEEDS 0u
#define Eigen ombrel_eigen_baseline
#include "nam/kernels/kernels_impl.inc"
