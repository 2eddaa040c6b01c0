// The kernel tables, each one this processor can run, called directly and
// compared with double-precision loops; and the choice of the table.
#include "nam/get_dsp.h"
#include "nam/kernel_path.h"
#include "nam/kernels/dispatch.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using nam::ColumnSegment;
using nam::kernels::Table;

// Lists the tables of this build that this processor can run. Tests that need a reference path
// take element 0, so the list must not be empty, which the first test asserts.
std::vector<const Table*> tables() { return nam::kernels::supported(); }

// Relative to the sum of the magnitudes of the terms: what single precision
// (with or without fused multiply-adds) can promise for a sum.
void expect_sum_close(float actual, double expected, double magnitude, const std::string& what) {
  // The bound scales with the terms and not with the result, because cancellation leaves the
  // rounding error of the terms behind: 3 and -3 sum to 0 but still allow 6e-5. The 1e-30 keeps
  // the bound above zero when every term is zero.
  EXPECT_LE(std::fabs(actual - expected), 1e-5 * magnitude + 1e-30) << what;
}

TEST(KernelPaths, TheProcessorRunsAtLeastTheBaselineAndTheActivePathIsOneOfThem) {
  const std::vector<const Table*> all = tables();
  ASSERT_FALSE(all.empty());
  bool found = false;
  // Building a string makes this a comparison of characters, not of two pointers.
  for (const Table* t : all) found = found || std::string(t->name) == nam::kernels::activePathName();
  EXPECT_TRUE(found) << nam::kernels::activePathName();
  EXPECT_NO_THROW(nam::kernels::checkProcessor());
}

TEST(KernelPaths, ChoiceFollowsTheProcessorAndTheRequest) {
  Table low{}, mid{}, high{};
  low.name = "sse2";
  mid.name = "avx2";
  high.name = "avx512";
  using nam::kernels::kAvx;
  using nam::kernels::kAvx2;
  using nam::kernels::kAvx512f;
  using nam::kernels::kFma;
  // Needs are bit masks, and each wider table's mask contains the narrower one's, so a processor
  // fit for the widest table can be asked for any of the three.
  const unsigned mid_needs = kAvx | kAvx2 | kFma, high_needs = mid_needs | kAvx512f;
  mid.needs = mid_needs;
  high.needs = high_needs;
  // Ordered from the narrowest to the widest. The first entry is what "baseline" means, so the
  // same request gives sse2 from this list and avx2 from wide_only.
  const std::vector<const Table*> all{&low, &mid, &high};
  const std::vector<const Table*> wide_only{&mid, &high};
  struct Case {
    const std::vector<const Table*>* tables;
    unsigned features;
    const char* request;
    const Table* expected;  // null: refused with a message containing `message`
    const char* message;
  };
  // With no request, or an empty one, the widest table whose needs are all met wins: mid_needs
  // lacks the AVX-512 bit, so avx2 is taken. A request may go below that but not above it, and its
  // name is matched with regard to case. A refusal names just the missing features: mid_needs
  // asking for avx512 lacks one, features 0 asking for avx2 lacks three. With wide_only and kAvx
  // nothing fits, so even the unset request is refused.
  const Case cases[] = {
      {&all, high_needs, nullptr, &high, ""},
      {&all, high_needs, "", &high, ""},
      {&all, mid_needs, nullptr, &mid, ""},
      {&all, 0, nullptr, &low, ""},
      {&all, high_needs, "avx2", &mid, ""},
      {&all, high_needs, "sse2", &low, ""},
      {&all, high_needs, "baseline", &low, ""},
      {&all, mid_needs, "avx512", nullptr,
       "OMBREL_KERNELS=avx512 asks for the avx512 kernels, but this processor "
       "lacks AVX-512 F"},
      {&all, 0, "avx2", nullptr, "lacks AVX, AVX2, FMA"},
      {&all, high_needs, "AVX2", nullptr,
       "OMBREL_KERNELS=AVX2 names no kernel path of this build (it has avx512, "
       "avx2, sse2; \"baseline\" is sse2)"},
      {&wide_only, kAvx, nullptr, nullptr, "need a processor with AVX, AVX2, FMA; this processor lacks AVX2, FMA"},
      {&wide_only, mid_needs, "baseline", &mid, ""},
  };
  for (const Case& c : cases) {
    const nam::kernels::Choice choice = nam::kernels::choose(*c.tables, c.features, c.request);
    // A null request needs the substitute text, since a std::string must not be built from a null
    // pointer.
    const std::string label =
        std::string(c.request ? c.request : "(unset)") + " features " + std::to_string(c.features);
    EXPECT_EQ(choice.table, c.expected) << label;
    // The message is looked at for refusals alone; the line above has already required their table
    // to be null.
    if (c.expected == nullptr) {
      EXPECT_NE(choice.error.find(c.message), std::string::npos) << label << ": " << choice.error;
    }
  }
}

