// How data reach the core: the cells read from every kind of storage, the one-pass scan of
// the data, and the default start made from them.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/cells.h"
#include "data/data_scan.h"
#include "data/sparse_cells.h"
#include "start/start.h"
#include "linalg/small_algebra.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Mat;
using tamsel::DenseCells;
using tamsel::DenseMatrix;
using tamsel::index_t;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::wavy;

const int kNA = tamsel::kNaInteger;

DenseMatrix doubles(const std::vector<double>& v, index_t rows, index_t cols) {
  return DenseMatrix{v.data(), nullptr, rows, cols};
}
DenseMatrix integers(const std::vector<int>& v, index_t rows, index_t cols) {
  return DenseMatrix{nullptr, v.data(), rows, cols};
}

// Every cell of the cells, read row by row through gather_rows and column by column.
struct Read {
  Mat<double> y_rows, w_rows, y_cols, w_cols;
};

Read read_all(const DenseCells& cells) {
  const index_t N = cells.y_rows(), J = cells.y_cols();
  Read r{Mat<double>(N, J), Mat<double>(N, J), Mat<double>(N, J), Mat<double>(N, J)};
  std::vector<double> y(N * J), w(N * J);
  cells.gather_rows(0, N, J, y.data(), w.data());
  for (index_t i = 0; i < N; ++i) {
    for (index_t j = 0; j < J; ++j) {
      r.y_rows(i, j) = y[i * J + j];
      r.w_rows(i, j) = w[i * J + j];
    }
  }
  std::vector<double> yb(N), wb(N);
  for (index_t j = 0; j < J; ++j) {
    const double *yc = nullptr, *wc = nullptr;
    cells.column(j, N, yb.data(), wb.data(), yc, wc);
    for (index_t i = 0; i < N; ++i) {
      r.y_cols(i, j) = yc[i];
      r.w_cols(i, j) = wc[i];
    }
  }
  return r;
}

// A 3 x 2 data set in each storage R uses, with one missing cell at (1, 0), and Omega (which
// leaves out (2, 1)) absent or in each storage: all read as the same cleaned cells.
TEST(Cells, EveryStorageReadsAsTheCleanedDoubles) {
  const std::vector<double> y_real{1.5, kNaN, 0.0, 1.0, 2.0, 3.0};
  const std::vector<double> y_whole{1.0, kNaN, 0.0, 1.0, 2.0, 3.0};
  const std::vector<int> y_int{1, kNA, 0, 1, 2, 3};
  const std::vector<int> y_lgl{1, kNA, 0, 1, 1, 1};
  const std::vector<double> o_real{1, 1, 1, 1, 1, 0};
  const std::vector<int> o_int{1, 1, 1, 1, 1, 0};
  const Mat<double> w_with{{1, 1}, {0, 1}, {1, 0}}, w_without{{1, 1}, {0, 1}, {1, 1}};
  struct Case {
    std::string name;
    DenseMatrix Y;
    Mat<double> expected_y;
  };
  const std::vector<Case> data{
      {"double", doubles(y_real, 3, 2), Mat<double>{{1.5, 1}, {0, 2}, {0, 3}}},
      {"double_whole", doubles(y_whole, 3, 2), Mat<double>{{1, 1}, {0, 2}, {0, 3}}},
      {"integer", integers(y_int, 3, 2), Mat<double>{{1, 1}, {0, 2}, {0, 3}}},
      {"logical", integers(y_lgl, 3, 2), Mat<double>{{1, 1}, {0, 1}, {0, 1}}}};
  const DenseMatrix omega_real = doubles(o_real, 3, 2), omega_int = integers(o_int, 3, 2);
  const std::vector<std::pair<std::string, const DenseMatrix*>> omegas{
      {"none", nullptr}, {"double", &omega_real}, {"integer", &omega_int}};
  const std::vector<unsigned char> complete{0, 1};
  for (const Case& c : data) {
    for (const auto& om : omegas) {
      for (const unsigned char* flags :
           {static_cast<const unsigned char*>(nullptr), complete.data()}) {
        SCOPED_TRACE(c.name + ", Omega " + om.first + (flags ? ", flags" : ""));
        const Read r = read_all(DenseCells::with_missing(c.Y, om.second, flags));
        const Mat<double>& w = om.second ? w_with : w_without;
        EXPECT_TRUE(tamsel_test::Identical(r.y_rows, c.expected_y));
        EXPECT_TRUE(tamsel_test::Identical(r.y_cols, c.expected_y));
        EXPECT_TRUE(tamsel_test::Identical(r.w_rows, w));
        EXPECT_TRUE(tamsel_test::Identical(r.w_cols, w));
        // A missing cell reads as +0, never -0 or NaN.
        EXPECT_FALSE(std::signbit(r.y_rows(1, 0)));
      }
    }
  }
}

