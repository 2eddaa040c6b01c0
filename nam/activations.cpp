#include "nam/activations.h"

#include <cmath>

// Eigen's packet types are vector types with alignment attributes, which GCC
// drops (and says so) when they become template arguments; and GCC 12 flags
// the "undefined" source operands inside its own AVX-512 intrinsics as
// maybe-uninitialized once they are inlined here. Neither is a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace nam::activations {

ActivationTanh TANH;
ActivationHardTanh HARD_TANH;
ActivationFastTanh FAST_TANH;
ActivationReLU RELU;
ActivationLeakyReLU LEAKY_RELU;
ActivationSigmoid SIGMOID;

// Defined after the instances in this unit, so they exist when it is filled.
std::unordered_map<std::string, Activation*> Activation::_activations = {
    {"Tanh", &TANH},   {"Hardtanh", &HARD_TANH},    {"Fasttanh", &FAST_TANH},
    {"ReLU", &RELU},   {"LeakyReLU", &LEAKY_RELU}, {"Sigmoid", &SIGMOID},
};

Activation* Activation::get_activation(const std::string& name) {
  const auto it = _activations.find(name);
  return it == _activations.end() ? nullptr : it->second;
}

namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr long kLanes = Eigen::internal::unpacket_traits<Packet>::size;

// Applies a packet kernel to every value. The tail goes through the same
// kernel in a padded packet rather than a scalar fallback, so a value's result
// never depends on where it sits in the run (and so on how a signal was cut
// into blocks).
template <typename Kernel>
void apply_packets(float* data, long size, Kernel kernel) {
  using namespace Eigen::internal;
  long i = 0;
  for (; i + kLanes <= size; i += kLanes)
    pstoreu(data + i, kernel(ploadu<Packet>(data + i)));
  if (i < size) {
    alignas(64) float pad[kLanes] = {};
    const long rest = size - i;
    for (long k = 0; k < rest; ++k)
      pad[k] = data[i + k];
    pstore(pad, kernel(pload<Packet>(pad)));
    for (long k = 0; k < rest; ++k)
      data[i + k] = pad[k];
  }
}

}  // namespace

void ActivationTanh::apply(float* data, long size) {
  apply_packets(data, size, [](const Packet& x) { return Eigen::internal::ptanh(x); });
}

void ActivationSigmoid::apply(float* data, long size) {
  apply_packets(data, size, [](const Packet& x) {
    using namespace Eigen::internal;
    const Packet one = pset1<Packet>(1.0f);
    return pdiv(one, padd(one, pexp(pnegate(x))));
  });
}

void ActivationHardTanh::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) {
    float x = data[i];
    x = x < -1.0f ? -1.0f : x;
    data[i] = x > 1.0f ? 1.0f : x;
  }
}

void ActivationFastTanh::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) {
    const float x = data[i];
    const float a = std::fabs(x);
    const float s = x * x;
    const float numerator = x * (2.4555075f + 2.4555075f * a + (0.89322984f + 0.82122666f * a) * s);
    const float denominator = 2.4450665f + (2.4450665f + s) * std::fabs(x + 0.8146427f * x * a);
    data[i] = numerator / denominator;
  }
}

void ActivationReLU::apply(float* data, long size) {
  // A NaN compares false and -0 is not above 0: both become +0.
  for (long i = 0; i < size; ++i)
    data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void ActivationLeakyReLU::apply(float* data, long size) {
  for (long i = 0; i < size; ++i)
    data[i] = data[i] > 0.0f ? data[i] : data[i] * 0.01f;
}

}  // namespace nam::activations
