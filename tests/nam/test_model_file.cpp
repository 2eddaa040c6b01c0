// Reading model files, the version check and the factory.
#include "nam/get_dsp.h"
#include "support/temp_dir.h"
#include "support/throws_exactly.h"
#include "tools/model_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace md = model_documents;

// The standard and the JSON library's exceptions are kept apart because std::out_of_range and
// json::out_of_range are unrelated classes, so a test must say which of the two it expects.
enum class Kind { runtime, invalid_argument, out_of_range, json_type, json_parse, json_out_of_range };

// Raises an exception of the given kind carrying exactly the given message.
testing::Matcher<std::function<void()>> throws(Kind kind, const std::string& message) {
  using ombrel::test::ThrowsExactly;
  switch (kind) {
    case Kind::runtime:
      return ThrowsExactly<std::runtime_error>(message);
    case Kind::invalid_argument:
      return ThrowsExactly<std::invalid_argument>(message);
    case Kind::out_of_range:
      return ThrowsExactly<std::out_of_range>(message);
    case Kind::json_type:
      return ThrowsExactly<json::type_error>(message);
    case Kind::json_parse:
      return ThrowsExactly<json::parse_error>(message);
    case Kind::json_out_of_range:
      return ThrowsExactly<json::out_of_range>(message);
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above. It
  // gives the function a result on every path. A new Kind needs its own case, because this matcher
  // accepts anything.
  return testing::_;
}

// Documents for the refusal cases: only the Linear one has the right number
// of weights.
json linear_model() {
  // Receptive field 3 with a bias takes 3 + 1 = 4 weights: the taps 0.5, -0.25 and 2, then the
  // bias 0.125. The tests that load this model derive their expected outputs from these numbers,
  // so a change here changes them too.
  md::Header header;
  header.sample_rate = 48000;
  return json(md::model("Linear", md::linear_config(3, true), {0.5, -0.25, 2.0, 0.125}, header));
}

// Two weights are too few for this network, so an unedited document gets through the reading of
// the configuration and fails only in the builder.
json wavenet_model() {
  const nam::wavenet::LayerArrayParams array{1, 1, 1, 2, 3, {1, 2}, "Tanh", false, false};
  return json(md::model("WaveNet", md::wavenet_config({array}, 0.02), {0.1, 0.2}));
}

// The single weight does not fit the network, so the unedited document is refused by the ConvNet
// builder, which shows that the configuration itself was read.
json convnet_model() { return json(md::model("ConvNet", md::convnet_config(2, {1, 2}, false, "Tanh"), {0.1})); }

// The cases made from this document fail while its configuration is being read, so the wrong
// weight count never comes into play.
json lstm_model() { return json(md::model("LSTM", md::lstm_config(1, 1, 2), {0.1})); }

// The document is a copy, so each case starts from the unedited model. The result is always
// well-formed JSON; cases that need broken syntax write their text by hand.
std::string edited(json doc, const std::function<void(json&)>& edit) {
  edit(doc);
  return doc.dump();
}

// An absent numeric key and an explicit null both end in this message, because a missing key reads
// as null.
const std::string kTypeNumberNull = "[json.exception.type_error.302] type must be number, but is null";
// Shared by the Linear cases whose weight count differs from the receptive field plus one for a
// bias.
const std::string kParams = "Params vector does not match expected size based on architecture parameters";
// Follows directly after the version in the message, which is why it begins with the full stop.
const std::string kUnsupported =
    ". Try either converting the model to a more recent version, or update your version of the NAM plugin.";

class ModelFile : public ::testing::Test {
protected:
  // Returns the path of the written file. The tests reuse one name, so each case replaces the file
  // of the case before it.
  fs::path write(const std::string& name, const std::string& text) { return _scratch.write(name, text); }
  ombrel::test::TempDir _scratch{"ombrel-model-file"};
  // Initialized from _scratch, so it must stay declared after it: members are initialized in the
  // order of their declaration.
  const fs::path& _dir = _scratch.dir();
};

// ---------------------------------------------------------------- version check

TEST(VersionCheck, AcceptsOnlyZeroFive) {
  // For accepted versions, kind and message are not looked at.
  struct Case {
    std::string version;
    bool ok;
    Kind kind;
    std::string message;
  };
  const auto invalid = [](const std::string& v) {
    return Case{v, false, Kind::invalid_argument, "Invalid version string: " + v};
  };
  const auto range = [](const std::string& v) {
    return Case{v, false, Kind::out_of_range, "Version string out of range: " + v};
  };
  const auto negative = [](const std::string& v) {
    return Case{v, false, Kind::invalid_argument, "Negative version component: " + v};
  };
  const auto unsupported = [](const std::string& v) {
    return Case{v, false, Kind::runtime, "Model config is an unsupported version " + v + kUnsupported};
  };
  // Kind::runtime only fills the field here, as the loop checks ok first.
  const auto ok = [](const std::string& v) { return Case{v, true, Kind::runtime, ""}; };
  // Components are judged from left to right and the first fault decides: "0.a.99999999999" is
  // invalid because of the "a", while "0.99999999999.x" is out of range before the "x" is reached.
  // 99999999999 does not fit a 32-bit int. A leading blank, a plus sign and text after the third
  // number are accepted, and "-0" counts as 0. A line break ends the version, so "0.5.\n1" has no
  // third number. A negative component is reported as such even where the version would be
  // unsupported anyway, as in "-1.5.0".
  const std::vector<Case> cases = {
      ok("0.5.0"),
      ok("0.5.7"),
      ok("0.5.2-beta"),
      ok(" 0.+5.1"),
      ok("0.5.1.9"),
      ok("0.5.3\nrest of the text"),
      ok("-0.5.0"),
      invalid("0.5"),
      invalid("0.5."),
      invalid("a.5.0"),
      invalid(""),
      invalid("0..1"),
      invalid("0.5.\n1"),
      invalid("0.a.99999999999"),
      range("0.5.99999999999"),
      range("99999999999.5.0"),
      range("0.99999999999.x"),
      negative("0.5.-1"),
      negative("-1.5.0"),
      negative("0.-5.0"),
      unsupported("0.6.0"),
      unsupported("1.5.0"),
      unsupported("0.4.9"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version \"" + c.version + "\"");
    if (c.ok)
      EXPECT_NO_THROW(nam::verify_config_version(c.version));
    else
      EXPECT_THAT([&] { nam::verify_config_version(c.version); }, throws(c.kind, c.message));
  }
}

// ---------------------------------------------------------------- failures

TEST_F(ModelFile, EveryFailureHasItsMessage) {
  // The message is compared whole, including the JSON library's own wording and error numbers, so
  // an update of that library can change the expected texts.
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string message;
  };
  using E = std::function<void(json&)>;
  const auto lin = [](const E& e) { return edited(linear_model(), e); };
  const auto wn = [](const E& e) { return edited(wavenet_model(), e); };
  const auto cn = [](const E& e) { return edited(convnet_model(), e); };
  const auto ls = [](const E& e) { return edited(lstm_model(), e); };
  // Most cases put a single fault into a document, so the message can have only one cause. Those
  // with two faults fix the order of the checks: the message must belong to the fault that is met
  // first. When the loader is rearranged, these are the cases that notice.
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"version\": ", Kind::json_parse,
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"empty file", "", Kind::json_parse,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"root is an array", "[1, 2]", Kind::json_type,
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {"version absent", lin([](json& j) { j.erase("version"); }), Kind::json_type,
       "[json.exception.type_error.302] type must be string, but is null"},
      {"version a number", lin([](json& j) { j["version"] = 0.5; }), Kind::json_type,
       "[json.exception.type_error.302] type must be string, but is number"},
      {"version invalid", lin([](json& j) { j["version"] = "0.5"; }), Kind::invalid_argument,
       "Invalid version string: 0.5"},
      {"version out of range", lin([](json& j) { j["version"] = "0.5.99999999999"; }), Kind::out_of_range,
       "Version string out of range: 0.5.99999999999"},
      {"version negative", lin([](json& j) { j["version"] = "0.5.-1"; }), Kind::invalid_argument,
       "Negative version component: 0.5.-1"},
      {"version unsupported", lin([](json& j) { j["version"] = "0.6.0"; }), Kind::runtime,
       "Model config is an unsupported version 0.6.0" + kUnsupported},
      {"unsupported version reported before missing weights", lin([](json& j) {
         // Two faults at once: the version message must win over the one for missing weights, so
         // that a file of another version is reported as such whatever else differs in it.
         j["version"] = "1.5.0";
         j.erase("weights");
       }),
       Kind::runtime, "Model config is an unsupported version 1.5.0" + kUnsupported},
      {"weights absent", lin([](json& j) { j.erase("weights"); }), Kind::runtime,
       "Corrupted model file is missing weights."},
      {"weights null", lin([](json& j) { j["weights"] = nullptr; }), Kind::json_type,
       "[json.exception.type_error.302] type must be array, but is null"},
      {"weights an object", lin([](json& j) {
         // A braced list of pairs that each begin with a string becomes an object, here {"a": 1},
         // and not an array holding an array.
         j["weights"] = {{"a", 1}};
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be array, but is object"},
      {"weight a string", lin([](json& j) { j["weights"][1] = "0.5"; }), Kind::json_type,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"weight null", lin([](json& j) { j["weights"][3] = nullptr; }), Kind::json_type, kTypeNumberNull},
      {"architecture absent", lin([](json& j) { j.erase("architecture"); }), Kind::json_type,
       "[json.exception.type_error.302] type must be string, but is null"},
      {"architecture lower case", lin([](json& j) { j["architecture"] = "linear"; }), Kind::runtime,
       "Unrecognized architecture"},
      {"metadata read before the architecture", lin([](json& j) {
         // The architecture is unknown too, but the error is about the loudness, so metadata has
         // to be read before the architecture is looked up.
         j["architecture"] = "Nope";
         j["metadata"] = {{"loudness", "loud"}};
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be number, but is string"},
      {"loudness a boolean", lin([](json& j) {
         j["metadata"] = {{"loudness", true}};
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be number, but is boolean"},
      {"output level a string", lin([](json& j) {
         j["metadata"] = {{"output_level_dbu", "x"}};
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be number, but is string"},
      {"sample_rate null", lin([](json& j) { j["sample_rate"] = nullptr; }), Kind::json_type, kTypeNumberNull},
      {"sample_rate a boolean", lin([](json& j) { j["sample_rate"] = true; }), Kind::json_type,
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"config absent", lin([](json& j) { j.erase("config"); }), Kind::json_type, kTypeNumberNull},
      {"config an array", lin([](json& j) {
         // json::array states the intended type outright instead of leaving the choice between
         // array and object to the braces.
         j["config"] = json::array({3, true});
       }),
       Kind::json_type, "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {"receptive_field a string", lin([](json& j) { j["config"]["receptive_field"] = "3"; }), Kind::json_type,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"bias absent", lin([](json& j) { j["config"].erase("bias"); }), Kind::json_type,
       "[json.exception.type_error.302] type must be boolean, but is null"},
      {"bias the number 1", lin([](json& j) { j["config"]["bias"] = 1; }), Kind::json_type,
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"three weights for field 3 with bias", lin([](json& j) { j["weights"].erase(3); }), Kind::runtime, kParams},
      {"five weights for field 3 with bias", lin([](json& j) { j["weights"].push_back(1.0); }), Kind::runtime, kParams},
      {"four weights without bias", lin([](json& j) { j["config"]["bias"] = false; }), Kind::runtime, kParams},
      {"ConvNet channels absent", cn([](json& j) { j["config"].erase("channels"); }), Kind::json_type, kTypeNumberNull},
      {"ConvNet batchnorm a number", cn([](json& j) { j["config"]["batchnorm"] = 0; }), Kind::json_type,
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"ConvNet dilations an object", cn([](json& j) {
         // This too becomes the object {"a": 1}. The reader must refuse it and not take the
         // object's values as dilations.
         j["config"]["dilations"] = {{"a", 1}};
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be array, but is object"},
      {"ConvNet dilation a string", cn([](json& j) { j["config"]["dilations"][1] = "2"; }), Kind::json_type,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"ConvNet activation absent", cn([](json& j) { j["config"].erase("activation"); }), Kind::json_type,
       "[json.exception.type_error.302] type must be string, but is null"},
      {"LSTM keys in order", ls([](json& j) {
         // num_layers is a string and input_size is missing. The message says "is string" and not
         // "is null", so num_layers must be read first.
         j["config"]["num_layers"] = "1";
         j["config"].erase("input_size");
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be number, but is string"},
      {"LSTM hidden_size absent", ls([](json& j) { j["config"].erase("hidden_size"); }), Kind::json_type,
       kTypeNumberNull},
      {"WaveNet head false", wn([](json& j) { j["config"]["head"] = false; }), Kind::runtime, "Head not implemented!"},
      {"WaveNet head an object", wn([](json& j) { j["config"]["head"] = json::object(); }), Kind::runtime,
       "Head not implemented!"},
      {"WaveNet layers read before the head", wn([](json& j) {
         // A head other than null would give "Head not implemented!", but the missing "gated" has
         // to be reported first, which puts the layers ahead of the head.
         j["config"]["head"] = 1;
         j["config"]["layers"][0].erase("gated");
       }),
       Kind::json_type, "[json.exception.type_error.302] type must be boolean, but is null"},
      {"WaveNet head null proceeds to head_scale", wn([](json& j) { j["config"].erase("head_scale"); }),
       Kind::json_type, kTypeNumberNull},
      {"WaveNet head null reaches the builder", wn([](json&) {}), Kind::runtime,
       "Weight mismatch: provided 2 weights, but the model expects more."},
      {"ConvNet config reaches the builder", cn([](json&) {}), Kind::runtime,
       "Didn't touch all the weights when initializing ConvNet"},
      {"WaveNet head_scale a string", wn([](json& j) { j["config"]["head_scale"] = "1"; }), Kind::json_type,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"WaveNet layers an object", wn([](json& j) {
         // The layers are reached by position, so an object fails on the numeric index, unlike the
         // dilations above, which are refused for not being an array.
         j["config"]["layers"] = {{"a", 1}};
       }),
       Kind::json_type, "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"},
      {"WaveNet layers a number", wn([](json& j) { j["config"]["layers"] = 3; }), Kind::json_type,
       "[json.exception.type_error.305] cannot use operator[] with a numeric argument with number"},
      {"WaveNet layer not an object", wn([](json& j) { j["config"]["layers"][0] = 7; }), Kind::json_type,
       "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {"WaveNet layer null", wn([](json& j) { j["config"]["layers"][0] = nullptr; }), Kind::json_type, kTypeNumberNull},
      {"WaveNet activation a number", wn([](json& j) { j["config"]["layers"][0]["activation"] = 1; }), Kind::json_type,
       "[json.exception.type_error.302] type must be string, but is number"},
      {"WaveNet dilations absent", wn([](json& j) { j["config"]["layers"][0].erase("dilations"); }), Kind::json_type,
       "[json.exception.type_error.302] type must be array, but is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write("model.nam", c.text);
    // The call is wrapped in a lambda so that it runs inside the matcher, which can then catch the
    // exception and compare its type and text.
    EXPECT_THAT([&] { nam::get_dsp(p); }, throws(c.kind, c.message));
  }
}

TEST_F(ModelFile, MissingFileEndsWithANewline) {
  EXPECT_THAT([&] { nam::get_dsp(_dir / "absent.nam"); }, throws(Kind::runtime, "Config file doesn't exist!\n"));
  // The link itself exists but its target does not, so the check for existence has to follow links
  // to give the same message.
  fs::create_symlink(_dir / "absent.nam", _dir / "dangling.nam");
  EXPECT_THAT([&] { nam::get_dsp(_dir / "dangling.nam"); }, throws(Kind::runtime, "Config file doesn't exist!\n"));
}

// ---------------------------------------------------------------- refusals of our own

TEST_F(ModelFile, RefusesSizesThatWouldExhaustMemory) {
  // No Kind is needed, as these refusals are all std::runtime_error.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  using E = std::function<void(json&)>;
  const auto lin = [](const E& e) { return edited(linear_model(), e); };
  // The weight count is compared before the range. A field of 2000000000 still fits an int, but
  // with four weights it fails on the count, before the range message can appear. The other two
  // cases have to supply matching weights to get as far as the range check.
  const std::vector<Case> cases = {
      {"receptive field far beyond the weights", lin([](json& j) { j["config"]["receptive_field"] = 2000000000; }),
       kParams},
      {"negative receptive field with matching weights", lin([](json& j) {
         // The document keeps its bias, so the expected count is -1 + 1 = 0 and the empty array
         // matches it. Only the range check is left to refuse the negative field.
         j["config"]["receptive_field"] = -1;
         j["weights"] = json::array();
       }),
       "Linear receptive_field -1 is outside the supported range 0 to 65536"},
      {"receptive field above the limit with matching weights", lin([](json& j) {
         // Without a bias the count is the field itself, so 70000 weights match and the limit of
         // 65536 is what refuses the model.
         j["config"]["receptive_field"] = 70000;
         j["config"]["bias"] = false;
         j["weights"] = std::vector<float>(70000, 0.0f);
       }),
       "Linear receptive_field 70000 is outside the supported range 0 to 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write("model.nam", c.text);
    EXPECT_THAT([&] { nam::get_dsp(p); }, throws(Kind::runtime, c.message));
  }
}

// ---------------------------------------------------------------- successful loads

// Impulse response of a loaded model over n samples.
std::vector<float> impulse_response(nam::DSP& model, int n) {
  // n must be at least 1, because the first sample is written without a check. The model should
  // not have processed other input before, or its tail would be mixed into the result. A bias
  // shows up in each output, also after the last tap.
  std::vector<float> in(static_cast<std::size_t>(n), 0.0f), out(static_cast<std::size_t>(n));
  in[0] = 1.0f;
  model.process(in.data(), out.data(), n);
  return out;
}

TEST_F(ModelFile, LinearLoadsWithTheFileValues) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::vector<float> impulse;  // first 4 outputs
    double sample_rate;
  };
  // The expected outputs are tap plus bias: 0.5 + 0.125 = 0.625, -0.25 + 0.125 = -0.125, 2 + 0.125
  // = 2.125, and then the bias alone. A field of 3.9 is cut to 3 and not rounded to 4, so the four
  // weights still match. A missing sample rate is allowed and reads as -1, whereas an explicit
  // null is refused.
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, {0.625f, -0.125f, 2.125f, 0.125f}, 48000.0},
      {"field 3.9 reads as 3",
       [](json& j) { j["config"]["receptive_field"] = 3.9; },
       {0.625f, -0.125f, 2.125f, 0.125f},
       48000.0},
      {"field true reads as 1",
       [](json& j) {
         // A field of 1 with the bias needs two weights, tap 0.5 and bias 0.25, which gives 0.75
         // once and 0.25 from then on.
         j["config"]["receptive_field"] = true;
         j["weights"] = {0.5, 0.25};
       },
       {0.75f, 0.25f, 0.25f, 0.25f},
       48000.0},
      {"weight true reads as 1", [](json& j) { j["weights"][0] = true; }, {1.125f, -0.125f, 2.125f, 0.125f}, 48000.0},
      {"no sample_rate", [](json& j) { j.erase("sample_rate"); }, {0.625f, -0.125f, 2.125f, 0.125f}, -1.0},
      {"fractional sample_rate",
       [](json& j) { j["sample_rate"] = 44100.5; },
       {0.625f, -0.125f, 2.125f, 0.125f},
       44100.5},
      {"unknown keys ignored",
       [](json& j) {
         j["extra"] = {1, 2};
         j["config"]["extra"] = "x";
       },
       {0.625f, -0.125f, 2.125f, 0.125f},
       48000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write("model.nam", edited(linear_model(), c.edit));
    const auto model = nam::get_dsp(p);
    ASSERT_NE(model, nullptr);
    EXPECT_NE(dynamic_cast<nam::Linear*>(model.get()), nullptr);
    EXPECT_EQ(model->GetModelSampleRate(), c.sample_rate);
    // The file sets neither the buffer size nor the host rate, so these are the values that a
    // freshly loaded model has to start with.
    EXPECT_EQ(model->GetMaxBufferSize(), 4096);
    EXPECT_FALSE(model->IsHostRateSet());
    EXPECT_EQ(model->GetHostSampleRate(), -1.0);
    // Exact comparison works because the weights and their sums are short binary fractions, which
    // a float holds without rounding.
    EXPECT_EQ(impulse_response(*model, 4), c.impulse);
  }
}

// The weights read from the text agree bit for bit with the JSON reader's
// own values (a value per number, then get<float>), for every form of
// number and for the files that must go the reader's way.
TEST_F(ModelFile, WeightsReadAsTheJsonReaderReadsThem) {
  // The config has a "weights" key of its own. It must be left in the config and not be taken for
  // the model's weights.
  const std::string head = R"({"version": "0.5.4", "architecture": "Linear",
    "config": {"receptive_field": 2, "bias": false, "weights": [9]}, )";
  // Each number must be rounded to double first and then to float.
  // 1.00000005960464477539062500000000001 lies just above the midpoint between 1 and the next
  // float. As a double it lands exactly on that midpoint, which then rounds to the even neighbour
  // 1, while a direct conversion to float would round up. The others cover integers too long for a
  // float or for 64 bits, both signs of zero, and values around the largest and smallest floats.
  // The last array holds a boolean, which reads as 1.
  const std::vector<std::string> arrays = {
      "[]",
      "[0, -0, 1, -7, 16777217, 123456789012345, 1234567890123456789, 99999999999999999999]",
      "[0.1, -0.0, 1e-3, 2.5E+2, -3.4028235e38, 3.4028236e38, 1.17549435e-38, 1.4e-45, 7e-46, 1e-400]",
      "[0.333333333333333314829616256247390992939472198486328125, 1.00000005960464477539062500000000001]",
      " [ 1 ,\n\t2\r, 3 ] ",
      "[1, true, 2]",
  };
  std::vector<std::string> texts;
  for (const std::string& a : arrays) texts.push_back(head + R"("weights": )" + a + "}");
  // Other keys around the weights, an escaped key, a second weights key.
  texts.push_back(head + R"("weights": [1, 2], "metadata": {"weights": [3], "s": "]}\"["}, "sample_rate": 48000})");
  // The escape stands for "s", so the key equals "weights" only once it has been decoded; a plain
  // search of the text would not find it.
  texts.push_back(head + R"("weight\u0073": [4, 5]})");
  // For a repeated key the JSON library keeps the last value, so 6 and 7 are expected.
  texts.push_back(head + R"("weights": [1, 2], "weights": [6, 7]})");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const json doc = json::parse(text);
    std::vector<float> expected;
    for (const json& w : doc["weights"]) expected.push_back(w.get<float>());
    const nam::dspData data = nam::read_model_file(write("model.nam", text));
    ASSERT_EQ(data.weights.size(), expected.size());
    // The bytes are compared because == would accept -0.0 for 0.0.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(std::memcmp(&data.weights[i], &expected[i], sizeof(float)), 0)
          << i << ": " << data.weights[i] << " vs " << expected[i];
    EXPECT_EQ(data.config, doc["config"]);
  }
  // A weight that is not a number, and a fault after the weights (reported
  // where it is in the file): the reader's own errors.
  for (const std::string& broken :
       {head + R"("weights": [1, [2], 3]})", head + R"("weights": [1, 2], "sample_rate": 48000,})"}) {
    SCOPED_TRACE(broken);
    std::string message;
    // The first text parses and fails on reading [2] as a float; the second already fails in the
    // parser, at the comma before the closing brace. The try block covers both steps to obtain
    // either message.
    try {
      const json doc = json::parse(broken);
      for (const json& w : doc["weights"]) (void)w.get<float>();
    } catch (const json::exception& e) {
      message = e.what();
    }
    // Without an error from the JSON library there would be nothing to compare with.
    ASSERT_FALSE(message.empty());
    // The base class is named because the two texts raise different derived types, a type_error
    // and a parse_error.
    EXPECT_THAT([&] { nam::read_model_file(write("model.nam", broken)); },
                ombrel::test::ThrowsExactly<json::exception>(message));
  }
}

TEST_F(ModelFile, MetadataIsCopiedOntoTheModel) {
  struct Case {
    const char* name;
    json metadata;
    // The has_ flags tell an absent value from a recorded zero, since the getters are expected to
    // return 0 for both.
    bool has_loudness;
    double loudness;
    bool has_input;
    float input;
    bool has_output;
    float output;
  };
  // A null loudness counts as absent, although a null is refused for the sample rate. Metadata
  // that is not an object is ignored instead of refused. The levels are kept as float, so 0.1
  // comes back as 0.1f, while loudness stays a double.
  const std::vector<Case> cases = {
      {"all three",
       {{"loudness", -18.25}, {"input_level_dbu", 12.5}, {"output_level_dbu", -3}},
       true,
       -18.25,
       true,
       12.5f,
       true,
       -3.0f},
      {"loudness null", {{"loudness", nullptr}}, false, 0.0, false, 0.0f, false, 0.0f},
      {"input level narrowed", {{"input_level_dbu", 0.1}}, false, 0.0, true, 0.1f, false, 0.0f},
      {"an array records nothing", json::array({1, 2}), false, 0.0, false, 0.0f, false, 0.0f},
      {"a string records nothing", "loud", false, 0.0, false, 0.0f, false, 0.0f},
      {"other keys ignored", {{"name", "x"}, {"gain", "high"}}, false, 0.0, false, 0.0f, false, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write("model.nam", edited(linear_model(), [&](json& j) { j["metadata"] = c.metadata; }));
    const auto model = nam::get_dsp(p);
    EXPECT_EQ(model->HasLoudness(), c.has_loudness);
    EXPECT_EQ(model->GetLoudness(), c.loudness);
    EXPECT_EQ(model->HasInputLevel(), c.has_input);
    EXPECT_EQ(model->GetInputLevel(), c.input);
    EXPECT_EQ(model->HasOutputLevel(), c.has_output);
    EXPECT_EQ(model->GetOutputLevel(), c.output);
  }
}

TEST_F(ModelFile, OverloadHandsBackTheRecord) {
  const fs::path p = write("model.nam", edited(linear_model(), [](json& j) { j["metadata"] = {{"loudness", -20}}; }));
  // Starts out empty and is filled by the load, so the checks below show what was read from the
  // file as well as that a model was built.
  nam::dspData record;
  const auto model = nam::get_dsp(p, record);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(record.version, "0.5.4");
  EXPECT_EQ(record.architecture, "Linear");
  EXPECT_EQ(record.config["receptive_field"], 3);
  EXPECT_EQ(record.metadata["loudness"], -20);
  EXPECT_EQ(record.weights, (std::vector<float>{0.5f, -0.25f, 2.0f, 0.125f}));
  EXPECT_EQ(record.sample_rate, 48000.0);
}

TEST(Factory, ChecksTheRecordItself) {
  // A record put together in code passes through no file, so the factory has to check the version
  // itself.
  nam::dspData record;
  record.version = "0.6.0";
  record.architecture = "Linear";
  EXPECT_THAT([&] { nam::get_dsp(record); },
              throws(Kind::runtime, "Model config is an unsupported version 0.6.0" + kUnsupported));
  record.version = "0.5.1";
  // The version now passes, and the config that was never set is the next fault: its
  // receptive_field reads as null.
  EXPECT_THAT([&] { nam::get_dsp(record); }, throws(Kind::json_type, kTypeNumberNull));
  // One tap and no bias need exactly one weight, so an impulse gives 2 and then 0.
  record.config = {{"receptive_field", 1}, {"bias", false}};
  record.weights = {2.0f};
  const auto model = nam::get_dsp(record);
  // The record's sample rate was never set, so its default must already mean "unknown", which is
  // -1.
  EXPECT_EQ(model->GetModelSampleRate(), -1.0);
  EXPECT_EQ(impulse_response(*model, 2), (std::vector<float>{2.0f, 0.0f}));
}

TEST(ShippedModel, LowpassIsAUnitGainLowPass) {
  const auto model = nam::get_dsp(fs::path(OMBREL_SOURCE_DIR) / "models" / "lowpass.nam");
  // A null model would fail here as well, since the cast of a null pointer is null.
  ASSERT_NE(dynamic_cast<nam::Linear*>(model.get()), nullptr);
  EXPECT_EQ(model->GetModelSampleRate(), 48000.0);
  const std::vector<float> h = impulse_response(*model, 64);
  // The sum of the impulse response is the gain at 0 Hz. The sum with alternating signs is the
  // gain at half the sample rate, where the samples of a cosine run +1, -1, +1 and so on.
  double dc = 0.0, nyquist = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    dc += h[k];
    nyquist += (k % 2 == 0 ? 1.0 : -1.0) * h[k];
  }
  EXPECT_NEAR(dc, 1.0, 1e-5);
  EXPECT_LT(std::abs(nyquist), 0.01);  // below -40 dB
  // Exact zeros from sample 31 on mean that the filter has at most 31 taps and no bias, which
  // would otherwise appear in each output. They also show that 64 samples hold the whole response,
  // so the two sums are complete.
  for (std::size_t k = 31; k < h.size(); ++k) EXPECT_EQ(h[k], 0.0f) << "k=" << k;
}

}  // namespace