// A refused OMBREL_KERNELS makes the load fail with its message (the path
// is chosen once per process, so each case runs in a process of its own).
TEST(KernelPaths, ARefusedPathFailsTheLoadWithItsMessage) {
#ifdef OMBREL_TESTS_UNDER_EMULATOR
  // The skip returns from the test here, before the environment is touched.
  GTEST_SKIP() << "each case re-executes this program, which a user-mode emulator cannot do";
#endif
  // In this style each EXPECT_EXIT starts the program anew, and the child runs this test from its
  // top with the environment as it stands at that moment. Its choice of path therefore sees the
  // case's value. A plain fork would inherit the choice already made in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This process keeps the path it was started with.
  nam::kernels::activePathName();
  const char* started_with = std::getenv("OMBREL_KERNELS");
  // Copied because the setenv calls below may change or free the text that getenv points to.
  // Afterwards the pointer serves just to tell an unset variable from an empty one.
  const std::string original = started_with ? started_with : "";
  // Runs in the child process and ends it on both branches, because EXPECT_EXIT counts a statement
  // that returns as a failure. The model is tiny and well formed, so the choice of kernels is what
  // decides the exit status.
  auto load = [] {
    nam::dspData data;
    data.version = "0.5.4";
    data.architecture = "Linear";
    data.config = {{"receptive_field", 2}, {"bias", false}};
    data.weights = {0.5f, 0.25f};
    try {
      nam::get_dsp(data);
    } catch (const std::exception& e) {
      // Written to stderr because that is the stream EXPECT_EXIT matches the message against.
      std::fprintf(stderr, "load failed: %s\n", e.what());
      std::exit(1);
    }
    std::exit(0);
  };
  struct Case {
    const char* value;
    int status;
    const char* message;
  };
  // The message is a pattern searched for within the child's stderr, so a leading part of the text
  // is enough and the empty pattern of the accepted case matches whatever was printed.
  const Case cases[] = {
      {"no-such-path", 1, "load failed: OMBREL_KERNELS=no-such-path names no kernel path of this build"},
      {"baseline", 0, ""},
  };
  for (const Case& c : cases) {
    // The last argument allows an existing value to be replaced; without it a variable set by the
    // caller would win and the case would test something else.
    setenv("OMBREL_KERNELS", c.value, 1);
    EXPECT_EXIT(load(), testing::ExitedWithCode(c.status), c.message) << c.value;
  }
  // Puts the variable back for whatever runs later in this process, and removes it if it was not
  // there before instead of leaving it empty.
  if (started_with)
    setenv("OMBREL_KERNELS", original.c_str(), 1);
  else
    unsetenv("OMBREL_KERNELS");
}

