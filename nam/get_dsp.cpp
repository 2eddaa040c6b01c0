/*
 * Turns a parsed model record into a running model. get_dsp first checks the processor and the
 * version, then collects the optional metadata numbers. Next, build picks an architecture by name
 * and has that architecture's reader copy the JSON config into a plain struct, which goes to the
 * model's constructor or builder with the weights and sample rate. The metadata is then set on the
 * finished model and prewarm runs last. Each step throws on failure, so a caller gets either a
 * complete model or an exception.
 */
#include "nam/get_dsp.h"

#include "nam/architectures.h"
#include "nam/config_values.h"
#include "nam/kernel_path.h"
#include "nam/model_config.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nam {

namespace {

using nlohmann::json;
namespace cv = config_values;

// Parses one version part the way std::stoi does; the error carries the
// whole version string.
int version_part(const std::string& part, const std::string& version) {
  try {
    return std::stoi(part);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid version string: " + version);
  } catch (const std::out_of_range&) {
    // A part too large for int, as in 0.5.99999999999, keeps its own exception type, so callers
    // can tell it from text that is no number.
    throw std::out_of_range("Version string out of range: " + version);
  }
}

// Leaves out untouched when metadata is no object or the key is absent or null, and get_dsp then
// skips the matching setter. find is used because operator[] would insert the missing key.
void read_optional(json& metadata, const char* key, OptionalValue& out) {
  if (!metadata.is_object()) return;
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return;
  out.value = cv::read_number(*it);
  out.has_value = true;
}

// Here and in the readers below, operator[] on a non-const json inserts null for an absent key and
// turns a null config into an object. A missing key thus reaches the cv reader as null, and the
// parameter cannot be const.
LinearConfig read_linear(json& config) {
  LinearConfig c;
  c.receptive_field = cv::read_int(config["receptive_field"], "receptive_field");
  c.bias = cv::read_bool(config["bias"]);
  return c;
}

ConvNetConfig read_convnet(json& config) {
  ConvNetConfig c;
  c.channels = cv::read_int(config["channels"], "channels");
  c.batchnorm = cv::read_bool(config["batchnorm"]);
  c.dilations = cv::read_int_array(config["dilations"], "dilations");
  c.activation = cv::read_string(config["activation"]);
  return c;
}

LSTMConfig read_lstm(json& config) {
  LSTMConfig c;
  c.num_layers = cv::read_int(config["num_layers"], "num_layers");
  c.input_size = cv::read_int(config["input_size"], "input_size");
  c.hidden_size = cv::read_int(config["hidden_size"], "hidden_size");
  return c;
}

wavenet::LayerArrayParams read_layer_array(json& layer) {
  wavenet::LayerArrayParams p;
  p.input_size = cv::read_int(layer["input_size"], "input_size");
  p.condition_size = cv::read_int(layer["condition_size"], "condition_size");
  p.head_size = cv::read_int(layer["head_size"], "head_size");
  p.channels = cv::read_int(layer["channels"], "channels");
  p.kernel_size = cv::read_int(layer["kernel_size"], "kernel_size");
  p.dilations = cv::read_int_array(layer["dilations"], "dilations");
  p.activation = cv::read_string(layer["activation"]);
  p.gated = cv::read_bool(layer["gated"]);
  p.head_bias = cv::read_bool(layer["head_bias"]);
  return p;
}

WaveNetConfig read_wavenet(json& config) {
  WaveNetConfig c;
  // Indexing (rather than iterating) makes an object or a scalar "layers"
  // fail with the reader's own error when its first element is taken.
  json& layers = config["layers"];
  // An absent or null "layers" has size 0, so the loop is skipped and the list stays empty.
  const std::size_t count = layers.size();
  c.layers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) c.layers.push_back(read_layer_array(layers[i]));
  // Absent and null both mean no head; any other value, even false or an empty object, counts as
  // one and makes build refuse the model.
  c.with_head = !config["head"].is_null();
  c.head_scale = cv::read_float(config["head_scale"]);
  return c;
}

// Names must match exactly, including case; "linear" ends at the final throw.
std::unique_ptr<DSP> build(dspData& conf) {
  json& config = conf.config;
  const std::string& arch = conf.architecture;
  if (arch == "Linear") {
    const LinearConfig c = read_linear(config);
    return std::make_unique<Linear>(c.receptive_field, c.bias, conf.weights, conf.sample_rate);
  }
  if (arch == "ConvNet") return build_convnet(read_convnet(config), conf.weights, conf.sample_rate);
  if (arch == "LSTM") return build_lstm(read_lstm(config), conf.weights, conf.sample_rate);
  if (arch == "WaveNet") {
    const WaveNetConfig c = read_wavenet(config);
    // Refused before any layer array is built.
    if (c.with_head) throw std::runtime_error("Head not implemented!");
    return build_wavenet(c, conf.weights, conf.sample_rate);
  }
  throw std::runtime_error("Unrecognized architecture");
}

}  // namespace

void verify_config_version(const std::string& version) {
  // major: up to the first '.', minor: up to the second, patch: the rest of
  // the line. A missing part is empty and so fails as invalid.
  std::string parts[3];
  // "0.5.4" splits into "0", "5" and "4". For "0.5" the second search finds no dot, so start
  // becomes 4, past the size of 3; the loop ends before substr could throw, and the empty patch is
  // reported as invalid.
  std::size_t start = 0;
  for (int k = 0; k < 3 && start <= version.size(); ++k) {
    const std::size_t end = k < 2 ? version.find('.', start) : version.find('\n', start);
    parts[k] = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? version.size() + 1 : end + 1;
  }
  const int major = version_part(parts[0], version);
  const int minor = version_part(parts[1], version);
  const int patch = version_part(parts[2], version);
  if (major < 0 || minor < 0 || patch < 0) throw std::invalid_argument("Negative version component: " + version);
  // Any patch number from 0 up passes, so 0.5.0 and 0.5.12 are both accepted.
  if (major != 0 || minor != 5)
    throw std::runtime_error("Model config is an unsupported version " + version +
                             ". Try either converting the model to a more recent version, or update your "
                             "version of the NAM plugin.");
}

std::unique_ptr<DSP> get_dsp(dspData& conf) {
  kernels::checkProcessor();
  verify_config_version(conf.version);

  OptionalValue loudness, input_level, output_level;
  if (!conf.metadata.is_null()) {
    read_optional(conf.metadata, "loudness", loudness);
    read_optional(conf.metadata, "input_level_dbu", input_level);
    read_optional(conf.metadata, "output_level_dbu", output_level);
  }

  // Metadata was read before this point, so an error there costs no model construction.
  std::unique_ptr<DSP> dsp = build(conf);

  if (loudness.has_value) dsp->SetLoudness(loudness.value);
  if (input_level.has_value) dsp->SetInputLevel(static_cast<float>(input_level.value));
  if (output_level.has_value) dsp->SetOutputLevel(static_cast<float>(output_level.value));

  // Prewarming runs the model's own processing, which is why the processor check has to come
  // first.
  dsp->prewarm();
  return dsp;
}

}  // namespace nam
