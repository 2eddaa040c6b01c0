// DSP base, Buffer history maintenance and the Linear FIR model.
#include "nam/dsp.h"
#include "support/throws_exactly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exposes Linear's history for inspection.
class ProbeLinear : public nam::Linear {
public:
  using nam::Linear::Linear;
  std::size_t history_size() const { return _history.size(); }
  std::int64_t history_pos() const { return _history_pos; }
  // Counts the calls that arrive through the virtual process, including those prewarm might make.
  int process_calls = 0;
  void process(float* input, float* output, int num_frames) override {
    ++process_calls;
    // Forwards to the real filter, so counting does not alter the output or the history.
    nam::Linear::process(input, output, num_frames);
  }
};

// A model that needs `prewarm_samples` of silence and records every call.
class CountingDSP : public nam::DSP {
public:
  explicit CountingDSP(int prewarm_samples) : nam::DSP(48000.0), _prewarm_samples(prewarm_samples) {}
  int PrewarmSamples() override { return _prewarm_samples; }
  void process(float* input, float* output, int num_frames) override {
    // Recorded before the loop, so empty and negative blocks would be listed too.
    block_sizes.push_back(num_frames);
    for (int i = 0; i < num_frames; ++i) {
      // Must come before the overwrite below. If prewarm reused its buffer without clearing it,
      // the second block would arrive full of ones and be counted here.
      if (input[i] != 0.0f) ++nonzero_inputs;
      input[i] = 1.0f;  // a model may scribble on its input; prewarm must still feed silence
      output[i] = 1.0f;
    }
  }
  void SetMaxBufferSize(int max_buffer_size) override {
    set_max_calls.push_back(max_buffer_size);
    // The base still has to store the size, since GetMaxBufferSize and the prewarm block length
    // depend on it.
    nam::DSP::SetMaxBufferSize(max_buffer_size);
  }
  std::vector<int> block_sizes;
  std::vector<int> set_max_calls;
  int nonzero_inputs = 0;

private:
  int _prewarm_samples;
};

// Output of the FIR described by file-order weights (newest first) and a bias,
// over the whole signal, in double precision.
std::vector<double> reference_fir(const std::vector<float>& taps, double bias, const std::vector<float>& x) {
  std::vector<double> y(x.size());
  for (std::size_t t = 0; t < x.size(); ++t) {
    double acc = bias;
    // Stopping at k = t treats samples before the start as zero, which matches a filter with a
    // silent history. With three taps, y[1] uses taps 0 and 1 and leaves out tap 2.
    for (std::size_t k = 0; k < taps.size() && k <= t; ++k) acc += double(taps[k]) * double(x[t - k]);
    y[t] = acc;
  }
  return y;
}

// Repeatable noise without a random library. The state always starts from the same number, so a
// shorter signal is the beginning of a longer one, and tests can rebuild a signal by asking for
// the same length.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t state = 12345u;
  for (auto& v : x) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform.
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives a value from 0
    // up to but not including 1, and the rest maps it to the range from -1 up to but not including
    // 1.
    v = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
  }
  return x;
}

// Runs x through the model in consecutive blocks of the given sizes (cycled).
std::vector<float> run_blocks(nam::DSP& model, std::vector<float> x, const std::vector<int>& sizes) {
  std::vector<float> y(x.size());
  std::size_t pos = 0;
  for (std::size_t b = 0; pos < x.size(); ++b) {
    // The sizes start over when they run out, and the last block is cut to what remains. sizes
    // must hold at least one entry and its entries must be positive, or pos would stop moving.
    const int n = std::min<int>(sizes[b % sizes.size()], static_cast<int>(x.size() - pos));
    model.process(x.data() + pos, y.data() + pos, n);
    pos += static_cast<std::size_t>(n);
  }
  return y;
}

// ---------------------------------------------------------------- DSP base