// out = addend + bias + weights * stacked segments, over shapes that take
// every row blocking (two packets, one, the paired eight rows, half and
// quarter packets, single rows) and every column tiling.
TEST(KernelPaths, ProductMatchesADoubleLoopOnEveryPath) {
  struct Shape {
    long out_rows;
    std::vector<long> segment_rows;
    long stride_extra;  // input stride = rows + this (0: the compile-time strides)
    long cols;
  };
  // For example, 24 rows with segments 16, 16, 16, 1 make 49 stacked inputs, so 24 * 49 = 1176
  // weights; the 3 extra floats give the segments strides 19, 19, 19 and 4. The two segments of
  // 300 rows make a product far wider than it is tall.
  const Shape shapes[] = {{1, {1}, 0, 1},        {3, {16, 16, 1}, 0, 13},      {8, {8, 8, 8, 1}, 0, 50},
                          {16, {16, 16}, 0, 29}, {24, {16, 16, 16, 1}, 3, 17}, {40, {5, 7}, 1, 37},
                          {32, {32}, 0, 12},     {8, {300, 300}, 0, 5},        {8, {5, 16, 3}, 2, 13}};
  for (const Table* table : tables()) {
    for (const Shape& shape : shapes) {
      for (int variant = 0; variant < 2; ++variant) {
        // Variant 0 passes null for both bias and addend, which must then count as zero; variant 1
        // passes both.
        const bool with_bias_addend = variant == 1;
        long inputs = 0;
        for (long r : shape.segment_rows) inputs += r;
        // Weights lie column by column: out_rows values for each stacked input row, so the weight
        // from input q to output r is at r + q * out_rows.
        const std::vector<float> weights = nam_test::random_values(shape.out_rows * inputs, 3);
        const std::vector<float> bias = nam_test::random_values(shape.out_rows, 4);
        const std::vector<float> addend = nam_test::random_values(shape.out_rows * shape.cols, 5);
        std::vector<std::vector<float>> data;
        std::vector<ColumnSegment> segments;
        for (std::size_t s = 0; s < shape.segment_rows.size(); ++s) {
          const long rows = shape.segment_rows[s], stride = rows + shape.stride_extra;
          data.push_back(nam_test::random_values(stride * shape.cols, 10 + static_cast<unsigned>(s)));
          // The pointer survives later growth of data: moving the inner vectors to a larger array
          // keeps their own buffers where they are.
          segments.push_back({data.back().data(), rows, stride});
        }
        std::vector<float> out(shape.out_rows * shape.cols);
        table->multiply_columns(weights.data(), shape.out_rows, segments.data(), static_cast<int>(segments.size()),
                                with_bias_addend ? bias.data() : nullptr, with_bias_addend ? addend.data() : nullptr,
                                shape.out_rows, out.data(), shape.out_rows, shape.cols, nullptr);
        for (long t = 0; t < shape.cols; ++t)
          for (long r = 0; r < shape.out_rows; ++r) {
            // The reference starts from bias plus addend in double, and the magnitude collects
            // absolute values alongside it for the error bound.
            double sum = with_bias_addend ? double(bias[r]) + addend[r + t * shape.out_rows] : 0.0;
            double magnitude = std::fabs(sum);
            // Counts input rows across all segments and is not reset between them, while c
            // restarts at 0. With segments 16, 16, 1 the single row of the last one has q = 32.
            long q = 0;
            for (const ColumnSegment& s : segments)
              for (long c = 0; c < s.rows; ++c, ++q) {
                // The first factor is widened before the multiplication, so the product of two
                // floats is exact in double.
                const double term = double(weights[r + q * shape.out_rows]) * s.data[c + t * s.stride];
                sum += term;
                magnitude += std::fabs(term);
              }
            expect_sum_close(out[r + t * shape.out_rows], sum, magnitude,
                             std::string(table->name) + " rows " + std::to_string(shape.out_rows) + " column " +
                                 std::to_string(t) + " row " + std::to_string(r));
          }
      }
    }
  }
}

// Random input segments of the given row counts over `cols` columns, each
// stored column by column without gaps.
struct StackedInput {
  // Fills data completely before taking any pointer into it, and gives each segment a seed of its
  // own so that mixed-up segments change the result.
  StackedInput(const std::vector<long>& segment_rows, long cols) {
    for (std::size_t s = 0; s < segment_rows.size(); ++s)
      data.push_back(nam_test::random_values(segment_rows[s] * cols, 20 + static_cast<unsigned>(s)));
    for (std::size_t s = 0; s < segment_rows.size(); ++s)
      segments.push_back({data[s].data(), segment_rows[s], segment_rows[s]});
  }
  // The segments point into data.
  StackedInput(const StackedInput&) = delete;
  // A copy would own new buffers while its segments still pointed into the source's.
  StackedInput& operator=(const StackedInput&) = delete;
  std::vector<std::vector<float>> data;
  // Views without ownership, valid as long as this object lives.
  std::vector<ColumnSegment> segments;
};

