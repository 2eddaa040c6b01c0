// Single-precision complex FFT kernels: mixed radix-4/radix-2
// decimation-in-frequency transforms with natural-order output, and the
// twiddle table that both read.
//
// Layout. A complex array of N points is interleaved: point n occupies
// floats 2n (real part) and 2n + 1 (imaginary part), 2N floats in all.
//
// Scaling. The forward transform is unscaled:
//   y[k] = sum over n of x[n]·e^(-j2πnk/N),             k = 0..N-1.
// The inverse divides by n_max (multiplies every output value by the
// single-precision reciprocal 1/n_max):
//   y[n] = (1/n_max)·sum over k of x[k]·e^(+j2πnk/N),   n = 0..N-1.
// All N points come back (no real-input symmetry is assumed or used).
//
// Allowed sizes: N a power of two, at least 4, with n_min = fftNMin(N) and
// n_max = N. The kernels check nothing: other sizes, a table built for
// another size, or overlapping x and y give wrong results.
//
// Everything here is stateless and safe from any thread on distinct arrays;
// a table, once built, may be read by any number of transforms at once.
#pragma once

namespace ombrel {

// Twiddle table for an N-point transform. It is a run of blocks, one for
// each step j = 1, 4, 16, ... up to and including N/4, the block for j = 1
// first, without gaps. The block for step j holds one entry for every
// i = 0, j, 2j, ... below N/4, in increasing order; an entry is six floats
//   cos θ, sin θ, cos 2θ, sin 2θ, cos 3θ, sin 3θ   with θ = 2π·i/N.
// The angle m·θ is formed in double precision from the constants
// 6.283185308, 12.566370616 and 18.849555924 (multiples of 3.141592654),
// rounded to float, and its cosine and sine are taken in float.
// For N = 8192: 2730 entries, 16,380 floats.

// How the angle i·(m·6.283185308) is scaled to the transform size. For a
// power-of-two N both give the same table.
enum class TwiddleScaling {
  DivideByN,          // i·c / N
  MultiplyByInverseN  // i·c · (1/N)
};

// Number of entries (six floats each) in the table for N; 0 when N < 4.
int twiddleEntryCount(int N);

// Number of floats in the table for N: 6·twiddleEntryCount(N), always fewer
// than 2N.
int twiddleFloatCount(int N);

// Writes the twiddle table for N into w, which holds at least
// twiddleFloatCount(N) floats. Writes nothing when N < 4.
void buildTwiddleTable(int N, float* w, TwiddleScaling scaling = TwiddleScaling::DivideByN);

// The n_min argument for N: 4 when N is a power of 4 (repeated division by
// 4 reaches exactly 1), otherwise 2.
int fftNMin(int N);

// Forward transform (unscaled) of the N points of x into y in natural order.
//   x     N complex points; used as work space and overwritten.
//   w     twiddle table built for N.
//   y     N complex points of output; must not overlap x.
//   n_min fftNMin(N).
//   n_max the size that sets the output indexing; pass N.
// Allocates nothing and touches only x, w and y. N < 1 does nothing.
void DSPF_sp_fftSPxSP_natural(int N, float* x, const float* w, float* y, int n_min, int n_max);

// Inverse transform: the same arguments, with every output value multiplied
// by 1/n_max (float reciprocal), so a forward-then-inverse pair with
// n_max = N returns the input.
void DSPF_sp_ifftSPxSP_natural(int N, float* x, const float* w, float* y, int n_min, int n_max);

}  // namespace ombrel