TEST(DSPBase, DefaultsFromConstructor) {
  nam::DSP dsp(44100.0);
  EXPECT_EQ(dsp.GetModelSampleRate(), 44100.0);
  EXPECT_FALSE(dsp.IsHostRateSet());
  // An unset host rate reads as -1. Loudness and levels read as 0 when unset, which is also a
  // valid value, so callers need the Has flags to tell the two apart.
  EXPECT_EQ(dsp.GetHostSampleRate(), -1.0);
  EXPECT_EQ(dsp.GetMaxBufferSize(), 0);
  EXPECT_FALSE(dsp.HasLoudness());
  EXPECT_EQ(dsp.GetLoudness(), 0.0);
  EXPECT_FALSE(dsp.HasInputLevel());
  EXPECT_EQ(dsp.GetInputLevel(), 0.0f);
  EXPECT_FALSE(dsp.HasOutputLevel());
  EXPECT_EQ(dsp.GetOutputLevel(), 0.0f);
  EXPECT_EQ(dsp.PrewarmSamples(), 0);
}

TEST(DSPBase, MetadataSettersSetValueAndFlag) {
  nam::DSP dsp(-1.0);
  dsp.SetLoudness(-18.25);
  dsp.SetInputLevel(12.5f);
  dsp.SetOutputLevel(-3.0f);
  EXPECT_TRUE(dsp.HasLoudness());
  EXPECT_EQ(dsp.GetLoudness(), -18.25);
  EXPECT_TRUE(dsp.HasInputLevel());
  EXPECT_EQ(dsp.GetInputLevel(), 12.5f);
  EXPECT_TRUE(dsp.HasOutputLevel());
  EXPECT_EQ(dsp.GetOutputLevel(), -3.0f);
}

TEST(DSPBase, ProcessCopiesExactlyAndLeavesTheRestAlone) {
  nam::DSP dsp(48000.0);
  std::vector<float> in = {1.5f, -0.25f, 3e-38f, -7.0f};
  const float guard = 99.0f;
  // Counts 4, 0 and -3: only the first writes anything.
  for (int n : {4, 0, -3}) {
    // One element longer than the input, so even the full count of 4 leaves a guard value at the
    // end. For 0 and -3 no index is below n and the whole vector must stay at 99.
    std::vector<float> out(in.size() + 1, guard);
    dsp.process(in.data(), out.data(), n);
    for (int i = 0; i < static_cast<int>(out.size()); ++i)
      EXPECT_EQ(out[static_cast<std::size_t>(i)], i < n ? in[static_cast<std::size_t>(i)] : guard)
          << "n=" << n << " i=" << i;
  }
}

// ---------------------------------------------------------------- prewarm and Reset