// A product's epilogue gives, value for value, what its element function
// run over the stored product afterwards gives (gated: the function of the
// top half's rows times the sigmoid of the bottom half's), and adds exactly
// those values into its sum matrix, on every row blocking (the rows of full
// packets take the functions in registers, the others in memory).
TEST(KernelPaths, ProductEpilogueEqualsTheElementFunctionRunAfterTheProduct) {
  using nam::kernels::ElementFunction;
  // Pairs the epilogue's enumerator with the table entry that does the same work on a stored
  // array. The entry is a pointer to a member that is itself a function pointer, so one list
  // serves every table.
  struct Function {
    ElementFunction function;
    void (*Table::*run)(float*, long);
  };
  const Function functions[] = {
      {ElementFunction::kTanh, &Table::tanh},
      {ElementFunction::kHardTanh, &Table::hard_tanh},
      {ElementFunction::kRelu, &Table::relu},
  };
  struct Shape {
    long out_rows;
    std::vector<long> segment_rows;
    long cols;
  };
  // The odd row counts, 1 and 27, run ungated only. 27 and 40 leave rows over after the widest
  // packets, and the column counts 5, 13, 17, 23 and 29 are odd, so column tiles end raggedly.
  const Shape shapes[] = {{1, {3}, 5},       {8, {8, 8, 8, 1}, 50}, {16, {16, 16, 1}, 29},
                          {27, {16, 5}, 17}, {40, {7}, 13},         {32, {16, 16, 16, 1}, 23}};
  for (const Table* table : tables())
    for (const Shape& shape : shapes)
      for (const Function& f : functions)
        for (bool gated : {false, true}) {
          // Gating splits the rows into two equal halves, which an odd count does not have.
          if (gated && shape.out_rows % 2 != 0) continue;
          long inputs = 0;
          for (long r : shape.segment_rows) inputs += r;
          // Sums well beyond +-1, so that every branch of the functions is taken.
          const std::vector<float> weights = nam_test::random_values(shape.out_rows * inputs, 3, 3.0f);
          const std::vector<float> bias = nam_test::random_values(shape.out_rows, 4);
          const StackedInput input(shape.segment_rows, shape.cols);
          const std::vector<ColumnSegment>& segments = input.segments;
          const long size = shape.out_rows * shape.cols;
          // The rows that hold the epilogue's values in each column.
          const long stored = gated ? shape.out_rows / 2 : shape.out_rows;
          std::vector<float> expected(size), fused(size);
          // The plain product, with a null epilogue, on which the functions are then run
          // separately.
          table->multiply_columns(weights.data(), shape.out_rows, segments.data(), static_cast<int>(segments.size()),
                                  bias.data(), nullptr, 0, expected.data(), shape.out_rows, shape.cols, nullptr);
          for (long t = 0; t < shape.cols; ++t) {
            // Taken one column at a time because the two halves of a gated column lie one after
            // the other: with 16 rows, values 0 to 7 are the function's and 8 to 15 the sigmoid's.
            float* column = expected.data() + t * shape.out_rows;
            (table->*f.run)(column, stored);
            // The sigmoid has to be applied before the multiplication, which writes the gated
            // value over the top half. The bottom half is working space and is not compared below.
            if (gated) {
              table->sigmoid(column + stored, stored);
              table->multiply(column, column + stored, stored);
            }
          }
          // Starting from random values and not zeros shows whether the epilogue adds to the sum
          // or overwrites it.
          const std::vector<float> before = nam_test::random_values(stored * shape.cols, 6);
          std::vector<float> sum = before;
          // The sum matrix is packed to the stored rows, so its stride is half the product's when
          // gated. The final null means no residual mix.
          const nam::kernels::Epilogue epilogue{f.function, sum.data(), stored, gated, nullptr};
          table->multiply_columns(weights.data(), shape.out_rows, segments.data(), static_cast<int>(segments.size()),
                                  bias.data(), nullptr, 0, fused.data(), shape.out_rows, shape.cols, &epilogue);
          for (long t = 0; t < shape.cols; ++t)
            for (long r = 0; r < stored; ++r) {
              const std::string label = std::string(table->name) + " rows " + std::to_string(shape.out_rows) +
                                        " function " + std::to_string(static_cast<int>(f.function)) +
                                        (gated ? " gated" : "") + " row " + std::to_string(r) + " column " +
                                        std::to_string(t);
              // An assertion that stops the test at the first difference, since one wrong tile
              // would otherwise report every value in it.
              ASSERT_EQ(fused[r + t * shape.out_rows], expected[r + t * shape.out_rows]) << label;
              // Exact equality holds because the expected sum is a single float addition of the
              // very same operands.
              ASSERT_EQ(sum[r + t * stored], before[r + t * stored] + expected[r + t * shape.out_rows]) << label;
            }
        }
}

