// The fit across processes (collective_fit.h) with the processes played by threads of this
// test, each holding a block of rows: against the fit of all rows in one process, and the
// items alike, bit for bit, in every block.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/collective.h"
#include "collective/collective_fit.h"
#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/poisson/poisson_model.h"
#include "test_processes.h"
#include "test_support.h"

namespace {

using arma::Mat;
using tamsel::DenseCells;
using tamsel::FitControl;
using tamsel::FitResult;
using tamsel::index_t;
using tamsel::Pattern;
using tamsel_test::MatNear;
using tamsel_test::Meeting;
using tamsel_test::ThreadCollective;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// Data of each model: Y and Omega (a few cells unused), the start and the pattern.
struct Problem {
  Mat<double> Y, Omega, theta, A, Q;
};

// `negative_at`: a row whose one cell gets a negative weight, which leaves that item's line
// untrusted on the process that holds the row alone (none if past the rows).
Problem problem(const std::string& model, index_t N, index_t J, index_t negative_at = 1000) {
  Problem p;
  const Mat<double> m =
      with_intercept(wavy(N, 2, 0.3, 0.8)) * with_intercept(wavy(J, 2, 1.1, 0.6)).t();
  p.Y = model == "linear" ? m + wavy(N, J, 2.0, 0.3)
        : model == "poisson"
            ? Mat<double>(arma::floor(arma::exp(m) + 0.5 * (wavy(N, J, 3.0) + 1.0)))
            : Mat<double>(arma::conv_to<Mat<double>>::from(m + wavy(N, J, 4.0) > 0.0));
  p.Omega.ones(N, J);
  for (index_t i = 0; i < N; ++i) p.Omega(i, (3 * i + 1) % J) = 0.0;
  if (negative_at < N) p.Omega(negative_at, 5) = -0.5;
  p.theta = with_intercept(wavy(N, 2, 5.0, 0.5));
  p.A = wavy(J, 3, 6.0, 0.4);
  p.Q.ones(J, 3);
  p.Q(0, 2) = 0.0;
  return p;
}

// The fit of every block of rows [bounds[b], bounds[b + 1]) on a thread of its own.
template <class Model>
std::vector<FitResult> fit_blocks(const Problem& p, const std::vector<index_t>& bounds,
                                  const FitControl& control, index_t items_at_once) {
  return tamsel_test::fit_blocks_with(p, bounds,
                                      [&](const Mat<double>& Y, const Mat<double>& Omega,
                                          const Mat<double>& theta, const ThreadCollective& comm) {
                                        return tamsel::fit_across<Model>(
                                            DenseCells::raw(Y, Omega), Pattern::of(p.Q), theta, p.A,
                                            1.0, 4.0, control, 1, comm,
                                            static_cast<double>(p.Y.n_rows), items_at_once);
                                      });
}

// How the rows are split and how many items search at once (0: the default).
struct Layout {
  std::vector<index_t> bounds;
  index_t items_at_once;
};

template <class Model>
void check_model(const std::string& model, index_t negative_at,
                 const std::vector<Layout>& layouts) {
  const Problem p = problem(model, 41, 7, negative_at);
  FitControl control;
  control.tol = 0.0;
  control.max_iterations = 12;
  const FitResult whole = tamsel::fit_model<Model>(DenseCells::raw(p.Y, p.Omega), Pattern::of(p.Q),
                                                   p.theta, p.A, 1.0, 4.0, control, 1);
  for (const Layout& layout : layouts) {
    const std::vector<index_t>& bounds = layout.bounds;
    SCOPED_TRACE(model + " in " + std::to_string(bounds.size() - 1) + " blocks, " +
                 std::to_string(layout.items_at_once) + " items at once");
    const std::vector<FitResult> parts =
        fit_blocks<Model>(p, bounds, control, layout.items_at_once);
    for (std::size_t b = 0; b < parts.size(); ++b) {
      const FitResult& f = parts[b];
      EXPECT_EQ(f.iterations, whole.iterations);
      EXPECT_TRUE(tamsel_test::Identical(f.A, parts[0].A));
      EXPECT_TRUE(MatNear(f.A, whole.A, 1e-10));
      EXPECT_TRUE(MatNear(f.theta, whole.theta.rows(bounds[b], bounds[b + 1] - 1), 1e-10));
      ASSERT_EQ(f.trace.size(), whole.trace.size());
      for (std::size_t t = 0; t < f.trace.size(); ++t) {
        EXPECT_NEAR(f.trace[t], whole.trace[t], 1e-10 * (1.0 + std::fabs(whole.trace[t])));
      }
      EXPECT_NEAR(f.start_obj, whole.start_obj, 1e-10 * (1.0 + std::fabs(whole.start_obj)));
    }
  }
}

// One block, two, and three with the last holding a single row; all items at once, one at a
// time, and groups that do not divide the 7 items.
const std::vector<Layout> kLayouts = {
    {{0, 41}, 0}, {{0, 20, 41}, 0}, {{0, 13, 40, 41}, 0}, {{0, 20, 41}, 1}, {{0, 13, 40, 41}, 3}};
// The row with the negative weight in the last block, which alone leaves its lines untrusted.
const std::vector<Layout> kUntrustedLayouts = {{{0, 20, 41}, 0}, {{0, 13, 40, 41}, 2}};

TEST(FitAcross, LinearModelOnMomentsEqualsTheStackedRows) {
  check_model<tamsel::LinearModel>("linear", 1000, kLayouts);
}
TEST(FitAcross, PoissonModelInLockStepEqualsTheStackedRows) {
  check_model<tamsel::PoissonModel>("poisson", 1000, kLayouts);
}
TEST(FitAcross, LogisticModelInLockStepEqualsTheStackedRows) {
  check_model<tamsel::LogisticModel>("logistic", 1000, kLayouts);
}
TEST(FitAcross, OneProcessWithAnUntrustedLineSendsEveryProcessCellByCell) {
  check_model<tamsel::PoissonModel>("poisson", 40, kUntrustedLayouts);
  check_model<tamsel::LogisticModel>("logistic", 40, kUntrustedLayouts);
}

}  // namespace
