// Direct per-sample double-precision formulations of the architectures, for
// checking the blocked single-precision engine against; the engine's tests
// and the differential fuzz target share them. They use none of the engine's
// code (only its plain shape struct, LayerArrayParams): each draws the flat
// weight list in file order from a source with next() (and positive() for
// the batch norm's variances and epsilon, which must be positive) and
// evaluates time-domain sums over the whole signal, with silence before the
// first sample. Also the random values that the engine's tests share.
#pragma once

#include "nam/model_config.h"
#include "tools/model_documents.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace nam_test {

// The element functions, in double.
inline double activation(const std::string& name, double x) {
  if (name == "Tanh") return std::tanh(x);
  if (name == "Sigmoid") return 1.0 / (1.0 + std::exp(-x));
  if (name == "ReLU") return x > 0.0 ? x : 0.0;
  if (name == "LeakyReLU") return x > 0.0 ? x : 0.01 * x;
  if (name == "Hardtanh") return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x);
  if (name == "Fasttanh") {
    const double a = std::fabs(x), s = x * x;
    return x * (2.4555075 + 2.4555075 * a + (0.89322984 + 0.82122666 * a) * s) /
           (2.4450665 + (2.4450665 + s) * std::fabs(x + 0.8146427 * x * a));
  }
  throw std::logic_error("no such activation: " + name);
}

// Reads the flat weight list front to back.
class Reader {
public:
  explicit Reader(const std::vector<float>& weights) : _weights(weights) {}
  double next() {
    if (_pos >= _weights.size()) throw std::logic_error("reference read past the weights");
    return _weights[_pos++];
  }
  // The weights a test gives are taken as they are.
  double positive() { return next(); }
  std::size_t position() const { return _pos; }
  void expect_all_read() const {
    if (_pos != _weights.size()) throw std::logic_error("reference left weights unread");
  }

private:
  const std::vector<float>& _weights;
  std::size_t _pos = 0;
};

// signal[channel][t]
using Signal = std::vector<std::vector<double>>;

inline Signal zeros(std::size_t channels, std::size_t length) {
  return Signal(channels, std::vector<double>(length, 0.0));
}

// --- The formulations, on any weight source ---------------------------------

