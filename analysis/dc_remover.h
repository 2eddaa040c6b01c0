// The DC remover every model output passes through: a direct-form
// second-order high-pass (Butterworth, corner 50 Hz at 48 kHz), in single
// precision with explicitly fused multiply-adds.
#pragma once

#include <bit>
#include <cstdint>

namespace ombrel {

// Coefficients taken from their exact bit patterns. Their zeros are not
// exactly at DC: the gain at 0 Hz is (b0+b1+b2)/(1+a1+a2), about 0.0112.
inline constexpr float kDcB0 = std::bit_cast<float>(std::uint32_t{0x3F7ED167});  //  0.99538273
inline constexpr float kDcB1 = std::bit_cast<float>(std::uint32_t{0xBFFED163});  // -1.99076498
inline constexpr float kDcB2 = kDcB0;
inline constexpr float kDcA1 = std::bit_cast<float>(std::uint32_t{0xBFFED0B3});  // -1.99074399
inline constexpr float kDcA2 = std::bit_cast<float>(std::uint32_t{0x3F7DA432});  //  0.99078667

// Filters `count` samples in place. `state` is four floats, x[n-1], x[n-2],
// y[n-1], y[n-2]: read as the starting state, left holding the final state,
// so consecutive calls run as one continuous signal. count <= 0 does nothing.
void removeDc(float* samples, int count, float* state);

// samples[n] -= offset for `count` samples; does nothing when offset is 0,
// so a model without an offset passes bit for bit as it came.
void removeOffset(float* samples, int count, float offset);

// |H(e^jw)| of the filter at bin `bin` of an 8192-point transform, evaluated
// analytically in double precision from the single-precision coefficients.
double dcRemoverGain(double bin);

// What a measurement taken through the filter is divided by to take the
// filter out again: its gain at `bin`, but never less than -40 dB (0.01).
// The gain falls to -39 dB at DC and about -52 dB at bin 1; dividing by
// it there would lift the rounding noise of the quietest bins by up to
// 50 dB, while the floor keeps every bin from bin 2 up exact.
inline constexpr double kDcCompensationFloor = 0.01;
double dcCompensationDivisor(double bin);

}  // namespace ombrel