// An epilogue's residual mix gives, value for value, what the mix's own
// product over the stored values gives after the product (with the input
// columns as its addend), and leaves the stored values and the sums as the
// epilogue without it does: on the row counts whose mix runs tile by tile
// on some path (one or two full packets: 4, 8, 16, 32) and on others, gated
// or not, over ragged column counts.
TEST(KernelPaths, ProductResidualMixEqualsTheMixRunAfterTheProduct) {
  using nam::kernels::ElementFunction;
  struct Shape {
    long out_rows;
    std::vector<long> segment_rows;
    long cols;
  };
  // Gating halves the channels: 32 rows mix as 16 channels and 16 rows as 8. The 27 rows run
  // ungated only.
  const Shape shapes[] = {{4, {4, 4, 4, 1}, 13},     {8, {8, 8, 8, 1}, 50}, {16, {16, 16, 16, 1}, 29},
                          {32, {32, 32, 32, 1}, 23}, {16, {8, 8, 8, 1}, 7}, {27, {16, 5}, 17}};
  for (const Table* table : tables())
    for (const Shape& shape : shapes)
      for (bool gated : {false, true}) {
        if (gated && shape.out_rows % 2 != 0) continue;
        // The mix works on what the epilogue stores, so its weights are a square matrix of this
        // size, and its input, its output and the sum matrix have this many rows.
        const long channels = gated ? shape.out_rows / 2 : shape.out_rows;
        long inputs = 0;
        for (long r : shape.segment_rows) inputs += r;
        const std::vector<float> weights = nam_test::random_values(shape.out_rows * inputs, 3, 2.0f);
        const std::vector<float> bias = nam_test::random_values(shape.out_rows, 4);
        const std::vector<float> mix_weights = nam_test::random_values(channels * channels, 7);
        const std::vector<float> mix_bias = nam_test::random_values(channels, 8);
        const std::vector<float> layer_input = nam_test::random_values(channels * shape.cols, 9);
        const StackedInput input(shape.segment_rows, shape.cols);
        const std::vector<ColumnSegment>& segments = input.segments;
        const long size = shape.out_rows * shape.cols;
        const std::vector<float> before = nam_test::random_values(channels * shape.cols, 6);
        // Without the mix, then the mix as a product of its own.
        std::vector<float> values(size), sum = before, mixed(channels * shape.cols);
        // The reference run: activation and sum in the epilogue, but no mix, so that the values
        // can be mixed by a second product.
        const nam::kernels::Epilogue plain{ElementFunction::kTanh, sum.data(), channels, gated, nullptr};
        table->multiply_columns(weights.data(), shape.out_rows, segments.data(), static_cast<int>(segments.size()),
                                bias.data(), nullptr, 0, values.data(), shape.out_rows, shape.cols, &plain);
        // Views the stored values in place. The stride stays out_rows, so for a gated product of
        // 16 rows the mix reads rows 0 to 7 of each column and steps over the other 8.
        const ColumnSegment stored{values.data(), channels, shape.out_rows};
        // Computes layer input + mix bias + mix weights * stored values, the input columns
        // entering as the addend.
        table->multiply_columns(mix_weights.data(), channels, &stored, 1, mix_bias.data(), layer_input.data(), channels,
                                mixed.data(), channels, shape.cols, nullptr);
        // With the mix in the epilogue.
        std::vector<float> fused_values(size), fused_sum = before, fused_mixed(channels * shape.cols);
        // The epilogue below holds a pointer to this object, so it must stay alive until the
        // product has run.
        const nam::kernels::ResidualMix mix{mix_weights.data(), mix_bias.data(),    layer_input.data(),
                                            channels,           fused_mixed.data(), channels};
        const nam::kernels::Epilogue with_mix{ElementFunction::kTanh, fused_sum.data(), channels, gated, &mix};
        table->multiply_columns(weights.data(), shape.out_rows, segments.data(), static_cast<int>(segments.size()),
                                bias.data(), nullptr, 0, fused_values.data(), shape.out_rows, shape.cols, &with_mix);
        for (long t = 0; t < shape.cols; ++t)
          for (long r = 0; r < channels; ++r) {
            const std::string label = std::string(table->name) + " rows " + std::to_string(shape.out_rows) +
                                      (gated ? " gated" : "") + " row " + std::to_string(r) + " column " +
                                      std::to_string(t);
            // The stored values are compared first: a difference there would also spoil the sum
            // and the mix, and this order names the cause.
            ASSERT_EQ(fused_values[r + t * shape.out_rows], values[r + t * shape.out_rows]) << label;
            ASSERT_EQ(fused_sum[r + t * channels], sum[r + t * channels]) << label;
            ASSERT_EQ(fused_mixed[r + t * channels], mixed[r + t * channels]) << label;
          }
      }
}

