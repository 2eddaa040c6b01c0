// Element-wise activation functions and their process-wide registry.
//
// An activation works in place on a run of consecutive floats. The matrix and
// block forms hand such a run to the element form without copying, so a view
// must cover consecutive memory: a whole matrix, whole columns, or a run of
// rows inside one column.
//
// Accuracy: "Tanh" is a clamped rational function of degree 9/8 (x P(x^2)
// / Q(x^2), a minimax fit of the relative error: nam/kernels/
// kernels_impl.inc), "Sigmoid" Eigen's vectorized pexp (a Cephes-style
// polynomial with exact exponent scaling), always at full packet width (a
// ragged end is covered by an overlapping packet, a run shorter than a packet
// by a padded one), so every value gets the same function wherever it sits
// in the run. Measured against double-precision tanh and
// 1/(1+e^-x): tanh within 6 ULP (measured on the test's sweep: 4 with FMA,
// 5 without; a sweep in relative steps of 1e-5 finds 5 and 6, as it does for Eigen's
// ptanh) or 1e-7 absolute, sigmoid within 4 ULP or 1e-7 absolute (tests/nam/
// test_activations.cpp holds the sweep). NaN stays NaN; tanh(+-inf) and
// sigmoid(+-inf) are within that bound of +-1, 0 and 1.
// The other four functions are exact as written below.
//
// Threads: the registry is filled while the library loads and never changes;
// instances hold no state, so any thread may call any of this at any time.
#pragma once

#include "nam/kernels/kernels.h"

#include <Eigen/Dense>

#include <string>
#include <unordered_map>

namespace nam::activations {

class Activation {
public:
  virtual ~Activation() = default;

  virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), matrix.rows() * matrix.cols()); }
  // The view must be a run of rows inside one column, or whole columns.
  virtual void apply(Eigen::Block<Eigen::MatrixXf> block) { apply(block.data(), block.rows() * block.cols()); }
  virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) {
    apply(block.data(), block.rows() * block.cols());
  }
  // The element function, in place on data[0 .. size-1]; size < 1 does nothing.
  virtual void apply(float* data, long size) = 0;
  // The same function as a product's epilogue applies it (kNone: it has none).
  virtual kernels::ElementFunction epilogue_function() const { return kernels::ElementFunction::kNone; }

  // The registered instance for name (exact, case-sensitive), or nullptr.
  static Activation* get_activation(const std::string& name);

  // The six registered activations, keyed by their model-file names.
  static std::unordered_map<std::string, Activation*> _activations;
};

// tanh, vectorized (accuracy above).
class ActivationTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
  kernels::ElementFunction epilogue_function() const override { return kernels::ElementFunction::kTanh; }
};

// -1 below -1, 1 above 1, x otherwise; NaN stays NaN.
class ActivationHardTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
  kernels::ElementFunction epilogue_function() const override { return kernels::ElementFunction::kHardTanh; }
};

// Rational approximation of tanh, odd, |f| tends to about 1.0081.
class ActivationFastTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
};

// maxNum(x, 0): NaN gives 0, -0 gives +0.
class ActivationReLU : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
  kernels::ElementFunction epilogue_function() const override { return kernels::ElementFunction::kRelu; }
};

// x above 0, 0.01 x otherwise; NaN stays NaN.
class ActivationLeakyReLU : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
};

// 1 / (1 + e^-x), vectorized (accuracy above).
class ActivationSigmoid : public Activation {
public:
  using Activation::apply;
  void apply(float* data, long size) override;
};

extern ActivationTanh TANH;
extern ActivationHardTanh HARD_TANH;
extern ActivationFastTanh FAST_TANH;
extern ActivationReLU RELU;
extern ActivationLeakyReLU LEAKY_RELU;
extern ActivationSigmoid SIGMOID;

}  // namespace nam::activations
