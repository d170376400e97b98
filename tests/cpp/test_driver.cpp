// The alternating fits of both models: how many iterations they make, what they return and
// how failures leave them. Each fit is checked against the public block updates run by hand.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_models.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Mat;
using tamsel_test::dims;
using tamsel_test::ErrorKind;
using tamsel_test::FailsWith;
using tamsel_test::Identical;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::ModelFunctions;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// Thrown by a check callback that must not run, or that ends a fit on purpose.
struct CheckFired {};

const InterruptCheck kNoCheck = [] {};
const InterruptCheck kMustNotRun = [] { throw CheckFired(); };

// One model with its data and radius.
struct Model {
  ModelFunctions f;
  double C;
  Mat<double> Y, Omega, Q, theta, A;

  FitResult fit(const Mat<double>& y, const Mat<double>& omega, const Mat<double>& th,
                const Mat<double>& a, const Mat<double>& q, double tol,
                const InterruptCheck& check) const {
    return f.fit(y, omega, th, a, q, C, tol, check);
  }
  FitResult run(double tol, const InterruptCheck& check) const {
    return fit(Y, Omega, theta, A, Q, tol, check);
  }
  // The fit with every control of the driver, on the same data.
  FitResult controlled(const Mat<double>& th, const Mat<double>& a,
                       const FitControl& control) const {
    return f.controlled_fit(Y, Omega, th, a, Q, C, control);
  }
  double objective_at(const Mat<double>& th, const Mat<double>& a) const {
    return f.objective(th * a.t(), Y, Omega);
  }
  // One iteration by hand: persons against the previous items, then items against the new
  // persons.
  std::pair<Mat<double>, Mat<double>> iterate(const Mat<double>& th, const Mat<double>& a) const {
    Mat<double> th_new = f.update_theta(th, Y, Omega, a, C);
    Mat<double> a_new = f.update_A(a, Q, Y, Omega, th_new, C);
    return {th_new, a_new};
  }
};

void PrintTo(const Model& m, std::ostream* os) {
  *os << m.f.name;
}

// Seven persons and five items, a few cells unmarked, the first item without its factor.
Model model(const ModelFunctions& f, double C, const Mat<double>& Y) {
  Model m;
  m.f = f;
  m.C = C;
  m.Y = Y;
  m.Omega = tamsel_test::indicator(7, 5, 0.8, -0.7);
  m.Q = Mat<double>(5, 2, arma::fill::ones);
  m.Q(0, 1) = 0;
  m.theta = with_intercept(wavy(7, 1, 2.2, 0.5));
  m.A = wavy(5, 2, 4.1, 0.5);
  return m;
}

Model linear_model(double sigma_square, double C) {
  const Mat<double> truth = with_intercept(wavy(7, 1, 0.4, 1.2)) * wavy(5, 2, 1.9).t();
  return model(tamsel_test::linear_functions(sigma_square), C, truth + 0.3 * wavy(7, 5, 3.3));
}

Model poisson_model(double C) {
  return model(tamsel_test::poisson_functions(), C, tamsel_test::counts(7, 5, 0.6));
}

Model logistic_model(double C) {
  return model(tamsel_test::logistic_functions(), C, tamsel_test::binary(7, 5, 0.6));
}

class Driver : public ::testing::TestWithParam<Model> {};

// tol = +Inf, NaN, or exactly the first decrease: the first test fails, so the fit returns
// one person update followed by one item update, without consulting the check.
TEST_P(Driver, StopsAfterOneIterationWhenDecreaseIsNotAboveTol) {
  const Model& m = GetParam();
  const auto first = m.iterate(m.theta, m.A);
  const double decrease = m.objective_at(m.theta, m.A) - m.objective_at(first.first, first.second);
  ASSERT_GT(decrease, 0.0);
  for (double tol : {kInf, kNaN, decrease}) {
    SCOPED_TRACE(testing::Message() << "tol = " << tol);
    FitResult r;
    EXPECT_NO_THROW(r = m.run(tol, kMustNotRun));
    EXPECT_TRUE(Identical(r.theta, first.first));
    EXPECT_TRUE(Identical(r.A, first.second));
    EXPECT_EQ(r.obj, m.objective_at(r.theta, r.A));
  }
  // Just below the first decrease the fit goes on, and asks the check first.
  const double below = std::nextafter(decrease, -kInf);
  EXPECT_THROW(m.run(below, kMustNotRun), CheckFired);
}

// A full fit equals the alternation run by hand with the same stopping rule, and the check is
// consulted once before each further iteration.
TEST_P(Driver, MatchesAlternationByHand) {
  const Model& m = GetParam();
  const double tol = 1e-7;
  Mat<double> theta = m.theta, A = m.A;
  std::pair<Mat<double>, Mat<double>> next;
  int iterations = 0;
  std::vector<double> objectives;
  for (;;) {
    next = m.iterate(theta, A);
    ++iterations;
    objectives.push_back(m.objective_at(next.first, next.second));
    ASSERT_LT(iterations, 100000) << "no convergence by hand";
    if (!(m.objective_at(theta, A) - objectives.back() > tol)) break;
    theta = next.first;
    A = next.second;
  }
  ASSERT_GE(iterations, 3);
  int checks = 0;
  const FitResult r = m.run(tol, [&checks] { ++checks; });
  EXPECT_TRUE(Identical(r.theta, next.first));
  EXPECT_TRUE(Identical(r.A, next.second));
  EXPECT_EQ(r.obj, m.objective_at(next.first, next.second));
  EXPECT_EQ(checks, iterations - 1);
  // The record: iterations, convergence, the objective after each iteration (from the item
  // updates, so equal to rounding; the last one exact), the objective at the start.
  EXPECT_EQ(r.iterations, static_cast<std::size_t>(iterations));
  EXPECT_TRUE(r.converged);
  ASSERT_EQ(r.trace.size(), objectives.size());
  for (std::size_t i = 0; i < objectives.size(); ++i) {
    EXPECT_NEAR(r.trace[i], objectives[i], 1e-13 * std::fabs(objectives[i])) << "iteration " << i;
  }
  EXPECT_EQ(r.trace.back(), r.obj);
  EXPECT_NEAR(r.start_obj, m.objective_at(m.theta, m.A), 1e-13);
}