TEST(KernelPaths, TanhAndSigmoidStayWithinTheirBoundOnEveryPath) {
  std::vector<float> xs;
  // 1/512 is a power of two, so the steps add up without rounding and the loop ends exactly on 20,
  // after 40 * 512 + 1 = 20481 points.
  for (double x = -20.0; x <= 20.0; x += 1.0 / 512.0) xs.push_back(static_cast<float>(x));
  for (const Table* table : tables()) {
    // The kernels overwrite their argument, so each function gets a copy of its own.
    std::vector<float> t = xs, s = xs;
    table->tanh(t.data(), static_cast<long>(t.size()));
    table->sigmoid(s.data(), static_cast<long>(s.size()));
    // Errors are divided by the true value or by 0.1, whichever is larger. Below 0.1 the bound is
    // thus an absolute 1e-7: the sigmoid of -20, about 2e-9, need only come that near.
    double worst_t = 0.0, worst_s = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double x = xs[i];
      // 6 and 4 ULP near 1 are below 1e-6 relative.
      worst_t = std::max(worst_t, std::fabs(t[i] - std::tanh(x)) / std::max(std::fabs(std::tanh(x)), 1e-1));
      worst_s =
          std::max(worst_s, std::fabs(s[i] - 1.0 / (1.0 + std::exp(-x))) / std::max(1.0 / (1.0 + std::exp(-x)), 1e-1));
    }
    EXPECT_LE(worst_t, 1e-6) << table->name;
    EXPECT_LE(worst_s, 1e-6) << table->name;
    // Small arguments, whose relative error the floor above hides: tanh
    // keeps it there too, down to far below any signal's noise.
    std::vector<float> small;
    // Grows geometrically through some 165 magnitudes, each with both signs. Zero is not among
    // them, so the quotient below is defined.
    for (float x = 1e-30f; x < 0.1f; x *= 1.5f) small.insert(small.end(), {x, -x});
    std::vector<float> ts = small;
    table->tanh(ts.data(), static_cast<long>(ts.size()));
    double worst_small = 0.0;
    for (std::size_t i = 0; i < small.size(); ++i)
      worst_small = std::max(worst_small, std::fabs(ts[i] / std::tanh(static_cast<double>(small[i])) - 1.0));
    EXPECT_LE(worst_small, 1e-6) << table->name;
  }
}

// The exact functions give the same bits on every path, at every position.
TEST(KernelPaths, ExactActivationsAgreeBitForBitAcrossPaths) {
  // 1003 is no multiple of 4, 8 or 16, so each packet width leaves a remainder to handle.
  const std::vector<float> xs = nam_test::random_values(1003, 21, 4.0f);
  using Fn = void (*)(float*, long);
  const std::vector<const Table*> all = tables();
  for (Fn Table::*fn : {&Table::hard_tanh, &Table::fast_tanh, &Table::relu, &Table::leaky_relu}) {
    // The first table's result, computed from position 0, is what all runs are held to.
    std::vector<float> first = xs;
    (all[0]->*fn)(first.data(), static_cast<long>(first.size()));
    // The first table is included again, because the shifted calls below place its elements
    // differently from the reference run.
    for (const Table* table : all) {
      // Processed from element 1 onwards and then element 0 alone, so values that were in packets
      // before may now fall in the remainder, and the other way round.
      std::vector<float> ys = xs;
      (table->*fn)(ys.data() + 1, static_cast<long>(ys.size()) - 1);
      (table->*fn)(ys.data(), 1);
      for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(ys[i], first[i]) << table->name << " at " << i;
    }
  }
}

