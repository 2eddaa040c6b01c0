// Eigen's packet types are vector types with alignment attributes, which GCC
// drops (and says so) when they become template arguments; and GCC 12 flags
// the "undefined" source operands inside its own AVX-512 intrinsics as
// (maybe-)uninitialized once they are inlined here. Neither is a fault.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "nam/activations.h"

#include <cmath>

namespace nam::activations {

ActivationTanh TANH;
ActivationHardTanh HARD_TANH;
ActivationFastTanh FAST_TANH;
ActivationReLU RELU;
ActivationLeakyReLU LEAKY_RELU;
ActivationSigmoid SIGMOID;

// Defined after the instances in this unit, so they exist when it is filled.
std::unordered_map<std::string, Activation*> Activation::_activations = {
    {"Tanh", &TANH}, {"Hardtanh", &HARD_TANH},   {"Fasttanh", &FAST_TANH},
    {"ReLU", &RELU}, {"LeakyReLU", &LEAKY_RELU}, {"Sigmoid", &SIGMOID},
};

Activation* Activation::get_activation(const std::string& name) {
  const auto it = _activations.find(name);
  return it == _activations.end() ? nullptr : it->second;
}

namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr long kLanes = Eigen::internal::unpacket_traits<Packet>::size;

// Applies a packet kernel to every value. Every value goes through the same
// full-width packet function wherever it sits, so its result never depends
// on its position in the run (and so on how a signal was cut into blocks):
// a ragged end is covered by one more packet that ends at the last value,
// computed from the original values before the loop and stored after it
// (the lanes it shares with the last full packet get identical results); a
// run shorter than a packet goes through a padded packet.
template <typename Kernel>
void apply_packets(float* data, long size, Kernel kernel) {
  using namespace Eigen::internal;
  if (size < kLanes) {
    if (size < 1) return;
    alignas(64) float pad[kLanes] = {};
    for (long k = 0; k < size; ++k) pad[k] = data[k];
    pstore(pad, kernel(pload<Packet>(pad)));
    for (long k = 0; k < size; ++k) data[k] = pad[k];
    return;
  }
  const bool ragged = size % kLanes != 0;
  const Packet last = ragged ? kernel(ploadu<Packet>(data + size - kLanes)) : pset1<Packet>(0.0f);
  for (long i = 0; i + kLanes <= size; i += kLanes) pstoreu(data + i, kernel(ploadu<Packet>(data + i)));
  if (ragged) pstoreu(data + size - kLanes, last);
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
  for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void ActivationLeakyReLU::apply(float* data, long size) {
  for (long i = 0; i < size; ++i) data[i] = data[i] > 0.0f ? data[i] : data[i] * 0.01f;
}

}  // namespace nam::activations
