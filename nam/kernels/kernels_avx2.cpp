// The AVX2 + FMA kernel table (x86-64 only; built with -mavx2 -mfma).
#define OMBREL_KERNEL_NS avx2
#define OMBREL_KERNEL_NAME "avx2"
#define OMBREL_KERNEL_NEEDS (kAvx | kAvx2 | kFma)
#define Eigen ombrel_eigen_avx2
#include "nam/kernels/kernels_impl.inc"
