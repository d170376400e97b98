// Sparse cells against the dense matrix of the same data: unstored cells missing (read as NA
// in the dense matrix) or observed zeros, stored NA always unused.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/poisson/poisson_model.h"
#include "rows/row_sources.h"
#include "data/sparse_cells.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Mat;
using tamsel::Absent;
using tamsel::DenseCells;
using tamsel::DenseMatrix;
using tamsel::index_t;
using tamsel::SparseCells;
using tamsel::SparseMatrix;
using tamsel_test::kNaN;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// A data set stored both ways: `dense` holds every cell (NaN for the stored NA, and for
// the unstored cells either NaN or 0), `csc` the stored cells by column.
struct Stored {
  Mat<double> dense;
  std::vector<int> col_ptr, row_index;
  std::vector<double> value;
  SparseMatrix csc() const {
    SparseMatrix m;
    m.col_ptr = col_ptr.data();
    m.row_index = row_index.data();
    m.value = value.data();
    m.n_rows = dense.n_rows;
    m.n_cols = dense.n_cols;
    return m;
  }
};

// Stores about a third of the cells of `full`, one of them as NA; unstored cells read as
// `unstored` in the dense matrix. Row `empty_row` stores nothing.
Stored store(const Mat<double>& full, double unstored, index_t empty_row) {
  Stored s;
  s.dense.set_size(full.n_rows, full.n_cols);
  s.col_ptr.push_back(0);
  for (index_t j = 0; j < full.n_cols; ++j) {
    for (index_t i = 0; i < full.n_rows; ++i) {
      const bool kept = i != empty_row && std::sin(1.3 * i + 2.9 * j + 0.4 * i * j) > 0.2;
      double v = full(i, j);
      if (kept && i == 2 && j == 1) v = kNaN;
      s.dense(i, j) = kept ? v : unstored;
      if (kept) {
        s.row_index.push_back(static_cast<int>(i));
        s.value.push_back(v);
      }
    }
    s.col_ptr.push_back(static_cast<int>(s.row_index.size()));
  }
  return s;
}

enum class Model { kLinear, kPoisson, kLogistic };

