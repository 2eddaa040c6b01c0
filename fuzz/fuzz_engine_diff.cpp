// Differential fuzzing of the engine: the input bytes choose a small model
// (Linear, ConvNet, LSTM or WaveNet), its weights, an input signal with runs
// of exact silence and a sequence of block sizes. The model is loaded and
// run once on every kernel path this processor has, block by block, and
// each output is compared with a plain per-sample double-precision
// evaluation of the same model, the engine tests' reference formulations
// (tests/nam/reference_models.h), which share no code with the engine. A difference beyond the tolerance (relative to
// the output's peak) prints the model and the block sizes and aborts.
//
// Input layout: one byte picks the architecture, the next bytes its shape
// and weight scale, then one byte per weight, then the signal as segments
// (silence, values, a constant), then the block sizes. Missing bytes read as
// zero, so every input describes a model.
#include "nam/architectures.h"
#include "nam/dsp.h"
#include "nam/kernels/dispatch.h"
#include "nam/model_config.h"
#include "tests/nam/reference_models.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxSignal = 1024;
// The engine's tests allow 1e-5 to 2e-4 for models of this size.
constexpr double kTolerance = 2e-4;

class Bytes {
public:
  Bytes(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
  unsigned next() { return _pos < _size ? _data[_pos++] : 0u; }
  int pick(int count) { return static_cast<int>(next() % static_cast<unsigned>(count)); }
  bool flag() { return (next() & 1u) != 0; }
  bool empty() const { return _pos >= _size; }

private:
  const std::uint8_t* _data;
  std::size_t _size;
  std::size_t _pos = 0;
};

const char* const kActivations[] = {"Tanh", "Hardtanh", "Fasttanh", "ReLU", "LeakyReLU", "Sigmoid"};

// Hands out the model's weights in file order, one byte each, scaled into
// [-scale, scale], and keeps them for the engine.
class Weights {
public:
  Weights(Bytes& bytes, double scale) : _bytes(bytes), _scale(scale) {}
  double next() {
    const float w = static_cast<float>((static_cast<double>(_bytes.next()) - 127.5) / 127.5 * _scale);
    _all.push_back(w);
    return w;
  }
  // A strictly positive value (variances, the batch norm's epsilon).
  double positive() {
    const float w = static_cast<float>(0.05 + static_cast<double>(_bytes.next()) / 255.0);
    _all.push_back(w);
    return w;
  }
  const std::vector<float>& all() const { return _all; }

private:
  Bytes& _bytes;
  double _scale;
  std::vector<float> _all;
};

struct Model {
  // Builds the engine's model (not yet prewarmed) from the weights.
  std::function<std::unique_ptr<nam::DSP>(const std::vector<float>&, double)> build;
  std::string description;
  double sample_rate = 48000.0;
  // Silent samples the engine has run before the signal (its prewarms).
  std::size_t lead_in = 0;
  std::vector<float> weights;
  std::vector<double> expected;
};

std::string join(const std::vector<int>& v) {
  std::string s;
  for (int x : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

// Each evaluates the model on `x` (which starts with the lead-in's silence),
// drawing the weights in file order.

std::vector<double> linear(Bytes& bytes, Weights& w, Model& m, const std::vector<double>& x) {
  const int taps = 1 + bytes.pick(8);
  const bool bias = bytes.flag();
  m.build = [taps, bias](const std::vector<float>& weights, double rate) {
    return std::make_unique<nam::Linear>(taps, bias, weights, rate);
  };
  m.description = "Linear taps " + std::to_string(taps) + (bias ? " bias" : "");
  return nam_test::reference::linear(taps, bias, w, x);
}

std::vector<double> convnet(Bytes& bytes, Weights& w, Model& m, const std::vector<double>& input) {
  const std::size_t C = 1 + bytes.pick(4);
  std::vector<int> dilations(1 + bytes.pick(3));
  for (int& d : dilations) d = 1 + bytes.pick(4);
  const bool batchnorm = bytes.flag();
  const std::string act = kActivations[bytes.pick(6)];
  const nam::ConvNetConfig config{static_cast<int>(C), batchnorm, dilations, act};
  m.build = [config](const std::vector<float>& weights, double rate) {
    return nam::build_convnet(config, weights, rate);
  };
  m.description = "ConvNet channels " + std::to_string(C) + " dilations " + join(dilations) +
                  (batchnorm ? " batchnorm " : " ") + act;
  return nam_test::reference::convnet(static_cast<int>(C), dilations, batchnorm, act, w, input);
}

std::vector<double> lstm(Bytes& bytes, Weights& w, Model& m, const std::vector<double>& input) {
  const int layers = 1 + bytes.pick(3);
  const std::size_t H = 1 + bytes.pick(5);
  const nam::LSTMConfig config{layers, 1, static_cast<int>(H)};
  m.build = [config](const std::vector<float>& weights, double rate) { return nam::build_lstm(config, weights, rate); };
  m.description = "LSTM layers " + std::to_string(layers) + " hidden " + std::to_string(H);
  return nam_test::reference::lstm(layers, 1, static_cast<int>(H), w, input);
}

std::vector<double> wavenet(Bytes& bytes, Weights& w, Model& m, const std::vector<double>& input) {
  struct Array {
    int input_size, head_size, channels, kernel;
    std::vector<int> dilations;
    std::string act;
    bool gated, head_bias;
  };
  std::vector<Array> arrays(1 + bytes.pick(2));
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    Array& a = arrays[i];
    a.channels = i == 0 ? 1 + bytes.pick(4) : arrays[i - 1].head_size;
    a.input_size = i == 0 ? 1 : arrays[i - 1].channels;
    a.head_size = i + 1 == arrays.size() ? 1 : 1 + bytes.pick(4);
    a.kernel = 1 + bytes.pick(4);
    a.dilations.resize(1 + bytes.pick(3));
    for (int& d : a.dilations) d = 1 + bytes.pick(4);
    a.act = kActivations[bytes.pick(6)];
    a.gated = bytes.flag();
    a.head_bias = bytes.flag();
  }
  nam::WaveNetConfig config;
  config.head_scale = 1.0f;
  m.description = "WaveNet";
  for (const Array& a : arrays) {
    config.layers.push_back(
        {a.input_size, 1, a.head_size, a.channels, a.kernel, a.dilations, a.act, a.gated, a.head_bias});
    m.description += " [channels " + std::to_string(a.channels) + " head " + std::to_string(a.head_size) + " kernel " +
                     std::to_string(a.kernel) + " dilations " + join(a.dilations) + " " + a.act +
                     (a.gated ? " gated" : "") + (a.head_bias ? " head_bias" : "") + "]";
  }
  m.build = [config](const std::vector<float>& weights, double rate) {
    return nam::build_wavenet(config, weights, rate);
  };
  return nam_test::reference::wavenet(config.layers, w, input);
}

// Segments of exact silence, of values from the bytes and of a constant.
std::vector<float> read_signal(Bytes& bytes) {
  std::vector<float> x;
  const int segments = 1 + bytes.pick(8);
  for (int s = 0; s < segments && static_cast<int>(x.size()) < kMaxSignal; ++s) {
    const int kind = bytes.pick(3);
    const int length = 1 + static_cast<int>(bytes.next());
    if (kind == 0) {
      x.insert(x.end(), static_cast<std::size_t>(length), 0.0f);
    } else if (kind == 1) {
      for (int i = 0; i < length % 48 + 1; ++i)
        x.push_back(static_cast<float>((static_cast<double>(bytes.next()) - 127.5) / 127.5));
    } else {
      const float v = static_cast<float>((static_cast<double>(bytes.next()) - 127.5) / 127.5);
      x.insert(x.end(), static_cast<std::size_t>(length % 64 + 1), v);
    }
  }
  x.resize(std::min<std::size_t>(x.size(), kMaxSignal));
  return x;
}

[[noreturn]] void report(const Model& m, const char* path, const std::vector<int>& blocks, int max_block,
                         std::size_t at, double got, double want, double peak) {
  std::fprintf(stderr,
               "fuzz_engine_diff: %s on kernel path %s differs from the double-precision evaluation\n"
               "  sample %zu: engine %.9g, reference %.9g (peak %.6g, tolerance %.3g)\n"
               "  largest block %d, blocks %s\n  weights",
               m.description.c_str(), path, at, got, want, peak, kTolerance * std::max(peak, 1.0), max_block,
               join(blocks).c_str());
  for (float v : m.weights) std::fprintf(stderr, " %.9g", static_cast<double>(v));
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, size);
  const int architecture = bytes.pick(4);
  const double scale = 0.1 * (1 + bytes.pick(8));
  Model m;
  // LSTMs prewarm half their sample rate in samples: a low rate keeps the
  // lead-in short. The others prewarm with at least their receptive field,
  // which a lead-in of 160 samples covers for every model made here.
  const int lstm_prewarm = 1 + bytes.pick(16);
  // The weights come after the shape bytes, the signal after the weights;
  // the evaluation therefore reads the signal from a copy of the stream
  // after the model has been read.
  Weights weights(bytes, scale);
  // Evaluate twice: first with an empty signal to consume the model's bytes
  // and learn its lead-in, then on the real signal.
  Bytes shape = bytes;
  {
    Weights probe(shape, scale);
    const std::vector<double> none;
    switch (architecture) {
      case 0:
        linear(shape, probe, m, none);
        break;
      case 1:
        convnet(shape, probe, m, none);
        break;
      case 2:
        lstm(shape, probe, m, none);
        break;
      default:
        wavenet(shape, probe, m, none);
        break;
    }
  }
  const std::vector<float> signal = read_signal(shape);
  if (signal.empty()) return 0;
  std::vector<int> blocks(1 + shape.pick(6));
  const int max_block = 1 + static_cast<int>(shape.next() % 160);
  for (int& b : blocks) b = 1 + shape.pick(max_block);

  // Reset's prewarm feeds silence in whole blocks of the largest block; one
  // more such block follows (see below).
  if (architecture == 2) {
    m.sample_rate = 2.0 * lstm_prewarm;
    m.lead_in = static_cast<std::size_t>((lstm_prewarm + max_block - 1) / max_block * max_block + max_block);
  } else {
    m.lead_in = 160;
  }
  std::vector<double> x(m.lead_in, 0.0);
  for (float v : signal) x.push_back(v);
  std::vector<double> y;
  switch (architecture) {
    case 0:
      y = linear(bytes, weights, m, x);
      break;
    case 1:
      y = convnet(bytes, weights, m, x);
      break;
    case 2:
      y = lstm(bytes, weights, m, x);
      break;
    default:
      y = wavenet(bytes, weights, m, x);
      break;
  }
  m.weights = weights.all();
  m.expected.assign(y.begin() + static_cast<std::ptrdiff_t>(m.lead_in), y.end());
  double peak = 0.0;
  for (double v : m.expected) peak = std::max(peak, std::fabs(v));
  if (!std::isfinite(peak)) return 0;

  for (const nam::kernels::Table* table : nam::kernels::supported()) {
    const nam::kernels::ScopedPath path(*table);
    // Built as the factory builds it; its prewarm (in blocks of 4096) is
    // left to Reset, which prewarms in blocks of the largest block, to keep
    // each input quick.
    std::unique_ptr<nam::DSP> model = m.build(m.weights, m.sample_rate);
    model->Reset(m.sample_rate, max_block);
    // A history-keeping model sizes its history for the longest block it
    // has seen, and growing it starts the history afresh (as specified for
    // the format's engines); one block of the largest size, of silence,
    // settles that before the signal.
    {
      std::vector<float> quiet(static_cast<std::size_t>(max_block), 0.0f), sink(quiet.size());
      model->process(quiet.data(), sink.data(), max_block);
    }
    std::vector<float> in = signal, out(signal.size(), 0.0f);
    std::size_t done = 0;
    for (std::size_t b = 0; done < in.size(); ++b) {
      const int frames = static_cast<int>(std::min<std::size_t>(blocks[b % blocks.size()], in.size() - done));
      model->process(in.data() + done, out.data() + done, frames);
      done += static_cast<std::size_t>(frames);
    }
    for (std::size_t t = 0; t < out.size(); ++t) {
      const double diff = std::fabs(static_cast<double>(out[t]) - m.expected[t]);
      if (!(diff <= kTolerance * std::max(peak, 1.0)))
        report(m, table->name, blocks, max_block, t, out[t], m.expected[t], peak);
    }
  }
  return 0;
}
