// Dilated and pointwise convolutions: weight order, products against direct
// double-precision sums, and the column ranges they touch.
#include "nam/conv1d.h"
#include "nam/conv1x1.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

// Fills n weights with 1, 2, 3 and so on. The test that uses it checks how many values are read,
// so the values themselves do not matter.
std::vector<float> counting(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// Output column j_start + t from input columns i_start + t - dilation*(K-1-k),
// in double, straight from the file's weight order.
Eigen::MatrixXd direct_conv(const std::vector<float>& w, int in, int out, int kernel, bool bias, int dilation,
                            const Eigen::MatrixXf& input, long i_start, long ncols) {
  Eigen::MatrixXd y = Eigen::MatrixXd::Zero(out, ncols);
  std::size_t pos = 0;
  // Output row is outermost and tap innermost, so pos walks the weights once in stored order. Tap
  // kernel - 1 meets the current sample and tap 0 the oldest: with kernel 3 and dilation 2 the
  // taps read 4, 2 and 0 columns back. i_start must be at least dilation * (kernel - 1), or a
  // column index goes negative.
  for (int i = 0; i < out; ++i)
    for (int j = 0; j < in; ++j)
      for (int k = 0; k < kernel; ++k, ++pos)
        for (long t = 0; t < ncols; ++t)
          y(i, t) +=
              static_cast<double>(w[pos]) * input(j, i_start + t - static_cast<long>(dilation) * (kernel - 1 - k));
  // The biases follow all the taps, one per output row, so pos carries on from where the loops
  // left it.
  if (bias)
    for (int i = 0; i < out; ++i) y.row(i).array() += w[pos++];
  return y;
}

TEST(Conv1D, ReadsTapsInnermostThenTheBias) {
  // in 2, out 1, kernel 2, bias: tap0(0,0), tap1(0,0), tap0(0,1), tap1(0,1), bias.
  nam::Conv1D conv;
  conv.set_size(2, 1, 2, true, 1);
  // Five values are due. The 99 behind them is a spare, and position 5 shows that reading stops
  // before it.
  const std::vector<float> w{1, 2, 3, 4, 5, 99};
  nam::WeightCursor it(w);
  conv.set_weights_(it);
  EXPECT_EQ(it.position(), 5u);
  EXPECT_EQ(conv.get_num_weights(), 5);
  Eigen::MatrixXf x(2, 2);
  x << 10, 100, 1000, 10000;  // column 0 = previous sample, column 1 = current
  Eigen::MatrixXf y = Eigen::MatrixXf::Zero(1, 1);
  // Starts at input column 1, because the older tap reads one column back.
  conv.process(x, y, 1, 1, 0);
  // The sum is 43215, with each product in its own decimal place, so swapping two weights would
  // change it. Whole numbers this small are exact in float, which is why equality can be asked
  // for.
  EXPECT_EQ(y(0, 0), 1 * 10 + 2 * 100 + 3 * 1000 + 4 * 10000 + 5);
  EXPECT_EQ(conv.get_in_channels(), 2);
  EXPECT_EQ(conv.get_out_channels(), 1);
  EXPECT_EQ(conv.get_kernel_size(), 2);
  EXPECT_EQ(conv.get_dilation(), 1);
}

TEST(Conv1D, WithoutBiasReadsNoBiasValue) {
  nam::Conv1D conv;
  conv.set_size(3, 2, 3, false, 2);
  // One value more than the 3 * 2 * 3 = 18 taps, so the cursor must stop with the last one unread.
  const std::vector<float> w = counting(19);
  nam::WeightCursor it(w);
  conv.set_weights_(it);
  EXPECT_EQ(it.position(), 18u);
}

struct ConvCase {
  const char* name;
  int in, out, kernel, dilation;
  bool bias;
  long ncols;
  // Largest absolute error allowed in one output value. The deep case sums 40 * 16 = 640 products
  // per value, so float rounding adds up further and it gets 1e-4.
  double tolerance;
};

TEST(Conv1D, MatchesDirectSumsOverEveryShape) {
  // Output counts that exercise every register tile: full, half and quarter
  // packets and single rows, with column counts around the column tile.
  const ConvCase cases[] = {
      {"pointwise", 3, 4, 1, 1, true, 5, 1e-5},         {"one row", 1, 1, 2, 3, true, 13, 1e-5},
      {"two rows", 1, 2, 2, 1, false, 1, 1e-5},         {"three rows", 5, 3, 3, 2, true, 25, 1e-5},
      {"eight rows", 8, 8, 3, 4, true, 24, 1e-5},       {"sixteen", 16, 16, 3, 8, true, 37, 1e-5},
      {"gated 32", 16, 32, 3, 1, true, 12, 1e-5},       {"odd 33", 7, 33, 2, 5, true, 50, 1e-5},
      {"wide 20", 20, 20, 4, 3, false, 11, 1e-5},       {"long kernel", 2, 4, 20, 1, true, 9, 1e-5},
      {"eight, odd depth", 5, 8, 3, 2, true, 13, 1e-5}, {"twenty-four", 7, 24, 2, 3, false, 14, 1e-5},
      {"eight, one column", 8, 8, 1, 1, true, 1, 1e-5}, {"eight, deep", 40, 8, 16, 1, true, 27, 1e-4},
  };
  unsigned seed = 1;
  for (const ConvCase& c : cases) {
    nam::Conv1D conv;
    conv.set_size(c.in, c.out, c.kernel, c.bias, c.dilation);
    const std::vector<float> w = nam_test::random_values(static_cast<std::size_t>(conv.get_num_weights()), seed++);
    nam::WeightCursor it(w);
    conv.set_weights_(it);
    const long history = static_cast<long>(c.dilation) * (c.kernel - 1);
    // Two columns beyond the history the kernel needs, so the start is never the smallest legal
    // one. For "sixteen" the history is 8 * 2 = 16 and the range starts at column 18.
    const long i_start = history + 2;
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(c.in, i_start + c.ncols + 3);
    // The 7s mark two guard columns before the written range and two after it, since writing
    // starts at column 2.
    Eigen::MatrixXf y = Eigen::MatrixXf::Constant(c.out, c.ncols + 4, 7.0f);
    conv.process(x, y, i_start, c.ncols, 2);
    const Eigen::MatrixXd expected = direct_conv(w, c.in, c.out, c.kernel, c.bias, c.dilation, x, i_start, c.ncols);
    EXPECT_LE((y.middleCols(2, c.ncols).cast<double>() - expected).cwiseAbs().maxCoeff(), c.tolerance) << c.name;
    // Columns outside the range keep their contents.
    EXPECT_TRUE((y.leftCols(2).array() == 7.0f).all()) << c.name;
    EXPECT_TRUE((y.rightCols(2).array() == 7.0f).all()) << c.name;
  }
}

TEST(Conv1D, LeavesColumnsOutsideTheRangeUntouched) {
  nam::Conv1D conv;
  conv.set_size(1, 1, 1, true, 1);
  // Weight 2 and bias 1 give 2x + 1, so inputs 1, 2, 3 become 3, 5, 7 and the last two columns
  // keep their -1.
  const std::vector<float> w{2.0f, 1.0f};
  nam::WeightCursor it(w);
  conv.set_weights_(it);
  Eigen::MatrixXf x(1, 5);
  x << 1, 2, 3, 4, 5;
  Eigen::MatrixXf y = Eigen::MatrixXf::Constant(1, 5, -1.0f);
  conv.process(x, y, 0, 3, 0);
  Eigen::MatrixXf expected(1, 5);
  expected << 3, 5, 7, -1, -1;
  EXPECT_EQ(y, expected);
}

TEST(Conv1x1, ReadsRowsThenTheBias) {
  nam::Conv1x1 one_row(3, 1, true);
  const std::vector<float> w{1, 2, 3, 4, 99};
  nam::WeightCursor it(w);
  one_row.set_weights_(it);
  EXPECT_EQ(it.position(), 4u);
  // Sets the column count of the matrix that get_output returns, so it has to come before
  // process_.
  one_row.SetMaxBufferSize(2);
  Eigen::MatrixXf x(3, 2);
  // Filled by rows, so column 0 is (1, 10, 100) and column 1 is (0, 0, 1).
  x << 1, 0, 10, 0, 100, 1;
  one_row.process_(x, 2);
  EXPECT_EQ(one_row.get_output()(0, 0), 1 + 20 + 300 + 4);
  EXPECT_EQ(one_row.get_output()(0, 1), 3 + 4);

  nam::Conv1x1 two_rows(2, 2, false);
  const std::vector<float> w2{1, 2, 3, 4, 99};
  // The cursor must restart on the new vector, as it still stands at position 4 of the first one.
  it = nam::WeightCursor(w2);
  two_rows.set_weights_(it);
  EXPECT_EQ(it.position(), 4u);  // no bias read
  // Weights 1, 2 form row 0 and 3, 4 form row 1. Reading by columns would swap the 2 and the 3.
  EXPECT_EQ(two_rows.get_weight()(0, 1), 2.0f);
  EXPECT_EQ(two_rows.get_weight()(1, 0), 3.0f);
  EXPECT_EQ(two_rows.get_num_weights(), 4);
  EXPECT_EQ(two_rows.get_out_channels(), 2);
}

TEST(Conv1x1, ReadsABlockOfRowsInPlace) {
  // The top rows of a taller matrix, as the gated WaveNet layer passes them.
  nam::Conv1x1 mix(8, 8, true);
  const std::vector<float> w = nam_test::random_values(72, 3);
  nam::WeightCursor it(w);
  mix.set_weights_(it);
  mix.SetMaxBufferSize(20);
  Eigen::MatrixXf z = Eigen::MatrixXf::Random(16, 20);
  // The block has 8 rows but its columns lie 16 floats apart, so stepping by the row count would
  // read the lower half of z.
  mix.process_(z.topRows(8), 17);
  Eigen::MatrixXd expected(8, 17);
  for (int i = 0; i < 8; ++i)
    for (int t = 0; t < 17; ++t) {
      // The 64 matrix weights come first, so row i finds its bias at 64 + i.
      double sum = w[64 + i];
      for (int j = 0; j < 8; ++j) sum += static_cast<double>(w[i * 8 + j]) * z(j, t);
      expected(i, t) = sum;
    }
  EXPECT_LE((mix.get_output().leftCols(17).cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-5);
  EXPECT_EQ(mix.get_output().cols(), 20);
}

TEST(Conv1x1, WritesIntoACallersMatrixWithAnAddend) {
  // out = addend + W x + b, as the WaveNet residual uses it, for the row
  // counts that take different register tiles.
  for (int rows : {1, 8, 16, 24}) {
    SCOPED_TRACE(rows);
    nam::Conv1x1 mix(rows, rows, true);
    const std::vector<float> w = nam_test::random_values(static_cast<std::size_t>(rows * rows + rows), 5);
    nam::WeightCursor it(w);
    mix.set_weights_(it);
    const Eigen::MatrixXf x = Eigen::MatrixXf::Random(rows, 15);
    const Eigen::MatrixXf addend = Eigen::MatrixXf::Random(rows, 15);
    // One column more than the 15 processed, as a guard against writing too far.
    Eigen::MatrixXf out = Eigen::MatrixXf::Constant(rows, 16, 9.0f);
    mix.process_into(x, 15, out.data(), rows, addend.data(), rows);
    double worst = 0.0;
    for (int i = 0; i < rows; ++i)
      for (int t = 0; t < 15; ++t) {
        // Addend and bias each enter once per output value, whatever the number of inputs.
        double sum = static_cast<double>(addend(i, t)) + w[rows * rows + i];
        for (int j = 0; j < rows; ++j) sum += static_cast<double>(w[i * rows + j]) * x(j, t);
        worst = std::max(worst, std::fabs(out(i, t) - sum));
      }
    EXPECT_LE(worst, 1e-5);
    EXPECT_TRUE((out.col(15).array() == 9.0f).all());
  }
}

}  // namespace