struct Case {
  std::string name;
  Model model;
  Absent absent;
  double tolerance;  // of the estimates, relative; 0: the same bits
  // Of the objective: a sparse fit whose unstored cells are missing sums the cells person by
  // person, not in the dense matrix's order.
  double objective_tolerance;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SparseAgainstDense : public ::testing::TestWithParam<Case> {};

TEST_P(SparseAgainstDense, SameEstimatesAfterTheSameIterations) {
  const Case& c = GetParam();
  const index_t N = 23, J = 11;
  const Mat<double> truth = with_intercept(wavy(N, 2, 0.3)) * wavy(J, 3, 1.4, 0.6).t();
  Mat<double> full;
  switch (c.model) {
    case Model::kLinear: full = truth + 0.3 * wavy(N, J, 2.2); break;
    case Model::kPoisson: full = arma::floor(arma::exp(truth) * 1.7); break;
    case Model::kLogistic:
      full = arma::conv_to<Mat<double>>::from(truth + 0.8 * wavy(N, J, 2.2) > 0.9);
      break;
  }
  const index_t empty_row = c.absent == Absent::kZero ? 4 : N;
  const Stored s = store(full, c.absent == Absent::kZero ? 0.0 : kNaN, empty_row);
  s.csc().check(s.value.size());
  const tamsel::SparseRows rows(s.csc());
  const SparseCells sparse(s.csc(), c.absent, &rows);
  const DenseMatrix y = DenseMatrix::of(s.dense);
  const DenseCells dense = DenseCells::with_missing(y, nullptr, nullptr);
  const Mat<double> theta = with_intercept(wavy(N, 2, 1.1, 0.3));
  const Mat<double> A = wavy(J, 3, 0.5, 0.3);
  Mat<double> Q(J, 3, arma::fill::ones);
  Q(3, 2) = 0;
  FitControl control;
  control.tol = -tamsel_test::kInf;
  control.max_iterations = 6;
  auto run = [&](const auto& cells) {
    const tamsel::Pattern pattern = tamsel::Pattern::of(Q);
    switch (c.model) {
      case Model::kLinear: return cjmle_linear_fit(cells, pattern, theta, A, 1.0, 4.0, control, 2);
      case Model::kPoisson: return cjmle_poisson_fit(cells, pattern, theta, A, 4.0, control, 2);
      case Model::kLogistic: break;
    }
    return cjmle_logistic_fit(cells, pattern, theta, A, 4.0, control, 2);
  };
  const FitResult a = run(dense), b = run(sparse);
  ASSERT_EQ(a.iterations, b.iterations);
  if (c.tolerance == 0.0) {
    EXPECT_TRUE(tamsel_test::Identical(b.theta, a.theta));
    EXPECT_TRUE(tamsel_test::Identical(b.A, a.A));
  } else {
    EXPECT_LT(arma::abs(b.theta - a.theta).max(), c.tolerance * arma::abs(a.theta).max());
    EXPECT_LT(arma::abs(b.A - a.A).max(), c.tolerance * arma::abs(a.A).max());
  }
  if (c.objective_tolerance == 0.0) {
    EXPECT_EQ(b.obj, a.obj);
  } else {
    EXPECT_NEAR(b.obj, a.obj, c.objective_tolerance * std::fabs(a.obj));
  }
  EXPECT_TRUE(std::isfinite(b.obj));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseAgainstDense,
    ::testing::Values(Case{"LinearMissing", Model::kLinear, Absent::kMissing, 1e-10, 1e-10},
                      Case{"PoissonMissing", Model::kPoisson, Absent::kMissing, 0.0, 1e-14},
                      Case{"LogisticMissing", Model::kLogistic, Absent::kMissing, 0.0, 1e-14},
                      Case{"LinearZero", Model::kLinear, Absent::kZero, 1e-10, 1e-10},
                      Case{"PoissonZero", Model::kPoisson, Absent::kZero, 0.0, 0.0},
                      Case{"LogisticZero", Model::kLogistic, Absent::kZero, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The linear model's items and persons on sparse cells whose unstored cells are missing are
// searched on their moments. They must move as their cells move them, up to rounding: the
// items as cells without the persons' rows (which cannot give moments) move them, the
// persons as the dense cells do; inside the ball and onto its sphere, with a pattern that
// holds elements and a whole item still, a stored NA, an item without used cells; whatever
// the number of threads, also when the persons make several stripes. A person row that is
// not finite leaves its items to the cells, which give NaN and infinity as they arise, to
// the last bit.
TEST(SparseMoments, MoveRowsAsTheirCellsDo) {
  struct Shape {
    const char* name;
    index_t N;
    double C;
    bool infinite;
  };
  for (const Shape& c : {Shape{"inside", 23, 40.0, false}, Shape{"on the sphere", 23, 0.9, false},
                         Shape{"stripes", 40000, 4.0, false}, Shape{"not finite", 23, 4.0, true}}) {
    SCOPED_TRACE(c.name);
    const index_t J = 7;
    Mat<double> full = 3.0 * wavy(c.N, J, 2.2);
    full.col(6).fill(kNaN);  // stored, but never used
    const Stored s = store(full, kNaN, c.N);
    const tamsel::SparseRows rows(s.csc(), 2);
    const SparseCells sparse(s.csc(), Absent::kMissing, &rows);
    const SparseCells columns_only(s.csc(), Absent::kMissing, nullptr);
    Mat<double> theta = with_intercept(wavy(c.N, 2, 1.1, 0.3));
    if (c.infinite) theta(5, 1) = tamsel_test::kInf;
    const Mat<double> A = wavy(J, 3, 0.5, 0.3);
    Mat<double> Q(J, 3, arma::fill::ones);
    Q(3, 2) = 0;
    Q.row(4).zeros();
    const tamsel::LinearItemLoss loss(1.0);
    const tamsel::LineSearchRule rule{5.0, 1e-7, true, 100.0};
    auto run = [&](const auto& cells, int threads) {
      return tamsel::update_items(A, tamsel::Pattern::of(Q), cells, theta, c.C, loss, rule, threads,
                                  nullptr);
    };
    const Mat<double> by_cells = run(columns_only, 1), one = run(sparse, 1), three = run(sparse, 3);
    EXPECT_TRUE(tamsel_test::Identical(three, one));
    for (index_t e = 0; e < one.n_elem; ++e) {
      if (std::isfinite(by_cells(e))) {
        EXPECT_NEAR(one(e), by_cells(e), 1e-12 * (1.0 + std::fabs(by_cells(e)))) << "element " << e;
      } else {
        EXPECT_TRUE(std::isnan(one(e)) ? std::isnan(by_cells(e)) : one(e) == by_cells(e))
            << "element " << e;
      }
    }
    if (c.infinite) {
      EXPECT_FALSE(by_cells.is_finite());
      continue;
    }
    // The persons, against the dense cells of the same data.
    const DenseMatrix y = DenseMatrix::of(s.dense);
    const DenseCells dense = DenseCells::with_missing(y, nullptr, nullptr);
    const tamsel::LinearPersonLoss person_loss(1.0);
    const tamsel::LineSearchRule person_rule{10.0, 1e-7, true, 100.0};
    auto persons = [&](const auto& cells, int threads) {
      tamsel::BlockObjective before;
      const Mat<double> out =
          tamsel::update_persons(theta, cells, A, c.C, person_loss, person_rule, threads, &before);
      return std::make_pair(out, before.value);
    };
    const auto p_cells = persons(dense, 1), p_one = persons(sparse, 1),
               p_three = persons(sparse, 3);
    EXPECT_TRUE(tamsel_test::Identical(p_three.first, p_one.first));
    EXPECT_LT(arma::abs(p_one.first - p_cells.first).max(),
              1e-12 * (1.0 + arma::abs(p_cells.first).max()));
    EXPECT_NEAR(p_one.second, p_cells.second, 1e-12 * std::fabs(p_cells.second));
  }
}

// Rows listed from the dense matrix, for rows enough to make several bands, with an empty
// row, on one thread and more.
TEST(SparseRows, ListEachRowsCellsInTheOrderOfTheirColumns) {
  const double unstored = 1e300;
  const Stored s = store(wavy(70000, 7, 0.3), unstored, 17);
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const tamsel::SparseRows rows(s.csc(), threads);
    index_t at = 0;
    for (index_t i = 0; i < s.dense.n_rows; ++i) {
      ASSERT_EQ(rows.begin(i), at);
      for (index_t j = 0; j < s.dense.n_cols; ++j) {
        if (s.dense(i, j) == unstored) continue;
        ASSERT_LT(at, rows.end(i));
        EXPECT_EQ(rows.columns()[at], static_cast<int>(j));
        const double v = rows.values()[at];
        EXPECT_TRUE(v == s.dense(i, j) || (std::isnan(v) && std::isnan(s.dense(i, j))));
        ++at;
      }
      ASSERT_EQ(rows.end(i), at);
    }
    EXPECT_EQ(at, s.value.size());
  }
}

// The padded rows that sparse rows gather from: every element kept, a first column of ones
// left out (and only then), and no row across two cache lines.
TEST(AlignedRows, KeepEveryElementWithinOneCacheLinePerRow) {
  struct Shape {
    index_t cols;
    bool unit_first;
    index_t first;
  };
  for (const Shape& c :
       {Shape{1, true, 0}, Shape{2, false, 0}, Shape{3, true, 1}, Shape{5, true, 1},
        Shape{5, false, 0}, Shape{6, true, 1}, Shape{10, true, 1}, Shape{10, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.cols << " columns, unit first " << c.unit_first);
    Mat<double> M = wavy(37, c.cols, 0.7, 0.2);
    if (c.unit_first) M.col(0).ones();
    const tamsel::AlignedRows rows(M);
    ASSERT_EQ(rows.first(), c.first);
    const index_t stored = c.cols - c.first;
    for (index_t i = 0; i < M.n_rows; ++i) {
      const auto at = reinterpret_cast<std::uintptr_t>(rows.row(i));
      if (stored <= 8) {
        EXPECT_EQ(at / 64, (at + 8 * stored - 1) / 64) << "row " << i;
      }
      for (index_t k = c.first; k < c.cols; ++k) ASSERT_EQ(rows.row(i)[k - c.first], M(i, k));
    }
  }
}

TEST(SparseMatrix, RefusesWhatWouldReadOutsideIt) {
  const std::vector<int> p{0, 2, 3}, rows{0, 2, 1}, decreasing{1, 0, 1}, outside{0, 3, 1};
  const std::vector<double> v{1, 2, 3};
  auto make = [](const std::vector<int>& pp, const std::vector<int>& ii) {
    SparseMatrix m;
    m.col_ptr = pp.data();
    m.row_index = ii.data();
    m.value = nullptr;
    m.n_rows = 3;
    m.n_cols = 2;
    return m;
  };
  EXPECT_NO_THROW(make(p, rows).check(3));
  EXPECT_THROW(make(p, decreasing).check(3), std::invalid_argument);
  EXPECT_THROW(make(p, outside).check(3), std::invalid_argument);
  EXPECT_THROW(make(p, rows).check(4), std::invalid_argument);
  const std::vector<int> bad_p{0, 3, 2};
  EXPECT_THROW(make(bad_p, rows).check(3), std::invalid_argument);
}

}  // namespace