TEST(DSPPrewarm, FeedsFullSilentBlocksUntilEnoughFrames) {
  struct Case {
    const char* name;
    int prewarm_samples;
    int max_buffer_size;  // 0: not announced before prewarm
    std::vector<int> expected_blocks;
    int expected_max;
  };
  // Blocks are always full, so the total may overshoot: 5000 samples take two blocks of 4096 or
  // three of 2000. A size of -7 is fed as single frames but stays stored as -7. A model that needs
  // no prewarm still has the default size announced.
  const std::vector<Case> cases = {
      {"5000 samples, default 4096 blocks", 5000, 0, {4096, 4096}, 4096}, {"exactly one block", 4096, 0, {4096}, 4096},
      {"announced 2000", 5000, 2000, {2000, 2000, 2000}, 2000},           {"one frame per block", 3, 1, {1, 1, 1}, 1},
      {"negative block size feeds single frames", 2, -7, {1, 1}, -7},     {"needs no prewarm", 0, 0, {}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingDSP dsp(c.prewarm_samples);
    if (c.max_buffer_size != 0) dsp.SetMaxBufferSize(c.max_buffer_size);
    // Drops the test's own announcement, so what is left in the list comes from prewarm.
    dsp.set_max_calls.clear();
    dsp.prewarm();
    EXPECT_EQ(dsp.block_sizes, c.expected_blocks);
    EXPECT_EQ(dsp.nonzero_inputs, 0);
    EXPECT_EQ(dsp.GetMaxBufferSize(), c.expected_max);
    // The default block size goes through the virtual slot.
    EXPECT_EQ(dsp.set_max_calls, c.max_buffer_size == 0 ? std::vector<int>{4096} : std::vector<int>{});
  }
}

// Linear is prewarmed without a single process call. The first prewarm supplies the default of
// 4096, and the second keeps the 256 that was announced in between.
TEST(DSPPrewarm, LinearOnlyAnnouncesTheBlockSize) {
  ProbeLinear linear(3, false, {1.0f, 2.0f, 3.0f}, 48000.0);
  linear.prewarm();
  EXPECT_EQ(linear.GetMaxBufferSize(), 4096);
  EXPECT_EQ(linear.process_calls, 0);
  linear.SetMaxBufferSize(256);
  linear.prewarm();
  EXPECT_EQ(linear.GetMaxBufferSize(), 256);
  EXPECT_EQ(linear.process_calls, 0);
}

TEST(DSPReset, RecordsRateAnnouncesBlockSizeAndPrewarmsAgain) {
  CountingDSP dsp(5000);
  // Leaves the model already prewarmed with blocks of 4096, so the checks below show that Reset
  // replaces that size and feeds silence again.
  dsp.prewarm();
  dsp.block_sizes.clear();
  dsp.set_max_calls.clear();
  dsp.Reset(48000.0, 10240);
  EXPECT_EQ(dsp.GetHostSampleRate(), 48000.0);
  EXPECT_TRUE(dsp.IsHostRateSet());
  EXPECT_EQ(dsp.GetMaxBufferSize(), 10240);
  EXPECT_EQ(dsp.set_max_calls, std::vector<int>{10240});
  // One block of 10240 covers the 5000 samples needed, so a single call is enough.
  EXPECT_EQ(dsp.block_sizes, std::vector<int>{10240});
  EXPECT_EQ(dsp.GetModelSampleRate(), 48000.0);
}

TEST(DSPReset, UnknownModelRateIsPassedThrough) {
  nam::DSP dsp(-1.0);
  dsp.Reset(-1.0, 10240);
  // Being set is a flag of its own and not a comparison with -1: a host rate of -1 passed to Reset
  // still counts as set.
  EXPECT_TRUE(dsp.IsHostRateSet());
  EXPECT_EQ(dsp.GetHostSampleRate(), -1.0);
  EXPECT_EQ(dsp.GetMaxBufferSize(), 10240);
}

// ---------------------------------------------------------------- Linear

TEST(Linear, ImpulseResponses) {
  struct Case {
    const char* name;
    int receptive_field;
    bool bias;
    std::vector<float> weights;
    std::vector<float> input;
    std::vector<float> expected;
  };
  // Weights are stored newest first, so w0 multiplies the current sample and an impulse returns
  // w0, w1, w2 in that order. With three taps w3 is the bias, which is added to each output and
  // remains alone in the fourth.
  const float w0 = 0.5f, w1 = -0.25f, w2 = 2.0f, w3 = 0.125f;
  const std::vector<Case> cases = {
      {"three taps and bias", 3, true, {w0, w1, w2, w3}, {1, 0, 0, 0}, {w3 + w0, w3 + w1, w3 + w2, w3}},
      {"two taps, no bias", 2, false, {w0, w1}, {2, 3, -1}, {w0 * 2, w0 * 3 + w1 * 2, w0 * -1 + w1 * 3}},
      {"bias only", 0, true, {w3}, {5, -5}, {w3, w3}},
      {"no taps, no bias", 0, false, {}, {5, -5}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nam::Linear linear(c.receptive_field, c.bias, c.weights, 48000.0);
    std::vector<float> in = c.input;
    // The -99 fill shows that each output is assigned: without taps or bias the filter must write
    // 0 and not leave the buffer as it was.
    std::vector<float> out(in.size(), -99.0f);
    linear.process(in.data(), out.data(), static_cast<int>(in.size()));
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "i=" << i;
  }
}

TEST(Linear, BlockedOutputMatchesWholeSignalFilter) {
  struct Case {
    const char* name;
    int receptive_field;
    bool bias;
    std::vector<int> blocks;  // first block, then the rest cycled
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"100 then 37s", 50, true, {100, 37}, 1e-5},
      {"100 then 100s and 37s", 50, false, {100, 100, 37}, 1e-5},
      {"long filter, 100 then 37s", 300, true, {100, 37}, 1e-4},
      {"single tap", 1, false, {100, 37, 100}, 1e-6},
  };
  const std::vector<float> x = test_signal(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The taps come first and the bias, if there is one, is the last value, which is why
    // weights.back() serves as the bias below.
    std::vector<float> weights = test_signal(static_cast<std::size_t>(c.receptive_field + (c.bias ? 1 : 0)));
    for (auto& w : weights) w *= 0.1f;
    ProbeLinear linear(c.receptive_field, c.bias, weights, 48000.0);
    linear.prewarm();
    const std::vector<float> taps(weights.begin(), weights.begin() + c.receptive_field);
    const std::vector<double> expected = reference_fir(taps, c.bias ? weights.back() : 0.0, x);
    // First block alone, so the growth happens on the first call only.
    std::vector<float> y(x.size());
    std::vector<float> xin = x;
    linear.process(xin.data(), y.data(), c.blocks[0]);
    // Taken after the first block of 100, the longest in each case. Later blocks are no longer
    // than that and must fit into the history as it stands.
    const std::size_t grown = linear.history_size();
    const std::vector<int> rest(c.blocks.begin() + 1, c.blocks.end());
    std::vector<float> tail(x.begin() + c.blocks[0], x.end());
    // The same model carries on, so the first outputs here depend on samples from the first block.
    // Losing history between calls would show at once from t = 100.
    const std::vector<float> ytail = run_blocks(linear, tail, rest);
    std::copy(ytail.begin(), ytail.end(), y.begin() + c.blocks[0]);
    EXPECT_EQ(linear.history_size(), grown) << "no growth after the first block";
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], expected[t], c.tolerance) << "t=" << t;
  }
}