namespace reference {

// Linear: `taps` weights, newest sample first, then the bias if any.
template <class Weights, class Input>
std::vector<double> linear(int taps, bool bias, Weights& r, const Input& input) {
  std::vector<double> h(static_cast<std::size_t>(taps));
  for (double& v : h) v = r.next();
  const double b = bias ? r.next() : 0.0;
  std::vector<double> out(input.size());
  for (std::size_t t = 0; t < input.size(); ++t) {
    double sum = b;
    for (std::size_t k = 0; k < h.size() && k <= t; ++k) sum += h[k] * static_cast<double>(input[t - k]);
    out[t] = sum;
  }
  return out;
}

template <class Weights, class Input>
std::vector<double> wavenet(const std::vector<nam::wavenet::LayerArrayParams>& arrays, Weights& r, const Input& input) {
  const std::size_t n = input.size();
  Signal condition = zeros(1, n);
  for (std::size_t t = 0; t < n; ++t) condition[0][t] = input[t];
  Signal array_input = condition;
  Signal head;  // the preceding array's head output; empty for the first array
  for (const auto& p : arrays) {
    const std::size_t C = p.channels, K = p.kernel_size, O = p.gated ? 2 * C : C;
    const std::size_t in = array_input.size();
    // Rechannel, no bias.
    Signal x = zeros(C, n);
    for (std::size_t i = 0; i < C; ++i) {
      std::vector<double> w(in);
      for (double& v : w) v = r.next();
      for (std::size_t t = 0; t < n; ++t)
        for (std::size_t j = 0; j < in; ++j) x[i][t] += w[j] * array_input[j][t];
    }
    Signal head_in = head.empty() ? zeros(C, n) : head;
    for (int dilation : p.dilations) {
      // conv[o][j][k], then bias, condition mix, residual mix and bias.
      std::vector<double> conv(O * C * K), conv_bias(O), cond(O), res(C * C), res_bias(C);
      for (std::size_t o = 0; o < O; ++o)
        for (std::size_t j = 0; j < C; ++j)
          for (std::size_t k = 0; k < K; ++k) conv[(o * C + j) * K + k] = r.next();
      for (double& v : conv_bias) v = r.next();
      for (double& v : cond) v = r.next();
      for (double& v : res) v = r.next();
      for (double& v : res_bias) v = r.next();
      Signal next = zeros(C, n);
      for (std::size_t t = 0; t < n; ++t) {
        std::vector<double> z(O);
        for (std::size_t o = 0; o < O; ++o) {
          double sum = conv_bias[o] + cond[o] * condition[0][t];
          for (std::size_t k = 0; k < K; ++k) {
            // Tap k looks (K - 1 - k) dilations back.
            const long back = static_cast<long>(dilation) * static_cast<long>(K - 1 - k);
            const long tt = static_cast<long>(t) - back;
            if (tt < 0) continue;
            for (std::size_t j = 0; j < C; ++j) sum += conv[(o * C + j) * K + k] * x[j][tt];
          }
          z[o] = sum;
        }
        std::vector<double> a(C);
        for (std::size_t c = 0; c < C; ++c)
          a[c] = p.gated ? activation(p.activation, z[c]) * activation("Sigmoid", z[C + c])
                         : activation(p.activation, z[c]);
        for (std::size_t c = 0; c < C; ++c) {
          head_in[c][t] += a[c];
          double sum = res_bias[c];
          for (std::size_t j = 0; j < C; ++j) sum += res[c * C + j] * a[j];
          next[c][t] = x[c][t] + sum;
        }
      }
      x = std::move(next);
    }
    // Head rechannel: rows of C values, then the bias.
    const std::size_t H = p.head_size;
    std::vector<double> hw(H * C), hb(H, 0.0);
    for (double& v : hw) v = r.next();
    if (p.head_bias)
      for (double& v : hb) v = r.next();
    head = zeros(H, n);
    for (std::size_t h = 0; h < H; ++h)
      for (std::size_t t = 0; t < n; ++t) {
        double sum = hb[h];
        for (std::size_t c = 0; c < C; ++c) sum += hw[h * C + c] * head_in[c][t];
        head[h][t] = sum;
      }
    array_input = std::move(x);
  }
  const double scale = r.next();
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) out[t] = scale * head[0][t];
  return out;
}

template <class Weights, class Input>
std::vector<double> lstm(int num_layers, int input_size, int hidden_size, Weights& r, const Input& input) {
  const std::size_t H = hidden_size;
  struct Cell {
    std::size_t I;
    std::vector<double> w, b, h, c;
  };
  std::vector<Cell> cells;
  for (int l = 0; l < num_layers; ++l) {
    Cell cell;
    cell.I = l == 0 ? input_size : hidden_size;
    // Rows of [input, hidden] for the gates input, forget, cell, output.
    cell.w.resize(4 * H * (cell.I + H));
    for (double& v : cell.w) v = r.next();
    cell.b.resize(4 * H);
    for (double& v : cell.b) v = r.next();
    cell.h.resize(H);
    for (double& v : cell.h) v = r.next();
    cell.c.resize(H);
    for (double& v : cell.c) v = r.next();
    cells.push_back(std::move(cell));
  }
  std::vector<double> head(H);
  for (double& v : head) v = r.next();
  const double head_bias = r.next();
  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::vector<double> out(input.size());
  for (std::size_t t = 0; t < input.size(); ++t) {
    if (cells.empty()) {
      out[t] = input[t];
      continue;
    }
    std::vector<double> x{static_cast<double>(input[t])};
    for (Cell& cell : cells) {
      const std::size_t cols = cell.I + H;
      std::vector<double> g(4 * H);
      for (std::size_t row = 0; row < 4 * H; ++row) {
        double sum = cell.b[row];
        for (std::size_t j = 0; j < cell.I; ++j) sum += cell.w[row * cols + j] * x[j];
        for (std::size_t j = 0; j < H; ++j) sum += cell.w[row * cols + cell.I + j] * cell.h[j];
        g[row] = sum;
      }
      for (std::size_t i = 0; i < H; ++i)
        cell.c[i] = sigmoid(g[H + i]) * cell.c[i] + sigmoid(g[i]) * std::tanh(g[2 * H + i]);
      for (std::size_t i = 0; i < H; ++i) cell.h[i] = sigmoid(g[3 * H + i]) * std::tanh(cell.c[i]);
      x = cell.h;
    }
    double sum = head_bias;
    for (std::size_t i = 0; i < H; ++i) sum += head[i] * cells.back().h[i];
    out[t] = sum;
  }
  return out;
}

