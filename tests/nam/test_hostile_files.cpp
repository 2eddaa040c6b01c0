// Hostile model files: each is refused with an exception, never a crash, a
// hang or an allocation sized by the file. Sizes far beyond any real model
// in every configuration field, zero and negative sizes, integers beyond 32
// bits, numbers beyond float range, deep nesting, very large documents,
// paths that are not regular files and paths with unusual characters.
#include "nam/get_dsp.h"
#include "nam/model_limits.h"
#include "tools/model_documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace md = model_documents;
using json = md::Document;
using ptr = json::json_pointer;
using nam::wavenet::LayerArrayParams;

// --- Model documents with correct weight counts. ---

json document(const std::string& architecture, json config, std::size_t weight_count) {
  md::Header header;
  header.metadata = json::object();
  header.sample_rate = 48000;
  return md::model(architecture, std::move(config), std::vector<float>(weight_count, 0.125f), header);
}

json linear_doc() { return document("Linear", md::linear_config(3, true), 4); }

// channels 2, dilations 1 and 2, no batch normalisation.
json convnet_doc() {
  return document("ConvNet", md::convnet_config(2, {1, 2}, false, "Tanh"), md::convnet_weight_count(2, 2, false));
}

json lstm_doc(int input_size = 1, int hidden = 2) {
  return document("LSTM", md::lstm_config(1, input_size, hidden), md::lstm_weight_count(1, input_size, hidden));
}

// One small layer array: channels 2, kernel 2, dilations 1 and 2, a head of
// one with its bias.
LayerArrayParams small_array() { return {1, 1, 1, 2, 2, {1, 2}, "Tanh", false, true}; }

json wavenet_doc(const std::vector<LayerArrayParams>& arrays = {small_array()}) {
  return document("WaveNet", md::wavenet_config(arrays, 1.0), md::wavenet_weight_count(arrays));
}

json with(json m, const std::string& where, json value) {
  m[ptr(where)] = std::move(value);
  return m;
}

// --- Files on disk. ---

class HostileFiles : public ::testing::Test {
public:
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = _dir / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    EXPECT_TRUE(file.good()) << path;
    return path;
  }
  fs::path write(const std::string& name, const json& document) { return write(name, document.dump()); }

protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    _dir = fs::temp_directory_path() / ("ombrel_hostile_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
  }
  void TearDown() override {
    std::error_code ec;
    // Restore permissions a test took away, so the directory can go.
    for (const auto& entry : fs::recursive_directory_iterator(_dir, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_dir, ec);
  }

  fs::path _dir;
};