// Waiving the exact objective changes nothing but the objective returned: the one tracked
// by the last item update, equal to the full evaluation up to rounding.
TEST_P(Driver, WaivedExactObjectiveIsTheTrackedOne) {
  const Model& m = GetParam();
  FitControl control;
  control.tol = 1e-7;
  const FitResult exact = m.controlled(m.theta, m.A, control);
  control.exact_objective = false;
  const FitResult tracked = m.controlled(m.theta, m.A, control);
  EXPECT_TRUE(Identical(tracked.theta, exact.theta));
  EXPECT_TRUE(Identical(tracked.A, exact.A));
  EXPECT_EQ(tracked.iterations, exact.iterations);
  EXPECT_EQ(tracked.trace.back(), tracked.obj);
  EXPECT_NEAR(tracked.obj, exact.obj, 1e-13 * std::fabs(exact.obj));
}

// A cap on the iterations ends a fit that would go on, which then has not converged; the
// progress hook hears of every iteration, the last one marked, and can abandon the fit.
TEST_P(Driver, CapAndProgress) {
  const Model& m = GetParam();
  std::vector<std::pair<std::size_t, bool>> heard;
  FitControl control;
  control.tol = -kInf;
  control.max_iterations = 3;
  control.progress = [&heard](std::size_t it, double, double, double, bool last) {
    heard.emplace_back(it, last);
  };
  const FitResult r = m.controlled(m.theta, m.A, control);
  auto by_hand = m.iterate(m.theta, m.A);
  for (int i = 1; i < 3; ++i) by_hand = m.iterate(by_hand.first, by_hand.second);
  EXPECT_TRUE(Identical(r.theta, by_hand.first));
  EXPECT_TRUE(Identical(r.A, by_hand.second));
  EXPECT_EQ(r.iterations, 3u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(heard, (std::vector<std::pair<std::size_t, bool>>{{1, false}, {2, false}, {3, true}}));

  control.progress = [](std::size_t it, double, double, double, bool) {
    if (it == 2) throw CheckFired();
  };
  EXPECT_THROW(m.controlled(m.theta, m.A, control), CheckFired);
}

// With tol = -Inf only the check can end a converged fit; the exception it throws leaves the
// driver unchanged.
TEST_P(Driver, ExceptionFromCheckEndsFit) {
  const Model& m = GetParam();
  int checks = 0;
  EXPECT_THROW(m.run(-kInf,
                     [&checks] {
                       if (++checks == 5) throw CheckFired();
                     }),
               CheckFired);
  EXPECT_EQ(checks, 5);
}

// Items whose pattern points uphill raise every item's objective while the intercept-only
// persons stay put: the fit stops after that iteration and keeps the worse estimates.
TEST_P(Driver, IterationThatRaisesObjectiveEndsFitWithoutRestoring) {
  Model m = GetParam();
  m.theta = Mat<double>(m.Y.n_rows, 1, arma::fill::ones);
  m.A = wavy(m.Y.n_cols, 1, 0.9, 0.5);
  m.Q = Mat<double>(m.Y.n_cols, 1, arma::fill::value(-1.0));
  const auto first = m.iterate(m.theta, m.A);
  FitResult r;
  EXPECT_NO_THROW(r = m.run(0.0, kMustNotRun));
  EXPECT_TRUE(Identical(r.theta, m.theta));
  EXPECT_TRUE(Identical(r.A, first.second));
  EXPECT_GT(r.obj, m.objective_at(m.theta, m.A));
}

// A NaN objective is a result, not an error: the decrease is NaN, which ends even a fit with
// tol = -Inf.
TEST_P(Driver, NaNObjectiveEndsLoopAndIsReturned) {
  Model m = GetParam();
  m.Y(2, 3) = kNaN;
  m.Omega(2, 3) = 0;
  const auto first = m.iterate(m.theta, m.A);
  FitResult r;
  EXPECT_NO_THROW(r = m.run(-kInf, kMustNotRun));
  EXPECT_TRUE(Identical(r.theta, first.first));
  EXPECT_TRUE(Identical(r.A, first.second));
  EXPECT_TRUE(std::isnan(r.obj));
}

TEST_P(Driver, FirstPersonUpdateReportsBadShapes) {
  const Model& m = GetParam();
  const Mat<double> wide_theta = with_intercept(wavy(7, 2, 0.1));
  EXPECT_TRUE(FailsWith([&] { m.fit(m.Y, m.Omega, wide_theta, m.A, m.Q, 0.0, kMustNotRun); },
                        ErrorKind::kSize, dims("matrix multiplication", "5x2", "3x1")));
  EXPECT_TRUE(FailsWith(
      [&] {
        m.fit(m.Y, m.Omega, Mat<double>(7, 0), Mat<double>(5, 0), Mat<double>(5, 0), 0.0,
              kMustNotRun);
      },
      ErrorKind::kIndex, "Mat::operator(): index out of bounds"));
}

INSTANTIATE_TEST_SUITE_P(Models, Driver,
                         ::testing::Values(linear_model(1.0, 5.0), poisson_model(5.0),
                                           logistic_model(5.0)),
                         [](const ::testing::TestParamInfo<Model>& info) {
                           return info.param.f.name;
                         });

}  // namespace