template <class Weights, class Input>
std::vector<double> convnet(int channels, const std::vector<int>& dilations, bool batchnorm, const std::string& act,
                            Weights& r, const Input& input) {
  const std::size_t n = input.size(), C = channels;
  Signal x = zeros(1, n);
  for (std::size_t t = 0; t < n; ++t) x[0][t] = input[t];
  for (int d : dilations) {
    const std::size_t in = x.size();
    // w[o][j][k]: tap 0 looks d samples back, tap 1 at the current sample.
    std::vector<double> w(C * in * 2), bias(C, 0.0), scale(C, 1.0), offset(C, 0.0);
    for (double& v : w) v = r.next();
    if (!batchnorm) {
      for (double& v : bias) v = r.next();
    } else {
      std::vector<double> mean(C), var(C), gain(C), beta(C);
      for (double& v : mean) v = r.next();
      for (double& v : var) v = r.positive();
      for (double& v : gain) v = r.next();
      for (double& v : beta) v = r.next();
      const double eps = r.positive();
      for (std::size_t i = 0; i < C; ++i) {
        scale[i] = gain[i] / std::sqrt(eps + var[i]);
        offset[i] = beta[i] - scale[i] * mean[i];
      }
    }
    Signal y = zeros(C, n);
    for (std::size_t o = 0; o < C; ++o)
      for (std::size_t t = 0; t < n; ++t) {
        double sum = bias[o];
        for (std::size_t j = 0; j < in; ++j) {
          if (t >= static_cast<std::size_t>(d)) sum += w[(o * in + j) * 2] * x[j][t - d];
          sum += w[(o * in + j) * 2 + 1] * x[j][t];
        }
        y[o][t] = activation(act, sum * scale[o] + offset[o]);
      }
    x = std::move(y);
  }
  std::vector<double> head(C);
  for (double& v : head) v = r.next();
  const double head_bias = r.next();
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    double sum = head_bias;
    for (std::size_t c = 0; c < C; ++c) sum += head[c] * x[c][t];
    out[t] = sum;
  }
  return out;
}

}  // namespace reference

// --- On a weight list, which must be read exactly ---------------------------

inline std::vector<double> wavenet(const std::vector<nam::wavenet::LayerArrayParams>& arrays,
                                   const std::vector<float>& weights, const std::vector<float>& input) {
  Reader r(weights);
  std::vector<double> out = reference::wavenet(arrays, r, input);
  r.expect_all_read();
  return out;
}

inline std::vector<double> lstm(int num_layers, int input_size, int hidden_size, const std::vector<float>& weights,
                                const std::vector<float>& input) {
  Reader r(weights);
  return reference::lstm(num_layers, input_size, hidden_size, r, input);
}

inline std::vector<double> convnet(int channels, const std::vector<int>& dilations, bool batchnorm,
                                   const std::string& act, const std::vector<float>& weights,
                                   const std::vector<float>& input) {
  Reader r(weights);
  std::vector<double> out = reference::convnet(channels, dilations, batchnorm, act, r, input);
  r.expect_all_read();
  return out;
}

// --- Test support -------------------------------------------------------------

// Uniform values in [-scale, scale] from a fixed seed.
inline std::vector<float> random_values(std::size_t count, unsigned seed, float scale = 1.0f) {
  return model_documents::uniform_weights(count, scale, seed);
}

// Largest |a - b| over two signals of the same length; infinity for two
// lengths, which fails any tolerance.
inline double max_abs_difference(const std::vector<float>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

}  // namespace nam_test
