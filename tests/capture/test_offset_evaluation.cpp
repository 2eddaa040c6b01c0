// A model's constant output offset changes neither its capture nor the
// figures of that capture: the evaluation takes the offset off the model's
// output, which no FIR capture could carry.
#include "capture/capture.h"
#include "capture/material.h"
#include "capture/metrics.h"
#include "capture/model.h"
#include "support/offset_models.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ombrel::capture;

// The first second of the built-in material (plucked chords), at the
// default levels.
MaterialFigures evaluate(std::unique_ptr<nam::DSP> dsp) {
  PreparedModel model;
  model.dsp = std::move(dsp);
  model.rate = 48000.0;
  takeStaticOffset(model);
  const Capture capture = measure(model);
  Material material = builtInMaterial(model.rate);
  material.samples.resize(48000);
  return evaluateMaterial(model, capture, material, kDefaultLevelsDb, false);
}

TEST(OffsetEvaluation, EsrStaysWithinATenthOfTheUnbiasedModels) {
  for (const ombrel::test::OffsetTestModel& row : ombrel::test::kOffsetTestModels) {
    const MaterialFigures plain = evaluate(row.make());
    for (const float offset : ombrel::test::kOutputOffsets) {
      const MaterialFigures biased = evaluate(std::make_unique<ombrel::test::OffsetModel>(row.make(), offset));
      EXPECT_NEAR(biased.staticOffset - plain.staticOffset, offset, 1e-6f) << row.name << ", offset " << offset;
      ASSERT_EQ(biased.levels.size(), plain.levels.size());
      for (std::size_t i = 0; i < plain.levels.size(); ++i) {
        EXPECT_NEAR(biased.levels[i].esr, plain.levels[i].esr, 0.1 * plain.levels[i].esr)
            << row.name << ", offset " << offset << ", level " << *plain.levels[i].levelDb;
        EXPECT_NEAR(biased.levels[i].esrPreEmphasis, plain.levels[i].esrPreEmphasis,
                    0.1 * plain.levels[i].esrPreEmphasis)
            << row.name << ", offset " << offset << ", level " << *plain.levels[i].levelDb;
      }
    }
  }
}

}  // namespace