TEST(KernelPaths, LstmStepMatchesADoubleCellOnEveryPath) {
  for (const Table* table : tables()) {
    for (long h : {1L, 5L, 24L, 33L}) {
      // An input of 1 is the shape of a first cell, an input of h that of a cell fed by another.
      for (long input : {1L, h}) {
        // The four blocks of h rows are, in order, input gate, forget gate, candidate and output
        // gate. For h = 5 they are rows 0-4, 5-9, 10-14 and 15-19.
        const long rows = 4 * h, cols = input + h;
        const std::vector<float> weight = nam_test::random_values(rows * cols, 31, 0.5f);
        const std::vector<float> bias = nam_test::random_values(rows, 32, 0.5f);
        // Holds the inputs followed by the previous hidden state. The kernel writes the new hidden
        // state over the old, so the reference has to be worked out before the kernel is called.
        std::vector<float> input_hidden = nam_test::random_values(cols, 33);
        std::vector<float> cell = nam_test::random_values(h, 34);
        std::vector<double> expected_cell(h), expected_hidden(h);
        std::vector<double> gates(rows);
        double magnitude = 0.0;
        for (long r = 0; r < rows; ++r) {
          double g = bias[r];
          for (long c = 0; c < cols; ++c) g += double(weight[r + c * rows]) * input_hidden[c];
          gates[r] = g;
        }
        auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (long i = 0; i < h; ++i) {
          // The forget gate scales the old cell value and the input gate the candidate; the hidden
          // value on the next line is taken from the new cell value, not the old one.
          expected_cell[i] = sigmoid(gates[h + i]) * cell[i] + sigmoid(gates[i]) * std::tanh(gates[2 * h + i]);
          expected_hidden[i] = sigmoid(gates[3 * h + i]) * std::tanh(expected_cell[i]);
          magnitude = std::max(magnitude, std::fabs(expected_cell[i]));
        }
        // The kernel takes the sigmoid gates' rows halved.
        std::vector<float> halved_weight = weight, halved_bias = bias;
        for (long r = 0; r < rows; ++r) {
          // The candidate goes through tanh and keeps its full size. The rest can be halved
          // beforehand because sigmoid(v) = (1 + tanh(v / 2)) / 2, and halving a float of ordinary
          // size is exact.
          if (r >= 2 * h && r < 3 * h) continue;
          halved_bias[r] *= 0.5f;
          for (long c = 0; c < cols; ++c) halved_weight[r + c * rows] *= 0.5f;
        }
        std::vector<float> scratch(rows + cols);
        table->lstm_step(
            {halved_weight.data(), halved_bias.data(), input_hidden.data(), scratch.data(), cell.data(), input, h});
        for (long i = 0; i < h; ++i) {
          const std::string what = std::string(table->name) + " h " + std::to_string(h) + " i " + std::to_string(i);
          // Cell values have no fixed bound, so their tolerance grows with the largest one; hidden
          // values stay within +-1 and take a fixed tolerance.
          EXPECT_NEAR(cell[i], expected_cell[i], 1e-5 * (1.0 + magnitude)) << what;
          EXPECT_NEAR(input_hidden[input + i], expected_hidden[i], 1e-5) << what;
        }
      }
    }
  }
}

// A block of steps in one call (each step's inputs from the block, its
// hidden state and the head's output written out) against the same steps one
// call at a time: the same bits, on every path, for sizes that take each of
// its forms (whole groups of packets, several groups, a ragged end).
TEST(KernelPaths, LstmStepsInOneCallAreTheStepsOneAtATime) {
  const long steps = 40;
  for (const Table* table : tables()) {
    for (long h : {5L, 8L, 12L, 16L, 24L, 48L}) {
      for (long input : {1L, h}) {
        const std::string what = std::string(table->name) + " h " + std::to_string(h) + " in " + std::to_string(input);
        // The 3 extra floats between hidden states expose a kernel that packs them by h instead of
        // using the stride.
        const long rows = 4 * h, cols = input + h, stride = h + 3;
        const std::vector<float> weight = nam_test::random_values(rows * cols, 51, 0.4f);
        const std::vector<float> bias = nam_test::random_values(rows, 52, 0.4f);
        const std::vector<float> head = nam_test::random_values(h, 53, 0.5f);
        const std::vector<float> inputs = nam_test::random_values(steps * input, 54);
        const std::vector<float> start = nam_test::random_values(cols, 55), start_cell = nam_test::random_values(h, 56);
        std::vector<float> scratch(rows + cols);

        std::vector<float> block_state = start, block_cell = start_cell, hidden_out(steps * stride, 0.0f);
        std::vector<float> block_out(steps);
        // Both forms share the weights and the scratch buffer but keep separate state and cell
        // arrays, started from the same values.
        nam::kernels::LstmStep block{
            weight.data(), bias.data(), block_state.data(), scratch.data(), block_cell.data(), input, h};
        block.steps = steps;
        block.inputs = inputs.data();
        block.input_stride = input;
        block.hidden_out = hidden_out.data();
        block.hidden_stride = stride;
        block.head = head.data();
        block.head_bias = 0.25f;
        block.outputs = block_out.data();
        table->lstm_step(block);

        std::vector<float> state = start, cell = start_cell;
        for (long t = 0; t < steps; ++t) {
          // In the single-step form the caller puts each step's inputs in front of the hidden
          // state, which stays in place from the step before.
          for (long i = 0; i < input; ++i) state[i] = inputs[t * input + i];
          float out = 0.0f;
          nam::kernels::LstmStep one{weight.data(), bias.data(), state.data(), scratch.data(), cell.data(), input, h};
          one.head = head.data();
          one.head_bias = 0.25f;
          one.outputs = &out;
          table->lstm_step(one);
          ASSERT_EQ(out, block_out[t]) << what << " step " << t;
          // The head is also checked against a double sum of bias and weighted hidden values,
          // since two equal results could both be wrong.
          double expected = 0.25;
          for (long i = 0; i < h; ++i) {
            ASSERT_EQ(state[input + i], hidden_out[t * stride + i]) << what << " step " << t;
            expected += double(head[i]) * state[input + i];
          }
          EXPECT_NEAR(out, expected, 1e-5) << what << " step " << t;
        }
        // Compares the whole array, so the block call must leave the last step's inputs in front
        // of the final hidden state, ready for a following call.
        EXPECT_EQ(block_state, state) << what;
        EXPECT_EQ(block_cell, cell) << what;
      }
    }
  }
}

