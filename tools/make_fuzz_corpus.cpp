// Writes the seed corpus of the model-loading fuzzer: small valid models of
// every architecture (Linear with and without bias, ConvNet with and
// without batch normalisation, LSTM of one and two cells, WaveNet plain,
// gated and with two layer arrays) and files that must be refused (wrong
// version, missing or miscounted weights, wrong types, unknown names,
// sizes far beyond any real model, broken JSON).
//
//   make_fuzz_corpus [DIRECTORY]      (default: fuzz/corpus/model_load)
//
// Weights are deterministic pseudo-random values with three decimals, so
// the files stay small and the corpus is the same on every run.
#include "tools/model_documents.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace md = model_documents;

// Values in [-0.5, 0.5) from a fixed linear congruential sequence.
class WeightSource {
public:
  // The shift drops the low 33 bits, because the low bits of a power-of-two congruential sequence
  // repeat after short periods. The remainder 0..999 then maps to a weight: 0 gives -0.5, 500
  // gives 0 and 999 gives 0.499.
  double next() {
    _state = _state * 6364136223846793005ull + 1442695040888963407ull;
    const int thousandths = static_cast<int>((_state >> 33) % 1000);
    return (thousandths - 500) / 1000.0;
  }
  // Draws in sequence, so each call moves the source on by `count` values. Adding, removing or
  // reordering a call changes the weights of the files built after it.
  std::vector<double> take(std::size_t count) {
    std::vector<double> values(count);
    for (double& v : values) v = next();
    return values;
  }

private:
  // A fixed start value, with no clock or random device, is what makes two runs draw the same
  // weights.
  std::uint64_t _state = 0x0123456789abcdefull;
};

// Every seed carries the three metadata numbers and, unless told otherwise,
// a sample rate of 48000.
ordered_json model(const std::string& architecture, ordered_json config, std::vector<double> weights,
                   bool with_rate = true) {
  md::Header header;
  // These keys must exist in every seed: a later case replaces /metadata/loudness through a
  // pointer and counts on changing a present value.
  header.metadata = {{"loudness", -18.5}, {"input_level_dbu", 12.0}, {"output_level_dbu", 6.0}};
  if (with_rate) header.sample_rate = 48000;
  return md::model(architecture, std::move(config), std::move(weights), header);
}

// One WaveNet layer array: the engine's own parameter record.
using ArrayShape = nam::wavenet::LayerArrayParams;

// The configuration and the weight count come from the same `arrays`, so changing a shape keeps
// the two in step without a hand-written number.
ordered_json wavenet(const std::vector<ArrayShape>& arrays, WeightSource& source) {
  return model("WaveNet", md::wavenet_config(arrays, 0.02), source.take(md::wavenet_weight_count(arrays)));
}

// ConvNet weights with batch normalisation: variances and epsilon must be
// positive for the scale to be finite.
std::vector<double> convnet_batchnorm_weights(int channels, std::size_t blocks, WeightSource& source) {
  // The order of the pushes is the file layout. With 2 channels and 3 blocks: 4 + 8 + 1 = 13
  // values for the first block, 8 + 8 + 1 = 17 for each of the other two, and 3 for the head, 50
  // in all.
  std::vector<double> w;
  for (std::size_t k = 0; k < blocks; ++k) {
    // The first block reads the single input signal; later blocks read the `channels` outputs of
    // the block before.
    const std::size_t in = k == 0 ? 1 : static_cast<std::size_t>(channels);
    // Two taps for each pair of input and output channel. No convolution bias is written here; the
    // bias below belongs to the normalisation.
    for (std::size_t i = 0; i < 2 * in * static_cast<std::size_t>(channels); ++i) w.push_back(source.next());
    for (int i = 0; i < channels; ++i) w.push_back(source.next());        // running mean
    // Draws lie in [-0.5, 0.5), so adding 1 gives variances in [0.5, 1.5), which are positive for
    // every draw.
    for (int i = 0; i < channels; ++i) w.push_back(1.0 + source.next());  // running variance
    for (int i = 0; i < channels; ++i) w.push_back(source.next());        // weight
    for (int i = 0; i < channels; ++i) w.push_back(source.next());        // bias
    // One epsilon per block, not per channel. It is a constant and takes nothing from the source.
    w.push_back(1e-5);                                                    // epsilon
  }
  // The `<=` is intended: `channels` head weights and one bias more.
  for (int i = 0; i <= channels; ++i) w.push_back(source.next());  // head weights, head bias
  return w;
}