// A routine's matrices are read as they are: NaN stays, with Omega's weight.
TEST(Cells, RawCellsKeepEveryValue) {
  const Mat<double> Y{{1, kNaN}, {kInf, 2}};
  const Mat<double> Omega{{1, 0}, {0, 1}};
  const Read r = read_all(DenseCells::raw(Y, Omega));
  EXPECT_TRUE(tamsel_test::Identical(r.y_rows, Y));
  EXPECT_TRUE(tamsel_test::Identical(r.y_cols, Y));
  EXPECT_TRUE(tamsel_test::Identical(r.w_rows, Omega));
}

TEST(Cells, ColumnRangeStartsAtItsRow) {
  const Mat<double> Y = wavy(6, 2, 0.3);
  const DenseMatrix y = DenseMatrix::of(Y);
  const DenseCells cells = DenseCells::with_missing(y, nullptr, nullptr);
  std::vector<double> yb(3), wb(3);
  const double *yc = nullptr, *wc = nullptr;
  cells.column_range(1, 2, 3, yb.data(), wb.data(), yc, wc);
  for (index_t i = 0; i < 3; ++i) {
    EXPECT_EQ(yc[i], Y(2 + i, 1));
    EXPECT_EQ(wc[i], 1.0);
  }
}

// ---- scan ------------------------------------------------------------------------------------