// Every output of the FIR is summed in tap order without fused
// multiply-adds: the same bits on every path and at every position.
TEST(KernelPaths, FirIsTheSameOnEveryPathAndAtEveryPosition) {
  for (long taps : {1L, 31L, 256L}) {
    const long n = 301;
    // Output i reads window[i] to window[i + taps - 1], so the last of the n outputs still ends
    // inside these n + taps values.
    const std::vector<float> window = nam_test::random_values(n + taps, 41);
    const std::vector<float> weight = nam_test::random_values(taps, 42, 0.1f);
    std::vector<float> reference(n);
    // The first path's result is checked against double sums and then serves as the exact
    // reference for all paths.
    tables()[0]->fir(window.data(), weight.data(), taps, 0.25f, reference.data(), n);
    for (long i = 0; i < n; ++i) {
      double sum = 0.25, magnitude = 0.25;
      for (long j = 0; j < taps; ++j) {
        sum += double(weight[j]) * window[i + j];
        magnitude += std::fabs(double(weight[j]) * window[i + j]);
      }
      expect_sum_close(reference[i], sum, magnitude, "taps " + std::to_string(taps));
    }
    for (const Table* table : tables()) {
      // Starting the window later moves every output: with shift 7, out[0] must equal reference[7]
      // although it now sits at another place within a packet.
      for (long shift : {0L, 1L, 7L}) {
        std::vector<float> out(n - shift);
        table->fir(window.data() + shift, weight.data(), taps, 0.25f, out.data(), n - shift);
        for (long i = 0; i + shift < n; ++i)
          ASSERT_EQ(out[i], reference[i + shift]) << table->name << " taps " << taps << " shift " << shift;
      }
    }
  }
}

TEST(KernelPaths, ElementWiseArithmeticIsExactOnEveryPath) {
  // 13 rows and 9 columns fill no packet of 4, 8 or 16 evenly, neither by column nor over all 117
  // values.
  const long rows = 13, cols = 9;
  const std::vector<float> data = nam_test::random_values(rows * cols, 51);
  const std::vector<float> scale = nam_test::random_values(rows, 52), offset = nam_test::random_values(rows, 53);
  for (const Table* table : tables()) {
    std::vector<float> out = data;
    table->scale_offset(out.data(), rows, cols, scale.data(), offset.data());
    for (long t = 0; t < cols; ++t)
      for (long r = 0; r < rows; ++r) {
        // Rounded once here and again after the offset is added. A fused multiply-add rounds once
        // and could differ in the last bit.
        const float product = data[r + t * rows] * scale[r];
        ASSERT_EQ(out[r + t * rows], product + offset[r]) << table->name;
      }
    for (long n : {1L, 37L, rows * cols}) {
      // Both start as the first n values of data; out, already scaled, is the second operand and
      // is not modified.
      std::vector<float> sum(data.begin(), data.begin() + n), product = sum;
      table->add(sum.data(), out.data(), n);
      table->multiply(product.data(), out.data(), n);
      for (long i = 0; i < n; ++i) {
        ASSERT_EQ(sum[i], data[i] + out[i]) << table->name << " n " << n;
        ASSERT_EQ(product[i], data[i] * out[i]) << table->name << " n " << n;
      }
    }
  }
}

}  // namespace