// Writes the corpus files into one folder and counts them. Failures are thrown as exceptions,
// which `main` turns into an error exit. Files already in the folder under other names are left
// there.
class CorpusWriter {
public:
  // Makes parent folders too and accepts a folder that already exists. The body uses `_dir`
  // because `dir` has been moved from by then.
  explicit CorpusWriter(fs::path dir) : _dir(std::move(dir)) { fs::create_directories(_dir); }

  // Dumps without indentation to keep the seeds small, and goes through `text` so that the error
  // check and the count apply here as well.
  void json(const std::string& name, const ordered_json& document) { text(name, document.dump()); }

  void text(const std::string& name, const std::string& content) {
    std::ofstream file(_dir / name, std::ios::binary | std::ios::trunc);
    file << content;
    // Closing first flushes the buffer, so a full disk shows up in the check below. A file that
    // could not be opened leaves the stream failed and is caught by the same check.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + (_dir / name).string());
    ++_count;
  }

  int count() const { return _count; }

private:
  fs::path _dir;
  int _count = 0;
};

// Weight counts must fit the configuration exactly, except where a case says otherwise. A Linear
// model takes one weight per sample of its receptive field plus one for the bias: 8 + 1 = 9, then
// 4 without bias.
void write_valid(CorpusWriter& out, WeightSource& source) {
  out.json("linear_bias.nam", model("Linear", md::linear_config(8, true), source.take(9)));
  out.json("linear_no_bias.nam", model("Linear", md::linear_config(4, false), source.take(4), /*with_rate=*/false));

  out.json("convnet_plain.nam", model("ConvNet", md::convnet_config(2, {1, 2}, false, "Tanh"),
                                      source.take(md::convnet_weight_count(2, 2, false))));
  // The second argument of the weight count is the number of blocks, so it must follow the length
  // of the dilation list: four dilations, 4.
  out.json("convnet_hardtanh.nam", model("ConvNet", md::convnet_config(3, {1, 2, 4, 8}, false, "Hardtanh"),
                                         source.take(md::convnet_weight_count(3, 4, false))));
  out.json("convnet_batchnorm.nam",
           model("ConvNet", md::convnet_config(2, {1, 2, 4}, true, "ReLU"), convnet_batchnorm_weights(2, 3, source)));
  out.json("convnet_batchnorm_fasttanh.nam",
           model("ConvNet", md::convnet_config(1, {2, 1}, true, "Fasttanh"), convnet_batchnorm_weights(1, 2, source)));

  // Without "sample_rate" an LSTM prewarms a single sample; with 8000 it
  // prewarms 4000.
  out.json("lstm_1x2.nam",
           model("LSTM", md::lstm_config(1, 1, 2), source.take(md::lstm_weight_count(1, 1, 2)), /*with_rate=*/false));
  {
    ordered_json m = model("LSTM", md::lstm_config(2, 1, 3),
                           source.take(md::lstm_weight_count(2, 1, 3) + 3));  // extra weights are ignored
    // Replaces the 48000 that `model` has already put there.
    m["sample_rate"] = 8000;
    out.json("lstm_2x3_extra_weights.nam", m);
  }
  out.json("lstm_no_cells.nam", model("LSTM", md::lstm_config(0, 1, 1), source.take(2), false));

  // The fields run input size, condition size, head size, channels, kernel size, dilations,
  // activation, gated, head bias. This shape and the next differ only in gating.
  const ArrayShape plain{1, 1, 1, 2, 2, {1, 2}, "Tanh", false, true};
  const ArrayShape gated{1, 1, 1, 2, 2, {1, 2}, "Tanh", true, true};
  out.json("wavenet_plain.nam", wavenet({plain}, source));
  out.json("wavenet_gated.nam", wavenet({gated}, source));
  // Chained arrays must fit each other: the second's input size 3 is the first's channel count,
  // and the second's channel count 2 is the first's head size.
  const ArrayShape first{1, 1, 2, 3, 3, {1, 2}, "LeakyReLU", false, false};
  const ArrayShape second{3, 1, 1, 2, 3, {1, 4}, "Sigmoid", true, true};
  out.json("wavenet_two_arrays.nam", wavenet({first, second}, source));
  // With kernel size 1 a layer looks at the current sample only, so the dilation has no effect.
  const ArrayShape pointwise{1, 1, 1, 1, 1, {1}, "ReLU", false, false};
  out.json("wavenet_kernel_1.nam", wavenet({pointwise}, source));
}

