// The AVX-512 kernel table (x86-64 only; built with AVX-512 F and DQ, AVX2
// and FMA).
#define OMBREL_KERNEL_NS avx512
#define OMBREL_KERNEL_NAME "avx512"
#define OMBREL_KERNEL_NEEDS (kAvx | kAvx2 | kFma | kAvx512f | kAvx512dq)
#define Eigen ombrel_eigen_avx512
#include "nam/kernels/kernels_impl.inc"
