// The element functions run in the kernel table chosen for the processor
// (nam/kernels/kernels_impl.inc holds them).
#include "nam/activations.h"

#include "nam/kernels/dispatch.h"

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

void ActivationTanh::apply(float* data, long size) { kernels::active().tanh(data, size); }

void ActivationSigmoid::apply(float* data, long size) { kernels::active().sigmoid(data, size); }

void ActivationHardTanh::apply(float* data, long size) { kernels::active().hard_tanh(data, size); }

void ActivationFastTanh::apply(float* data, long size) { kernels::active().fast_tanh(data, size); }

void ActivationReLU::apply(float* data, long size) { kernels::active().relu(data, size); }

void ActivationLeakyReLU::apply(float* data, long size) { kernels::active().leaky_relu(data, size); }

}  // namespace nam::activations