TEST(Linear, InPlaceBlocksMatchSeparateBuffers) {
  const std::vector<float> weights = test_signal(41);
  nam::Linear separate(40, true, weights, 48000.0), in_place(40, true, weights, 48000.0);
  const std::vector<float> x = test_signal(1000);
  const std::vector<float> expected = run_blocks(separate, x, {300, 129});
  std::vector<float> buffer = x;
  std::size_t pos = 0;
  // These sizes add up to 1000 and repeat what run_blocks makes of {300, 129}, whose last block is
  // cut to 142. Both models thus see equal cuts, and exact equality can be asked for.
  for (int n : {300, 129, 300, 129, 142}) {
    // Input and output are the same memory, so the filter must have taken in the whole block
    // before it writes. Otherwise later frames would be computed from finished outputs.
    in_place.process(buffer.data() + pos, buffer.data() + pos, n);
    pos += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(buffer, expected);
}

TEST(Linear, HistoryGrowsToAPowerOfTwo) {
  struct Case {
    const char* name;
    int receptive_field;
    int block;
    std::size_t initial;
    std::size_t after;
  };
  // The history starts at 32 times the field and must hold field + 32 * block samples. If it is
  // too small it grows to the next power of two: 2 + 32 * 64 = 2050 gives 4096. Field 100 with
  // block 3 needs 196 and keeps its 3200, and 32 + 32 * 31 = 1024 fits exactly.
  const std::vector<Case> cases = {
      {"field 2, 64 frames", 2, 64, 64, 4096},    {"field 1, 1 frame", 1, 1, 32, 64},
      {"field 0, 10 frames", 0, 10, 0, 512},      {"field 0, empty block", 0, 0, 0, 0},
      {"room already there", 100, 3, 3200, 3200}, {"exact power of two", 32, 31, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeLinear linear(c.receptive_field, false, std::vector<float>(static_cast<std::size_t>(c.receptive_field), 1.0f),
                       48000.0);
    EXPECT_EQ(linear.history_size(), c.initial);
    EXPECT_EQ(linear.history_pos(), c.receptive_field);
    // The extra element keeps the vectors from being empty when the block is 0.
    std::vector<float> in(static_cast<std::size_t>(c.block) + 1, 1.0f), out(in.size());
    linear.process(in.data(), out.data(), c.block);
    EXPECT_EQ(linear.history_size(), c.after);
    EXPECT_EQ(linear.history_pos(), c.receptive_field + c.block);
  }
}

TEST(Linear, RewindKeepsTheLastSamplesAndGrowthStartsSilent) {
  // Field 4, blocks of 10: need 4 + 320 -> 512 samples; the write position
  // advances by 10 per block and rewinds to 4 when a block would not fit.
  const std::vector<float> weights = {1.0f, 0.5f, 0.25f, 0.125f};
  ProbeLinear linear(4, false, weights, 48000.0);
  const std::vector<float> x = test_signal(600);
  std::vector<float> xin = x, y(x.size());
  std::vector<std::int64_t> positions;
  for (std::size_t pos = 0; pos < x.size(); pos += 10) {
    linear.process(xin.data() + pos, y.data() + pos, 10);
    // Noted after each block, so entry 49 is the position once 50 blocks have run.
    positions.push_back(linear.history_pos());
  }
  EXPECT_EQ(linear.history_size(), 512u);
  // 4 + 50 * 10 = 504 fits; the next block (504 + 10 > 512) rewinds to 4.
  EXPECT_EQ(positions[49], 504);
  // The rewind goes to 4 and the block then advances by 10.
  EXPECT_EQ(positions[50], 14);
  const std::vector<double> expected = reference_fir(weights, 0.0, x);
  // Covers the rewind at t = 500, where the filter still needs samples 497 to 499. They have to be
  // moved to the front of the history, or the outputs just after it would be wrong.
  for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], expected[t], 1e-6) << "t=" << t;

  // A block longer than any before grows the history and forgets the past.
  std::vector<float> big = test_signal(200);
  std::vector<float> ybig(big.size());
  linear.process(big.data(), ybig.data(), 200);
  // 4 + 32 * 200 = 6404 samples are needed, and the next power of two is 8192.
  EXPECT_EQ(linear.history_size(), 8192u);
  // The reference sees just these 200 samples, so any trace of the earlier 600 in the first three
  // outputs would fail.
  const std::vector<double> fresh = reference_fir(weights, 0.0, test_signal(200));
  for (std::size_t t = 0; t < big.size(); ++t) ASSERT_NEAR(ybig[t], fresh[t], 1e-6) << "t=" << t;
}

