// Models whose files are valid but whose weights are not finite numbers (a
// weight beyond float range reads as an infinity, and infinities of both
// signs make NaN) go through the controller like any other: the analysis
// ends, the result is delivered, and the next load works.
#include "analysis/ombrel_util.h"
#include "analysis/work_areas.h"
#include "controller_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::testing::ResultRecorder;

json linearModel(int receptiveField, bool bias, std::vector<double> weights) {
  return json{{"version", "0.5.4"},
              {"architecture", "Linear"},
              {"config", {{"receptive_field", receptiveField}, {"bias", bias}}},
              {"weights", std::move(weights)},
              {"sample_rate", 48000}};
}

// One LSTM layer (input 1, hidden 2) with every weight 0.125 but the one at
// `index`, set to `value`.
json lstmModel(std::size_t index, double value) {
  constexpr std::size_t kHidden = 2;
  constexpr std::size_t kWeights = 4 * kHidden * (1 + kHidden) + 6 * kHidden + kHidden + 1;
  std::vector<double> weights(kWeights, 0.125);
  weights.at(index) = value;
  return json{{"version", "0.5.4"},
              {"architecture", "LSTM"},
              {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", kHidden}}},
              {"weights", std::move(weights)},
              {"sample_rate", 48000}};
}

struct TapCounts {
  int nan = 0;
  int infinite = 0;
  int finite = 0;
};

TapCounts countTaps(const std::vector<float>& taps) {
  TapCounts counts;
  for (const float tap : taps) {
    if (std::isnan(tap)) {
      ++counts.nan;
    } else if (std::isinf(tap)) {
      ++counts.infinite;
    } else {
      ++counts.finite;
    }
  }
  return counts;
}

class NonFiniteModels : public ombrel::testing::ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    directory = fs::temp_directory_path() / ("ombrel_nonfinite_" + std::to_string(::getpid()));
    fs::create_directories(directory);
    OmbrelUtility::setLoadNamEndCallBack(&ResultRecorder::record);
  }
  void TearDown() override {
    ControllerTest::TearDown();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  std::wstring writeModel(const std::string& name, const json& model) {
    const fs::path path = directory / name;
    std::ofstream(path) << model.dump();
    return path.wstring();
  }

  // Loads the model, waits (bounded) for its analysis and returns whether
  // it delivered exactly one result.
  bool analyse(const std::string& name, const json& model) {
    ResultRecorder::reset();
    const std::wstring path = writeModel(name, model);
    if (!OmbrelUtility::loadNamFile(path.c_str())) return false;
    if (!OmbrelUtility::thread.waitForThreadToExit(120000)) return false;
    return ResultRecorder::calls.load() == 1;
  }

  fs::path directory;
};

// Under an emulator the unity model runs again after the last model only:
// which filters a non-finite model gives is what another instruction set
// can change (its arithmetic on infinities and NaN), while what a run
// leaves to the next one is the controller's and the analysis's state, the
// same code on every target, which the native builds check after each
// model.
#ifdef OMBREL_TESTS_UNDER_EMULATOR
constexpr bool kUnityAfterEachModel = false;
#else
constexpr bool kUnityAfterEachModel = true;
#endif

// What the filters hold for each model: either every tap of g1 and g2 is
// NaN, or every tap is finite. After each such model a plain unity model
// must give exactly its own result again: nothing of the run is carried
// into the next one.
TEST_F(NonFiniteModels, AnalysisDeliversAndTheNextLoadIsUnaffected) {
  const json unity = linearModel(2, false, {1.0, 0.0});
  ASSERT_TRUE(analyse("unity.nam", unity));
  const std::vector<float> unityG1 = ResultRecorder::g1;
  const std::vector<float> unityG2 = ResultRecorder::g2;
  ASSERT_EQ(countTaps(unityG1).finite, ombrel::kFirLength);
  ASSERT_EQ(countTaps(unityG2).finite, ombrel::kFirLength);

  enum class Taps { AllNaN, AllFinite };
  struct Row {
    const char* name;
    json model;
    Taps taps;
  };
  // LSTM weights: 24 gate weights (4 x 2 rows of 3), gate biases at 24 to
  // 31 (input, forget, candidate, output; 2 each), the initial hidden and
  // cell states at 32 to 35, the head weights at 36 and 37, its bias at 38.
  const std::vector<Row> rows = {
      {"linear_weight_1e39", linearModel(2, false, {1e39, 0.0}), Taps::AllNaN},
      {"linear_weight_minus_1e39", linearModel(2, false, {-1e39, 0.0}), Taps::AllNaN},
      {"linear_weights_inf_minus_inf", linearModel(2, false, {1e39, -1e39}), Taps::AllNaN},
      {"linear_bias_1e39", linearModel(1, true, {1.0, 1e39}), Taps::AllNaN},
      {"lstm_input_weight_1e39", lstmModel(0, 1e39), Taps::AllNaN},
      {"lstm_head_bias_1e39", lstmModel(38, 1e39), Taps::AllNaN},
      // The gate's sigmoid saturates at 1: the output stays finite.
      {"lstm_forget_bias_1e39", lstmModel(26, 1e39), Taps::AllFinite},
      // Finite weights whose output is silent or far beyond any audio level
      // fare no better than infinite ones.
      {"linear_weight_zero", linearModel(1, false, {0.0}), Taps::AllNaN},
      {"linear_weight_1e16", linearModel(1, false, {1e16}), Taps::AllNaN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(analyse(std::string(row.name) + ".nam", row.model));
    EXPECT_EQ(ResultRecorder::factor, 1.0f);
    EXPECT_FALSE(OmbrelUtility::startThread.load());
    const TapCounts g1 = countTaps(ResultRecorder::g1);
    const TapCounts g2 = countTaps(ResultRecorder::g2);
    if (row.taps == Taps::AllNaN) {
      EXPECT_EQ(g1.nan, ombrel::kFirLength);
      EXPECT_EQ(g2.nan, ombrel::kFirLength);
    } else {
      EXPECT_EQ(g1.finite, ombrel::kFirLength);
      EXPECT_EQ(g2.finite, ombrel::kFirLength);
    }

    if (!kUnityAfterEachModel && &row != &rows.back()) continue;
    ASSERT_TRUE(analyse("unity.nam", unity));
    EXPECT_EQ(ResultRecorder::g1, unityG1);
    EXPECT_EQ(ResultRecorder::g2, unityG2);
  }
}

}  // namespace