TEST(DataScan, CountsUsedCellsAndFindsTheFirstProblemOfEachKind) {
  // Column-major 3 x 3 counts; (0,1) missing, (2,1) fractional, (1,2) negative, (0,2)
  // infinite; Omega leaves out (2,0) and is 2 at (1,1), NaN at (2,2).
  const std::vector<double> y{0, 1, 4, kNaN, 2, 0.5, kInf, -1, 3};
  const std::vector<double> w{1, 1, 0, 1, 2, 1, 1, 1, kNaN};
  const DenseMatrix Y = doubles(y, 3, 3), W = doubles(w, 3, 3);
  const tamsel::StartScale scale(tamsel::StartScale::kLogHalf);
  for (int threads : {1, 2}) {
    const tamsel::DataScan s = tamsel::scan_data(DenseCells::with_missing(Y, &W, nullptr),
                                                 tamsel::DataKind::kCounts, scale, threads);
    ASSERT_TRUE(s.infinite.found);
    EXPECT_EQ(s.infinite.row, 0u);
    EXPECT_EQ(s.infinite.col, 2u);
    ASSERT_TRUE(s.unfit.found);  // (2,1) = 0.5 comes before (1,2) = -1
    EXPECT_EQ(s.unfit.row, 2u);
    EXPECT_EQ(s.unfit.col, 1u);
    EXPECT_EQ(s.unfit.value, 0.5);
    ASSERT_TRUE(s.bad_weight.found);
    EXPECT_EQ(s.bad_weight.row, 1u);
    EXPECT_EQ(s.bad_weight.col, 1u);
    EXPECT_EQ(s.bad_weight.value, 2.0);
    // Used: (0,0) and (1,0) only. Column 1 has a missing cell, a weight of 2 and a fraction;
    // column 2 an infinite cell, a negative one and a NaN weight.
    EXPECT_EQ(s.col_used, (std::vector<double>{2, 0, 0}));
    EXPECT_EQ(s.row_used, (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(s.n_used, 2.0);
    EXPECT_EQ(s.col_sum[0], 1.0);
    EXPECT_NEAR(s.col_scaled_sum[0], std::log(0.5) + std::log(1.5), 1e-15);
    EXPECT_NEAR(s.log_factorial_sum, 0.0, 1e-15);
    EXPECT_EQ(s.complete, (std::vector<unsigned char>{1, 0, 1}));
  }
}

TEST(DataScan, ColumnSumsDoNotDependOnThreads) {
  const Mat<double> Y = wavy(301, 37, 1.7, 3.0);
  const DenseMatrix y = DenseMatrix::of(Y);
  const tamsel::StartScale identity(tamsel::StartScale::kIdentity);
  const DenseCells cells = DenseCells::with_missing(y, nullptr, nullptr);
  const tamsel::DataScan one = tamsel::scan_data(cells, tamsel::DataKind::kAny, identity, 1);
  const tamsel::DataScan two = tamsel::scan_data(cells, tamsel::DataKind::kAny, identity, 2);
  EXPECT_EQ(one.col_sum, two.col_sum);
  EXPECT_EQ(one.row_used, two.row_used);
  const double lf = std::lgamma(5001.0);  // log(5000!), beyond the table
  const std::vector<double> big{5000};
  const tamsel::DataScan counts = tamsel::scan_data(
      DenseCells::with_missing(doubles(big, 1, 1), nullptr, nullptr), tamsel::DataKind::kCounts,
      tamsel::StartScale(tamsel::StartScale::kLogHalf), 1);
  EXPECT_NEAR(counts.log_factorial_sum, lf, 1e-9 * lf);
  EXPECT_NEAR(counts.col_scaled_sum[0], std::log(5000.5), 1e-14);
}

// Binary data, dense and sparse: anything but 0 and 1 is unfit, an infinite value too (it is
// reported as the first such cell, not as an infinite datum). The start's scale is 4 y - 2.
// Column-major 3 x 3: column 0 is (1, 0, missing), column 1 (Inf, 1, 2), column 2 (0, 1, 1);
// the sparse matrix leaves the missing cell unstored, which absent = zero makes an observed 0.
TEST(DataScan, BinaryDataDenseAndSparse) {
  const std::vector<double> y{1, 0, kNaN, kInf, 1, 2, 0, 1, 1};
  const std::vector<int> col_ptr{0, 2, 5, 8}, row_index{0, 1, 0, 1, 2, 0, 1, 2};
  const std::vector<double> value{1, 0, kInf, 1, 2, 0, 1, 1};
  const tamsel::SparseMatrix S{col_ptr.data(), row_index.data(), value.data(), 3, 3};
  const tamsel::StartScale scale(tamsel::StartScale::kBinaryLogit);
  struct Case {
    std::string name;
    tamsel::DataScan scan;
    std::vector<double> col_used, col_scaled_sum, row_used;
  };
  const tamsel::DataKind binary = tamsel::DataKind::kBinary;
  const std::vector<Case> cases{
      {"dense",
       tamsel::scan_data(DenseCells::with_missing(doubles(y, 3, 3), nullptr, nullptr), binary,
                         scale, 2),
       {2, 1, 3},
       {0, 2, 2},
       {2, 3, 1}},
      {"sparse_missing",
       tamsel::scan_data(tamsel::SparseCells(S, tamsel::Absent::kMissing, nullptr), binary, scale,
                         2),
       {2, 1, 3},
       {0, 2, 2},
       {2, 3, 1}},
      {"sparse_zero",
       tamsel::scan_data(tamsel::SparseCells(S, tamsel::Absent::kZero, nullptr), binary, scale, 2),
       {3, 1, 3},
       {-2, 2, 2},
       {2, 3, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.scan.infinite.found);
    ASSERT_TRUE(c.scan.unfit.found);
    EXPECT_EQ(c.scan.unfit.row, 0u);
    EXPECT_EQ(c.scan.unfit.col, 1u);
    EXPECT_EQ(c.scan.unfit.value, kInf);
    EXPECT_EQ(c.scan.col_used, c.col_used);
    EXPECT_EQ(c.scan.col_scaled_sum, c.col_scaled_sum);
    EXPECT_EQ(c.scan.col_sum, (std::vector<double>{1, 1, 2}));
    EXPECT_EQ(c.scan.row_used, c.row_used);
  }
}

// ---- start -----------------------------------------------------------------------------------

TEST(Start, CholeskySolvesAndRefusesWhatIsNotDefinite) {
  std::vector<double> G{4, 2, 2, 3}, b{2, 1};
  ASSERT_TRUE(tamsel::cholesky_solve(G.data(), b.data(), 2));
  EXPECT_NEAR(b[0], 0.5, 1e-15);
  EXPECT_NEAR(b[1], 0.0, 1e-15);
  std::vector<double> bad{1, 2, 2, 1}, rhs{1, 1};
  EXPECT_FALSE(tamsel::cholesky_solve(bad.data(), rhs.data(), 2));
}

struct StartFixture {
  Mat<double> Y;
  DenseMatrix y;
  tamsel::StartScale scale{tamsel::StartScale::kIdentity};
  tamsel::DataScan scan;

  explicit StartFixture(const Mat<double>& data) : Y(data), y(DenseMatrix::of(Y)) {
    scan = tamsel::scan_data(cells(), tamsel::DataKind::kAny, scale, 1);
  }
  DenseCells cells() const { return DenseCells::with_missing(y, nullptr, nullptr); }
  tamsel::StartValues start(const tamsel::StartSettings& s) const {
    return tamsel::default_start(cells(), scan, scale, s, nullptr);
  }
};

// Every cell used and a radius that binds nothing: the start's fit is the rank-k truncated
// SVD of the column-centred data, which is the least-squares fit. Data of exactly that rank
// leave the subspace's extra components empty, which its shortcut cannot invert.
TEST(Start, CompleteDataGiveTheTruncatedSvdOfTheCentredData) {
  const Mat<double> truth =
      tamsel_test::with_intercept(wavy(40, 2, 0.2, 1.5)) * wavy(9, 3, 1.1).t();
  for (double noise : {0.2, 0.0}) {
    SCOPED_TRACE(testing::Message() << "noise " << noise);
    const StartFixture f(truth + noise * wavy(40, 9, 2.9));
    tamsel::StartSettings s;
    s.n_factors = 2;
    s.C = 1e6;
    const tamsel::StartValues v = f.start(s);
    const Mat<double> centred = f.Y.each_row() - arma::mean(f.Y, 0);
    Mat<double> U, V;
    arma::Col<double> d;
    ASSERT_TRUE(arma::svd(U, d, V, centred));
    const Mat<double> best = U.cols(0, 1) * arma::diagmat(d.subvec(0, 1)) * V.cols(0, 1).t();
    const Mat<double> fitted = v.theta * v.A.t();
    const Mat<double> expected = best.each_row() + arma::mean(f.Y, 0);
    EXPECT_TRUE(tamsel_test::MatNear(fitted, expected, 1e-7));
    EXPECT_TRUE(arma::all(v.theta.col(0) == 1.0));
    // Scores centred, uncorrelated, of unit variance.
    const Mat<double> F = v.theta.cols(1, 2);
    EXPECT_LT(arma::abs(arma::mean(F, 0)).max(), 1e-10);
    EXPECT_TRUE(tamsel_test::MatNear(F.t() * F / 40.0, arma::eye(2, 2), 1e-10));
    EXPECT_TRUE(v.rescaled_items.empty());
  }
}

TEST(Start, KeepsThePatternsZerosAndEveryVectorInItsBall) {
  const StartFixture f(3.0 * wavy(30, 6, 0.7) + 2.0);
  Mat<double> Q(6, 3, arma::fill::ones);
  Q(0, 2) = Q(1, 2) = Q(2, 1) = Q(5, 0) = 0;
  for (double C : {1.5, 4.0}) {
    SCOPED_TRACE(testing::Message() << "C = " << C);
    tamsel::StartSettings s;
    s.n_factors = 2;
    s.Q = tamsel::Pattern::of(Q);
    s.C = C;
    const tamsel::StartValues v = f.start(s);
    EXPECT_TRUE(arma::all(arma::vectorise(v.A.elem(arma::find(Q == 0))) == 0.0));
    EXPECT_TRUE(arma::all(v.theta.col(0) == 1.0));
    EXPECT_LE(arma::max(arma::sum(arma::square(v.theta), 1)), C * C * (1 + 1e-12));
    EXPECT_LE(arma::max(arma::sum(arma::square(v.A), 1)), C * C * (1 + 1e-12));
  }
  // Items whose intercepts do not fit are named, in order.
  Mat<double> shifted = f.Y;
  shifted.col(1) += 6.0;
  shifted.col(4) += 6.0;
  const StartFixture g(shifted);
  tamsel::StartSettings tight;
  tight.n_factors = 2;
  tight.C = 5.0;
  EXPECT_EQ(g.start(tight).rescaled_items, (std::vector<index_t>{1, 4}));
}

TEST(Start, SameForAnyNumberOfThreadsAndStoppedByTheInterruptCheck) {
  const StartFixture f(wavy(150, 40, 0.9, 2.0));
  tamsel::StartSettings s;
  s.n_factors = 3;
  s.n_threads = 1;
  const tamsel::StartValues one = f.start(s);
  s.n_threads = 2;
  const tamsel::StartValues two = f.start(s);
  EXPECT_TRUE(tamsel_test::Identical(one.theta, two.theta));
  EXPECT_TRUE(tamsel_test::Identical(one.A, two.A));
  struct Stop {};
  int checks = 0;
  EXPECT_THROW(tamsel::default_start(f.cells(), f.scan, f.scale, s,
                                     [&checks] {
                                       if (++checks == 3) throw Stop();
                                     }),
               Stop);
}

}  // namespace