// Loads `path` and expects a refusal: an exception that the loader raised
// on purpose, not an allocation that failed. Returns its message.
std::string refusal(const fs::path& path) {
  try {
    const std::unique_ptr<nam::DSP> model = nam::get_dsp(path);
    ADD_FAILURE() << path.filename() << " loaded instead of being refused";
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << path.filename() << " was refused only by a failed allocation";
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Runs a loaded model the way the load controller and the analysis do.
void reset_and_run(nam::DSP& model) {
  model.Reset(model.GetModelSampleRate(), 512);
  std::vector<float> input(512), output(512);
  for (std::size_t n = 0; n < input.size(); ++n) input[n] = static_cast<float>(std::sin(0.1 * n));
  model.process(input.data(), output.data(), 512);
  model.process(input.data(), output.data(), 100);
}

struct HostileCase {
  const char* name;
  json document;
};

void expect_all_refused(HostileFiles& fixture, const std::vector<HostileCase>& cases) {
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = refusal(fixture.write(std::string(c.name) + ".nam", c.document));
    EXPECT_FALSE(message.empty()) << c.name;
  }
}

TEST_F(HostileFiles, HugeSizesInEveryConfigFieldAreRefused) {
  LayerArrayParams far_dilation = small_array();
  far_dilation.dilations = {1, 1 << 30};
  LayerArrayParams huge_kernel = small_array();  // with all of its weights: the prewarm would cost ~10^12 products
  huge_kernel.channels = 1;
  huge_kernel.kernel_size = 1000000;
  huge_kernel.dilations = {1};
  huge_kernel.head_bias = false;
  const std::vector<HostileCase> cases = {
      {"linear_receptive_field", with(linear_doc(), "/config/receptive_field", 2147483647)},
      {"convnet_channels", with(convnet_doc(), "/config/channels", 1 << 30)},
      {"convnet_dilation_with_all_weights", with(convnet_doc(), "/config/dilations/1", 2147483647)},
      {"convnet_many_dilations", with(convnet_doc(), "/config/dilations", std::vector<int>(100000, 1))},
      {"lstm_hidden_size", with(lstm_doc(), "/config/hidden_size", 1 << 24)},
      {"lstm_num_layers", with(lstm_doc(), "/config/num_layers", 100000000)},
      {"lstm_input_size", with(lstm_doc(), "/config/input_size", 1 << 30)},
      {"wavenet_channels", with(wavenet_doc(), "/config/layers/0/channels", 1 << 20)},
      {"wavenet_kernel_size", with(wavenet_doc(), "/config/layers/0/kernel_size", 1 << 30)},
      {"wavenet_head_size", with(wavenet_doc(), "/config/layers/0/head_size", 1 << 28)},
      {"wavenet_condition_size", with(wavenet_doc(), "/config/layers/0/condition_size", 1 << 28)},
      {"wavenet_dilation_with_all_weights", wavenet_doc({far_dilation})},
      {"wavenet_kernel_with_all_weights", wavenet_doc({huge_kernel})},
      {"wavenet_many_layers", with(wavenet_doc(), "/config/layers/0/dilations", std::vector<int>(1000000, 1))},
  };
  expect_all_refused(*this, cases);
}

TEST_F(HostileFiles, ZeroAndNegativeSizesAreRefused) {
  const std::vector<HostileCase> cases = {
      {"linear_negative_receptive_field", with(linear_doc(), "/config/receptive_field", -5)},
      {"convnet_zero_channels", with(convnet_doc(), "/config/channels", 0)},
      {"convnet_negative_channels", with(convnet_doc(), "/config/channels", -2)},
      {"convnet_negative_dilation", with(convnet_doc(), "/config/dilations/1", -4)},
      {"convnet_zero_dilation", with(convnet_doc(), "/config/dilations/0", 0)},
      {"convnet_no_dilations", with(convnet_doc(), "/config/dilations", json::array())},
      {"lstm_negative_hidden_size", with(lstm_doc(), "/config/hidden_size", -1)},
      {"lstm_zero_input_size", with(lstm_doc(), "/config/input_size", 0)},
      {"lstm_negative_input_size", with(lstm_doc(), "/config/input_size", -3)},
      {"wavenet_zero_channels", with(wavenet_doc(), "/config/layers/0/channels", 0)},
      {"wavenet_negative_channels", with(wavenet_doc(), "/config/layers/0/channels", -2)},
      {"wavenet_zero_kernel_size", with(wavenet_doc(), "/config/layers/0/kernel_size", 0)},
      {"wavenet_negative_kernel_size", with(wavenet_doc(), "/config/layers/0/kernel_size", -1)},
      {"wavenet_zero_dilation", with(wavenet_doc(), "/config/layers/0/dilations/0", 0)},
      {"wavenet_negative_dilation", with(wavenet_doc(), "/config/layers/0/dilations/1", -2)},
      {"wavenet_zero_head_size", with(wavenet_doc(), "/config/layers/0/head_size", 0)},
      {"wavenet_negative_head_size", with(wavenet_doc(), "/config/layers/0/head_size", -1)},
      {"wavenet_no_layers", with(wavenet_doc(), "/config/layers", json::array())},
      {"wavenet_no_dilations", with(wavenet_doc(), "/config/layers/0/dilations", json::array())},
  };
  expect_all_refused(*this, cases);
}

// Shapes whose weight counts match but whose products would be ill-shaped:
// the engine's invariants that the file format leaves unchecked.
TEST_F(HostileFiles, IllShapedNetworksWithMatchingWeightCountsAreRefused) {
  LayerArrayParams wide_input = small_array();
  wide_input.input_size = 2;
  LayerArrayParams wide_condition = small_array();
  wide_condition.condition_size = 2;
  LayerArrayParams first = small_array(), second = small_array();
  first.head_size = 3;
  second.channels = 3;
  second.input_size = 1;  // must be the first array's channels, 2
  const std::vector<HostileCase> cases = {
      {"lstm_input_size_2", lstm_doc(2, 2)},
      {"wavenet_input_size_2", wavenet_doc({wide_input})},
      {"wavenet_condition_size_2", wavenet_doc({wide_condition})},
      {"wavenet_second_input_size", wavenet_doc({first, second})},
  };
  expect_all_refused(*this, cases);
}

// A size beyond 32 bits is refused by name and value, whatever its JSON
// number type (signed, unsigned, floating), never truncated.
TEST_F(HostileFiles, IntegersBeyond32BitsAreRefused) {
  const struct {
    const char* name;
    json document;
    std::string message;
  } cases[] = {
      {"receptive_field_2e32_plus_3", with(linear_doc(), "/config/receptive_field", 4294967299LL),
       "Value of \"receptive_field\" does not fit a 32-bit integer: 4294967299"},
      {"receptive_field_minus_2e32", with(linear_doc(), "/config/receptive_field", -4294967296LL),
       "Value of \"receptive_field\" does not fit a 32-bit integer: -4294967296"},
      {"receptive_field_uint64_max", with(linear_doc(), "/config/receptive_field", 18446744073709551615ULL),
       "Value of \"receptive_field\" does not fit a 32-bit integer: 18446744073709551615"},
      {"receptive_field_float_1e12", with(linear_doc(), "/config/receptive_field", 1e12),
       "Value of \"receptive_field\" does not fit a 32-bit integer: 1000000000000.0"},
      {"receptive_field_float_1e300", with(linear_doc(), "/config/receptive_field", 1e300),
       "Value of \"receptive_field\" does not fit a 32-bit integer: 1e+300"},
      {"receptive_field_float_minus_1e300", with(linear_doc(), "/config/receptive_field", -1e300),
       "Value of \"receptive_field\" does not fit a 32-bit integer: -1e+300"},
      {"channels_2e32_plus_2", with(convnet_doc(), "/config/channels", 4294967298LL),
       "Value of \"channels\" does not fit a 32-bit integer: 4294967298"},
      {"dilation_2e32_plus_1", with(convnet_doc(), "/config/dilations/0", 4294967297LL),
       "Value of \"dilations\" does not fit a 32-bit integer: 4294967297"},
      {"dilation_float_3e9", with(convnet_doc(), "/config/dilations/0", 3e9),
       "Value of \"dilations\" does not fit a 32-bit integer: 3000000000.0"},
      {"num_layers_minus_2e32", with(lstm_doc(), "/config/num_layers", -4294967296LL),
       "Value of \"num_layers\" does not fit a 32-bit integer: -4294967296"},
      {"hidden_size_2e31", with(lstm_doc(), "/config/hidden_size", 2147483648LL),
       "Value of \"hidden_size\" does not fit a 32-bit integer: 2147483648"},
      {"kernel_size_2e32_plus_2", with(wavenet_doc(), "/config/layers/0/kernel_size", 4294967298LL),
       "Value of \"kernel_size\" does not fit a 32-bit integer: 4294967298"},
      {"head_size_float_5e9", with(wavenet_doc(), "/config/layers/0/head_size", 5e9),
       "Value of \"head_size\" does not fit a 32-bit integer: 5000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(write(std::string(c.name) + ".nam", c.document)), c.message);
  }
}

// nlohmann's reader refuses numbers beyond double range while parsing; a
// number beyond float range but within double range narrows to infinity.
TEST_F(HostileFiles, NumbersBeyondDoubleRangeAreParseErrors) {
  const std::string base = linear_doc().dump();
  const std::string weights_1e400 = std::string(base).replace(base.find("0.125"), 5, "1e400");
  EXPECT_NE(refusal(write("weight_1e400.nam", weights_1e400)).find("number overflow"), std::string::npos);
  const std::string rate_1e400 = std::string(base).replace(base.find("48000"), 5, "-1e400");
  EXPECT_NE(refusal(write("rate_minus_1e400.nam", rate_1e400)).find("number overflow"), std::string::npos);
}

// Weights beyond float range load as infinities (the format reads every
// weight as a float); such a model must still run without faults.
TEST_F(HostileFiles, WeightsBeyondFloatRangeLoadAndRunCleanly) {
  const std::vector<HostileCase> cases = {
      {"linear_1e39", with(linear_doc(), "/weights/0", 1e39)},
      {"convnet_minus_1e39", with(convnet_doc(), "/weights/3", -1e39)},
      {"lstm_1e39_bias", with(lstm_doc(), "/weights/20", 1e39)},
      {"wavenet_1e39_head_scale", with(wavenet_doc(), "/weights/41", 1e39)},
      {"convnet_batchnorm_zero_variance",
       document("ConvNet", md::convnet_config(1, {1}, true, "Tanh"), md::convnet_weight_count(1, 1, true))},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = c.document;
    if (std::string(c.name) == "convnet_batchnorm_zero_variance") {
      doc["weights"][3] = 0.0;  // variance
      doc["weights"][6] = 0.0;  // epsilon: the scale divides by zero
    }
    std::unique_ptr<nam::DSP> model;
    ASSERT_NO_THROW(model = nam::get_dsp(write(std::string(c.name) + ".nam", doc)));
    ASSERT_NE(model, nullptr);
    reset_and_run(*model);
  }
}

// An LSTM prewarms half its sample rate in samples; a hostile rate must not
// make the load run for hours: the count is capped, and a negative rate
// gives one sample.
TEST_F(HostileFiles, HugeLstmSampleRateKeepsPrewarmBounded) {
  const struct {
    double rate;
    std::uint64_t prewarm;
  } cases[] = {{1e15, nam::limits::kMaxPrewarmSamples},
               {1e300, nam::limits::kMaxPrewarmSamples},
               {2147483648.0 * 4, nam::limits::kMaxPrewarmSamples},
               {-1e300, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    std::unique_ptr<nam::DSP> model;
    ASSERT_NO_THROW(model = nam::get_dsp(write("lstm_rate.nam", with(lstm_doc(), "/sample_rate", c.rate))));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(static_cast<std::uint64_t>(model->PrewarmSamples()), c.prewarm);
  }
}

// nlohmann's parser keeps its own stack of open containers, so nesting
// depth does not consume the call stack; the loader must not recurse over
// the nesting either (copying or printing a value would).
TEST_F(HostileFiles, DeeplyNestedDocumentsAreRefused) {
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  const std::string objects = [&] {
    std::string s;
    for (std::size_t i = 0; i < kDepth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(kDepth, '}');
    return s;
  }();
  const std::string head = R"({"version":"0.5.4","architecture":"Linear",)";
  const std::string type_error = "[json.exception.type_error.305] cannot use operator[] with a string argument with ";
  const struct {
    const char* name;
    std::string content;
    std::string message;
  } cases[] = {
      {"root_arrays", open + close, type_error + "array"},
      {"root_arrays_unclosed", open,
       "[json.exception.parse_error.101] parse error at line 1, column 100001: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"root_objects", objects, "[json.exception.type_error.302] type must be string, but is null"},
      {"config_arrays", head + R"("config":)" + open + close + R"(,"weights":[1]})", type_error + "array"},
      {"config_and_metadata_arrays",
       head + R"("config":)" + open + close + R"(,"metadata":)" + open + close + R"(,"weights":[1]})",
       type_error + "array"},
      {"config_objects", head + R"("config":{"receptive_field":)" + objects + R"(,"bias":true},"weights":[1]})",
       "[json.exception.type_error.302] type must be number, but is object"},
      {"weights_arrays", head + R"("config":{"receptive_field":1,"bias":false},"weights":[)" + open + close + "]}",
       "[json.exception.type_error.302] type must be number, but is array"},
      {"metadata_objects",
       head + R"("config":{"receptive_field":1,"bias":false},"metadata":{"loudness":)" + objects +
           R"(},"weights":[1]})",
       "[json.exception.type_error.302] type must be number, but is object"},
      {"version_arrays", R"({"version":)" + open + close + "}",
       "[json.exception.type_error.302] type must be string, but is array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(write(std::string(c.name) + ".nam", c.content)), c.message);
  }
}

// Deep nesting where the format ignores it: unknown keys and metadata keys
// that are not read. The model loads.
TEST_F(HostileFiles, DeeplyNestedIgnoredValuesDoNotStopALoad) {
  constexpr std::size_t kDepth = 100000;
  json doc = linear_doc();
  std::string content = doc.dump();
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  content.insert(1, R"("unknown":)" + nested + R"(,"metadata":{"name":)" + nested + "},");
  content.erase(content.find(R"("metadata":{})"), std::string(R"("metadata":{},)").size());
  const std::unique_ptr<nam::DSP> model = nam::get_dsp(write("ignored_nesting.nam", content));
  ASSERT_NE(model, nullptr);
  reset_and_run(*model);
}

// Within the size limit: two million weights for a four-weight model.
TEST_F(HostileFiles, VeryLargeDocumentsAreRefused) {
  json doc = linear_doc();
  doc["weights"] = std::vector<float>(2000000, 0.5f);
  EXPECT_EQ(refusal(write("many_weights.nam", doc)),
            "Params vector does not match expected size based on architecture parameters");
}

// Loads `path` on another thread and returns the refusal's message. Opening
// a FIFO for reading blocks until a writer appears, so the loader must
// refuse it without opening it; if it does block, the writing end is opened
// and closed to release it (if `fifo` is given), and the test fails.
std::string refusal_without_blocking(const fs::path& path, const fs::path& fifo) {
  std::future<std::string> load = std::async(std::launch::async, [path] { return refusal(path); });
  if (load.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    if (!fifo.empty()) std::ofstream(fifo) << "";  // a writer that closes at once: end of file
    ADD_FAILURE() << "the loader blocked on " << path;
  }
  return load.get();
}

// Paths that are not readable regular files of a sane size, each refused
// with its message before anything is read (the unreadable file: by the
// reader, which sees no content). Root reads any file, so as root the
// unreadable file's load runs with the effective user id of "nobody".
TEST_F(HostileFiles, PathsThatAreNotModelFilesAreRefused) {
  const std::string not_regular = "Model file is not a regular file";
  const fs::path fifo = _dir / "fifo.nam";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo.nam", _dir / "fifo_link.nam");
  fs::create_directory(_dir / "folder.nam");
  const fs::path sparse = write("sparse.nam", linear_doc());
  fs::resize_file(sparse, nam::kMaxModelFileBytes + 1);  // sparse: almost nothing is written
  const fs::path unreadable = write("unreadable.nam", linear_doc());
  fs::permissions(unreadable, fs::perms::none);

  const struct {
    const char* name;
    bool as_nobody;
    std::string message;
  } cases[] = {
      {"folder.nam", false, not_regular},
      {"fifo.nam", false, not_regular},
      {"fifo_link.nam", false, not_regular},
      {"sparse.nam", false, "Model file is too large: 67108865 bytes (the limit is 67108864)"},
      {"unreadable.nam", true,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr uid_t kNobody = 65534;
    const bool drop = c.as_nobody && ::geteuid() == 0;
    ASSERT_TRUE(!drop || ::seteuid(kNobody) == 0) << "cannot give up root to make a file unreadable";
    const std::string message = refusal_without_blocking(_dir / c.name, fifo);
    if (drop) {
      ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_EQ(message, c.message);
  }
}

// Some files that report themselves as regular block on read until the
// kernel has something to say: /proc/kmsg waits for the next kernel log
// message (and, as root, can be opened). A blocked load cannot be released
// from here, so it is left on a detached thread and the test fails.
TEST_F(HostileFiles, BlockingProcFileIsRefusedWithoutBlocking) {
  const fs::path kmsg = "/proc/kmsg";
  if (::access(kmsg.c_str(), R_OK) != 0) GTEST_SKIP() << "/proc/kmsg is not readable here";
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> load = result->get_future();
  std::thread([result, kmsg] {
    try {
      nam::get_dsp(kmsg);
      result->set_value(std::string());
    } catch (const std::exception& e) {
      result->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the loader blocked on " << kmsg;
  EXPECT_FALSE(load.get().empty());
}

TEST_F(HostileFiles, MissingPathsWithUnusualCharactersDoNotExist) {
  const std::string names[] = {"missing model.nam", "-rf", "\xd1\x83\xd1\x81\xd0\xb8\xd0\xbb.nam", "a\nb.nam",
                               std::string(300, 'x') + ".nam"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(_dir / name), "Config file doesn't exist!\n");
  }
  EXPECT_EQ(refusal(_dir / std::string(5000, 'y')), "Config file doesn't exist!\n");
  EXPECT_EQ(refusal(fs::path()), "Config file doesn't exist!\n");

  // Links that lead nowhere: a loop and a dangling link.
  fs::create_symlink("loop.nam", _dir / "loop.nam");
  EXPECT_EQ(refusal(_dir / "loop.nam"), "Config file doesn't exist!\n");
  fs::create_symlink("gone.nam", _dir / "dangling.nam");
  EXPECT_EQ(refusal(_dir / "dangling.nam"), "Config file doesn't exist!\n");
}

// A link to a model is followed.
TEST_F(HostileFiles, SymbolicLinkToAModelLoads) {
  write("model.nam", linear_doc());
  fs::create_symlink("model.nam", _dir / "link.nam");
  EXPECT_NE(nam::get_dsp(_dir / "link.nam"), nullptr);
}

TEST_F(HostileFiles, ValidModelsLoadFromPathsWithUnusualCharacters) {
  const std::string names[] = {
      "with space.nam",
      "quote\"and'apostrophe.nam",
      "\xd1\x83\xd1\x81\xd0\xb8\xd0\xbb\xd0\xb8\xd1\x82\xd0\xb5\xd0\xbb\xd1\x8c \xe2\x9c\x93.nam",  // UTF-8
      "-leading-dash.nam",
      "new\nline.nam",
      "back\\slash;$HOME*?.nam",
      std::string(250, 'z') + ".nam",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::unique_ptr<nam::DSP> model = nam::get_dsp(write(name, linear_doc()));
    ASSERT_NE(model, nullptr);
    reset_and_run(*model);
  }
  fs::create_directory(_dir / "sub dir");
  write("sub dir/m.nam", linear_doc());
  EXPECT_NE(nam::get_dsp(_dir / "sub dir" / ".." / "sub dir" / "." / "m.nam"), nullptr);
}

}  // namespace