// A valid model with one change applied.
ordered_json with(ordered_json m, const ordered_json::json_pointer& where, ordered_json value) {
  // `m` is the caller's copy, so the base model stays unchanged for the next case. The pointer
  // should name an existing place: nlohmann creates an absent object key instead of reporting it.
  m[where] = std::move(value);
  return m;
}

ordered_json without(ordered_json m, const std::string& key) {
  // Erasing a key that is not there does nothing, so a misspelt key would silently yield the
  // unchanged model.
  m.erase(key);
  return m;
}

// Each architecture gets one valid base, and most cases alter a single thing in it, so that a
// refusal can be traced to that change. The pointers below rely on the shapes chosen here, such as
// two dilations for `/config/dilations/1`.
void write_refused(CorpusWriter& out, WeightSource& source) {
  using ptr = ordered_json::json_pointer;
  const ordered_json linear = model("Linear", md::linear_config(3, true), source.take(4));
  const ordered_json convnet = model("ConvNet", md::convnet_config(2, {1, 2}, false, "Tanh"),
                                     source.take(md::convnet_weight_count(2, 2, false)));
  const ordered_json lstm = model("LSTM", md::lstm_config(1, 1, 2), source.take(md::lstm_weight_count(1, 1, 2)));
  const ArrayShape shape{1, 1, 1, 2, 2, {1, 2}, "Tanh", false, true};
  const ordered_json wave = wavenet({shape}, source);

  // Versions.
  out.json("bad_version_0.6.0.nam", with(linear, ptr("/version"), "0.6.0"));
  out.json("bad_version_1.5.0.nam", with(linear, ptr("/version"), "1.5.0"));
  out.json("bad_version_two_parts.nam", with(linear, ptr("/version"), "0.5"));
  out.json("bad_version_letters.nam", with(linear, ptr("/version"), "a.5.0"));
  out.json("bad_version_negative.nam", with(linear, ptr("/version"), "0.5.-1"));
  // The last part is a well-formed number but does not fit in 32 bits.
  out.json("bad_version_out_of_range.nam", with(linear, ptr("/version"), "0.5.99999999999"));
  out.json("bad_version_number.nam", with(linear, ptr("/version"), 0.5));
  out.json("bad_version_missing.nam", without(linear, "version"));

  // Weights.
  out.json("bad_weights_missing.nam", without(linear, "weights"));
  out.json("bad_weights_object.nam", with(linear, ptr("/weights"), ordered_json::object()));
  out.json("bad_weights_string_element.nam", with(linear, ptr("/weights/1"), "0.5"));
  out.json("bad_weights_null_element.nam", with(linear, ptr("/weights/0"), nullptr));
  // Unlike the string and the null above, a JSON true converts to a float in nlohmann without an
  // error and gives 1.
  out.json("weights_true_element.nam", with(linear, ptr("/weights/0"), true));
  // 1e300 is an ordinary double but far above the largest float, about 3.4e38.
  out.json("weights_beyond_float.nam", with(linear, ptr("/weights/2"), 1e300));
  {
    // `m` starts again from a base before each change; otherwise the changes would add up. The
    // linear base has 4 weights, so these two cases have 3 and 5.
    ordered_json m = linear;
    m["weights"].erase(m["weights"].size() - 1);
    out.json("bad_linear_too_few_weights.nam", m);
    m = linear;
    m["weights"].push_back(0.25);
    out.json("bad_linear_too_many_weights.nam", m);
    m = convnet;
    m["weights"].push_back(0.25);
    out.json("bad_convnet_too_many_weights.nam", m);
    m = convnet;
    m["weights"].erase(m["weights"].size() - 1);
    out.json("bad_convnet_too_few_weights.nam", m);
    // The LSTM gets only the short case, since extra weights are ignored there and such a file is
    // among the valid ones.
    m = lstm;
    m["weights"].erase(m["weights"].size() - 1);
    out.json("bad_lstm_too_few_weights.nam", m);
    m = wave;
    m["weights"].push_back(0.25);
    out.json("bad_wavenet_too_many_weights.nam", m);
    m = wave;
    m["weights"].erase(m["weights"].size() - 1);
    out.json("bad_wavenet_too_few_weights.nam", m);
  }

  // Types and names.
  out.json("bad_architecture_case.nam", with(linear, ptr("/architecture"), "linear"));
  out.json("bad_architecture_number.nam", with(linear, ptr("/architecture"), 3));
  out.json("bad_config_missing.nam", without(linear, "config"));
  out.json("bad_config_array.nam", with(linear, ptr("/config"), ordered_json::array({1, 2})));
  out.json("bad_linear_bias_number.nam", with(linear, ptr("/config/bias"), 1));
  out.json("bad_convnet_channels_string.nam", with(convnet, ptr("/config/channels"), "2"));
  out.json("bad_convnet_dilations_scalar.nam", with(convnet, ptr("/config/dilations"), 3));
  out.json("bad_convnet_dilations_empty.nam", with(convnet, ptr("/config/dilations"), ordered_json::array()));
  // Names are case-sensitive: the base uses "Tanh".
  out.json("bad_convnet_activation_unknown.nam", with(convnet, ptr("/config/activation"), "tanh"));
  out.json("bad_convnet_activation_number.nam", with(convnet, ptr("/config/activation"), 5));
  out.json("bad_wavenet_head_false.nam", with(wave, ptr("/config/head"), false));
  out.json("bad_wavenet_layers_object.nam", with(wave, ptr("/config/layers"), ordered_json::object()));
  out.json("bad_wavenet_layers_empty.nam", with(wave, ptr("/config/layers"), ordered_json::array()));
  out.json("bad_wavenet_layer_scalar.nam", with(wave, ptr("/config/layers/0"), 7));
  // The key sits one level down, so the whole configuration is replaced by a copy without it.
  out.json("bad_wavenet_head_scale_missing.nam", with(wave, ptr("/config"), without(wave["config"], "head_scale")));
  out.json("bad_wavenet_gated_string.nam", with(wave, ptr("/config/layers/0/gated"), "yes"));
  // The size cases change the configuration only; the weights stay those of the base shape.
  out.json("bad_wavenet_condition_size_2.nam", with(wave, ptr("/config/layers/0/condition_size"), 2));
  out.json("bad_wavenet_input_size_3.nam", with(wave, ptr("/config/layers/0/input_size"), 3));
  out.json("bad_wavenet_head_size_0.nam", with(wave, ptr("/config/layers/0/head_size"), 0));
  {
    // The second array's input size 2 fits the first's channels, but its 8 channels do not fit the
    // first's head size of 4. The weights are counted from these same shapes, which leaves the
    // mismatch as the thing to detect.
    const ArrayShape a0{1, 1, 4, 2, 2, {1}, "Tanh", false, false};
    const ArrayShape a1{2, 1, 1, 8, 2, {1}, "Tanh", false, false};
    out.json("bad_wavenet_channel_mismatch.nam", wavenet({a0, a1}, source));
  }
  out.json("bad_sample_rate_null.nam", with(linear, ptr("/sample_rate"), nullptr));
  out.json("bad_sample_rate_string.nam", with(linear, ptr("/sample_rate"), "48000"));
  out.json("bad_metadata_loudness_string.nam", with(linear, ptr("/metadata/loudness"), "loud"));
  out.json("metadata_array.nam", with(linear, ptr("/metadata"), ordered_json::array({1, 2})));

  // Sizes far beyond any real model, zero and negative sizes, integers
  // beyond 32 bits.
  out.json("huge_linear_receptive_field.nam", with(linear, ptr("/config/receptive_field"), 2147483647));
  out.json("negative_linear_receptive_field.nam", with(linear, ptr("/config/receptive_field"), -5));
  // This is 2^32 + 3. Cut to 32 bits it would become 3, the base's own receptive field, and the
  // file would look valid.
  out.json("beyond_32_bits_receptive_field.nam", with(linear, ptr("/config/receptive_field"), 4294967299LL));
  out.json("huge_convnet_channels.nam", with(convnet, ptr("/config/channels"), 1 << 30));
  out.json("zero_convnet_channels.nam", with(convnet, ptr("/config/channels"), 0));
  out.json("negative_convnet_channels.nam", with(convnet, ptr("/config/channels"), -2));
  // A dilation does not enter the number of weights, so comparing weight counts cannot catch this
  // value; the same holds for the WaveNet dilations below.
  out.json("huge_convnet_dilation.nam", with(convnet, ptr("/config/dilations/1"), 1000000000));
  out.json("negative_convnet_dilation.nam", with(convnet, ptr("/config/dilations/1"), -4));
  out.json("huge_lstm_hidden_size.nam", with(lstm, ptr("/config/hidden_size"), 1 << 24));
  out.json("huge_lstm_num_layers.nam", with(lstm, ptr("/config/num_layers"), 100000000));
  out.json("negative_lstm_input_size.nam", with(lstm, ptr("/config/input_size"), -1));
  // Prewarming takes half a second's worth of samples, as 4000 at 8000 Hz, so this rate would ask
  // for 5e14.
  out.json("huge_lstm_sample_rate.nam", with(lstm, ptr("/sample_rate"), 1e15));
  out.json("huge_wavenet_channels.nam", with(wave, ptr("/config/layers/0/channels"), 1 << 20));
  out.json("huge_wavenet_kernel_size.nam", with(wave, ptr("/config/layers/0/kernel_size"), 1000000));
  out.json("huge_wavenet_dilation.nam", with(wave, ptr("/config/layers/0/dilations/1"), 1000000000));
  out.json("huge_wavenet_head_size.nam", with(wave, ptr("/config/layers/0/head_size"), 1 << 28));
  out.json("zero_wavenet_kernel_size.nam", with(wave, ptr("/config/layers/0/kernel_size"), 0));
  out.json("negative_wavenet_dilation.nam", with(wave, ptr("/config/layers/0/dilations/0"), -1));

  // Not a model document at all.
  out.text("empty.nam", "");
  // The brace that closes the root object is the last character, so the first half is always
  // incomplete JSON.
  out.text("truncated.nam", linear.dump().substr(0, linear.dump().size() / 2));
  out.text("root_array.nam", "[1, 2, 3]");
  out.text("root_string.nam", "\"0.5.4\"");
  // The brackets balance, so this is valid JSON and tests depth alone; the next file puts such
  // nesting where a configuration belongs.
  out.text("nested_arrays.nam", std::string(200, '[') + std::string(200, ']'));
  out.text("nested_in_config.nam", "{\"version\":\"0.5.4\",\"architecture\":\"Linear\",\"config\":" +
                                       std::string(100, '[') + std::string(100, ']') + ",\"weights\":[]}");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "fuzz/corpus/model_load";
  try {
    CorpusWriter out(dir);
    // One source serves both calls, so the weights of the second group depend on how many values
    // the first has drawn.
    WeightSource source;
    write_valid(out, source);
    write_refused(out, source);
    std::printf("wrote %d files to %s\n", out.count(), dir.string().c_str());
  } catch (const std::exception& e) {
    // Files written before the failure stay in the folder; the exit status 1 is what marks the
    // corpus as incomplete.
    std::fprintf(stderr, "make_fuzz_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