TEST(Linear, EmptyAndNegativeBlocksChangeNothing) {
  const std::vector<float> weights = {1.0f, 2.0f, 3.0f};
  ProbeLinear linear(3, false, weights, 48000.0);
  std::vector<float> first = {1.0f, 0.0f};
  std::vector<float> out(2);
  linear.process(first.data(), out.data(), 2);
  const auto pos = linear.history_pos();
  const auto size = linear.history_size();
  std::vector<float> guard = {42.0f, 42.0f};
  // INT_MIN has no positive counterpart in int, so it covers code that would negate or subtract
  // from the count.
  for (int n : {0, -1, INT_MIN}) {
    linear.process(first.data(), guard.data(), n);
    EXPECT_EQ(linear.history_pos(), pos) << n;
    EXPECT_EQ(linear.history_size(), size) << n;
    EXPECT_EQ(guard, (std::vector<float>{42.0f, 42.0f})) << n;
  }
  // The history still continues from the first block: 1, 0 then 0 gives 3.
  std::vector<float> zero = {0.0f};
  // With the impulse now two samples back, the output is 1 * 0 + 2 * 0 + 3 * 1. Had an empty call
  // moved the history, another weight or none would meet the impulse.
  linear.process(zero.data(), out.data(), 1);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
}

TEST(Linear, ConstructorRefusesBadShapesBeforeAllocating) {
  const std::string params = "Params vector does not match expected size based on architecture parameters";
  struct Case {
    const char* name;
    int receptive_field;
    bool bias;
    std::size_t weight_count;
    std::string message;
  };
  // The count is checked before the range: -5 with three weights reports the count, while -1 plus
  // a bias expects 0 weights, matches, and so reaches the range message. INT_MAX plus a bias must
  // be added in more than 32 bits, or the sum would overflow.
  const std::vector<Case> cases = {
      {"bias needs one more", 3, true, 3, params},
      {"one too many", 3, true, 5, params},
      {"bias absent", 3, false, 4, params},
      {"count overflows 32 bits", INT_MAX, true, 0, params},
      {"negative, matching count", -1, true, 0, "Linear receptive_field -1 is outside the supported range 0 to 65536"},
      {"negative, wrong count", -5, false, 3, params},
      {"beyond the limit, matching count", 65537, false, 65537,
       "Linear receptive_field 65537 is outside the supported range 0 to 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> weights(c.weight_count, 0.5f);
    EXPECT_THAT([&] { nam::Linear(c.receptive_field, c.bias, weights, 48000.0); },
                ombrel::test::ThrowsExactly(c.message));
  }
  // The largest accepted field still builds.
  EXPECT_NO_THROW(nam::Linear(nam::Linear::kMaxReceptiveField, false,
                              std::vector<float>(static_cast<std::size_t>(nam::Linear::kMaxReceptiveField), 0.0f),
                              48000.0));
}

}  // namespace
