// The exact-solve fit across processes (newton_across.h), the processes played by threads
// that each hold a block of rows: one block gives the fit on one process bit for bit; more
// blocks take the same iterations to the same estimates, and every block the same items.
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "collective/newton_across.h"
#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/negbin/negbin_model.h"
#include "models/poisson/poisson_model.h"
#include "newton/newton_fit.h"
#include "test_processes.h"
#include "test_support.h"

namespace {

using arma::Mat;
using tamsel::DenseCells;
using tamsel::FitControl;
using tamsel::FitResult;
using tamsel::index_t;
using tamsel::Pattern;
using tamsel_test::Identical;
using tamsel_test::MatNear;
using tamsel_test::Meeting;
using tamsel_test::ThreadCollective;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

using Problem = tamsel_test::ModelProblem;

// Two factors and a pattern with one zero; a few cells unused. `C` is small enough that some
// rows sit on their bounds, so that the balancing and the gauge move have work to do.
Problem problem(const std::string& model, index_t N, index_t J) {
  return tamsel_test::model_problem(model, N, J);
}

constexpr double kC = 2.5;

template <class Model>
std::vector<FitResult> fit_blocks(const Problem& p, const std::vector<index_t>& bounds,
                                  const FitControl& control, const Pattern& Q) {
  return tamsel_test::fit_blocks_with(p, bounds,
                                      [&](const Mat<double>& Y, const Mat<double>& Omega,
                                          const Mat<double>& theta, const ThreadCollective& comm) {
                                        return tamsel::newton_fit_across<Model>(
                                            DenseCells::raw(Y, Omega), Q, theta, p.A, 1.0, kC,
                                            control, 2, comm, static_cast<double>(p.Y.n_rows));
                                      });
}

// The residual that the fit on one process stops on, as the package measures it.
template <class Model>
FitControl control_for(const DenseCells& cells, const Pattern& Q, double tol) {
  FitControl control;
  control.tol = tol;
  control.max_iterations = 200;
  control.criterion = tamsel::Criterion::kOptimality;
  control.optimality = [&cells, Q](const Mat<double>& theta, const Mat<double>& A,
                                   const Mat<double>& given) {
    return tamsel::fit_optimality<Model>(cells, Q, theta, A, 1.0, kC, 1, given);
  };
  return control;
}

template <class Model>
void check_model(const std::string& model, bool patterned) {
  const Problem p = problem(model, 43, 9);
  const Pattern Q = patterned ? Pattern::of(p.Q) : Pattern::none();
  const DenseCells whole_cells = DenseCells::raw(p.Y, p.Omega);
  const FitControl control = control_for<Model>(whole_cells, Q, 1e-6);
  const FitResult whole =
      tamsel::newton_fit<Model>(whole_cells, Q, p.theta, p.A, 1.0, kC, control, 1);
  ASSERT_TRUE(whole.converged) << model;
  const std::vector<std::vector<index_t>> layouts = {{0, 43}, {0, 21, 43}, {0, 14, 42, 43}};
  for (const std::vector<index_t>& bounds : layouts) {
    SCOPED_TRACE(model + (patterned ? " with a pattern" : "") + " in " +
                 std::to_string(bounds.size() - 1) + " blocks");
    const std::vector<FitResult> parts = fit_blocks<Model>(p, bounds, control, Q);
    for (std::size_t b = 0; b < parts.size(); ++b) {
      const FitResult& f = parts[b];
      const Mat<double> theta = whole.theta.rows(bounds[b], bounds[b + 1] - 1);
      EXPECT_TRUE(f.converged);
      EXPECT_TRUE(Identical(f.A, parts[0].A));
      EXPECT_EQ(f.obj, parts[0].obj);
      EXPECT_TRUE(Identical(f.item_parameters, parts[0].item_parameters));
      if (parts.size() == 1) {
        // One process: the same bits as the fit that knows no processes.
        EXPECT_EQ(f.iterations, whole.iterations);
        EXPECT_TRUE(Identical(f.A, whole.A));
        EXPECT_TRUE(Identical(f.theta, whole.theta));
        EXPECT_EQ(f.obj, whole.obj);
        EXPECT_EQ(f.optimality, whole.optimality);
        EXPECT_EQ(f.trace, whole.trace);
        EXPECT_TRUE(Identical(f.item_parameters, whole.item_parameters));
        continue;
      }
      // Decisions on sums that differ from the single sums by rounding: about as many
      // iterations (where a fit crawls, rounding alone moves the iteration at which the
      // residual crosses tol), the same optimum.
      const double iterations = static_cast<double>(whole.iterations);
      EXPECT_LE(std::fabs(static_cast<double>(f.iterations) - iterations),
                std::max(1.0, 0.25 * iterations))
          << f.iterations << " across, " << whole.iterations << " on one";
      EXPECT_NEAR(f.obj, whole.obj, 1e-10 * std::fabs(whole.obj));
      EXPECT_LE(f.optimality, 1e-6);
      ASSERT_EQ(f.item_parameters.n_rows, whole.item_parameters.n_rows);
      ASSERT_EQ(f.item_parameters.n_cols, whole.item_parameters.n_cols);
      for (arma::uword e = 0; e < f.item_parameters.n_elem; ++e) {
        EXPECT_NEAR(f.item_parameters[e], whole.item_parameters[e],
                    1e-4 * whole.item_parameters[e]);
      }
      // The fitted values, which a trade of scale or a rotation between the balls leaves
      // alone. Two fits that stop at a residual of 1e-6, an iteration apart, can be that far
      // apart along a flat direction of the objective.
      EXPECT_TRUE(MatNear(f.theta * f.A.t(), theta * whole.A.t(), 1e-4));
    }
  }
}

TEST(NewtonAcross, EveryModelTakesTheStepsOfOneProcess) {
  for (bool patterned : {false, true}) {
    check_model<tamsel::LinearModel>("linear", patterned);
    check_model<tamsel::PoissonModel>("poisson", patterned);
    check_model<tamsel::LogisticModel>("logistic", patterned);
    check_model<tamsel::NegBinModel>("negbin", patterned);
  }
}

}  // namespace
