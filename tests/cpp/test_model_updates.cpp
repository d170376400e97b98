// The block updates of every model: searches that can be followed by hand, the updates
// against the independent reference of test_reference.h, the threads, their invariants on
// each model of model_rows(), and a whole fit.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test_models.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using tamsel_test::case_name;
using tamsel_test::FitResult;
using tamsel_test::Identical;
using tamsel_test::indicator;
using tamsel_test::kInf;
using tamsel_test::linear_case;
using tamsel_test::linear_functions;
using tamsel_test::logistic_case;
using tamsel_test::logistic_functions;
using tamsel_test::Mat;
using tamsel_test::MatNear;
using tamsel_test::model_rows;
using tamsel_test::ModelFunctions;
using tamsel_test::ModelRow;
using tamsel_test::poisson_case;
using tamsel_test::poisson_functions;
using tamsel_test::row_name;
using tamsel_test::scalar;
using tamsel_test::UpdateCase;
using tamsel_test::Vec;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// ---- block updates: closed-form searches -----------------------------------------------------
//
// One person with a single item a = (0, b), or one item a = (v) seen by a single person
// theta = (b): the free element v is searched against one datum y (the item's step masked by
// the pattern), and each case's whole search can be followed by hand.

struct SearchCase {
  std::string name;
  ModelFunctions model;
  double b, v, y, pattern;
  double expected;  // v when the search ends
  double tol;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

// The linear model with b = 1 and v = 0.5: the residual r = y - v is multiplied by
// 1 - 2 t q / sigma_square at a step of length t; `factor` is the final residual over r.
SearchCase linear_search(const std::string& name, double sigma_square, double residual,
                         double pattern, double factor) {
  const double y = 0.5 + residual;
  return {"Linear" + name,
          linear_functions(sigma_square),
          1.0,
          0.5,
          y,
          pattern,
          y - residual * factor,
          1e-12 * std::max(1.0, std::fabs(residual))};
}

// The Poisson model: v moves to v - t q b (exp(b v) - y), `step` being the t at which the
// search stops.
SearchCase poisson_search(const std::string& name, double b, double v, double y, double pattern,
                          double step) {
  const double expected = v - step * pattern * b * (std::exp(b * v) - y);
  return {"Poisson" + name,
          poisson_functions(),
          b,
          v,
          y,
          pattern,
          expected,
          1e-12 * std::max(1.0, std::fabs(expected))};
}

// The logistic model: v moves to v - t q b (1 / (1 + exp(-b v)) - y). A datum of 1/2 puts the
// optimum at b v = 0, where the objective log(2 cosh(b v / 2)) is symmetric, so that a step
// overshoots exactly when it lands farther from 0.
SearchCase logistic_search(const std::string& name, double b, double v, double y, double pattern,
                           double step) {
  const double expected = v - step * pattern * b * (1.0 / (1.0 + std::exp(-b * v)) - y);
  return {"Logistic" + name,
          logistic_functions(),
          b,
          v,
          y,
          pattern,
          expected,
          1e-12 * std::max(1.0, std::fabs(expected))};
}

// Smallest step each search reaches: the first step halved until it is no longer above the
// floor (linear persons 10 and items 5 above 1e-7; Poisson rows 10 and logistic rows 16
// above 0.001).
const double kLinearPersonMinStep = 10.0 * std::ldexp(1.0, -27);
const double kLinearItemMinStep = 5.0 * std::ldexp(1.0, -26);
const double kPoissonMinStep = 10.0 * std::ldexp(1.0, -14);
const double kLogisticMinStep = 16.0 * std::ldexp(1.0, -14);

// Cases in which persons and items search alike (Poisson rows start at 10 either way).
std::vector<SearchCase> poisson_searches() {
  return {
      // exp(-10) < exp(0): the full step is kept.
      poisson_search("FullStepKept", 1, 0, 0, 1, 10),
      // Steps 10 .. 10 * 2^-8 overshoot the optimum log(200) so far that the objective rises;
      // 10 * 2^-9 lands at 3.89 and lowers it by about 730. A second step would gain still
      // more, but each row gets exactly one.
      poisson_search("HalvedThenSingleStep", 1, 0, 200, 1, 10 * std::ldexp(1.0, -9)),
      // A steep predictor overshoots at every step: the smallest one stands although worse.
      poisson_search("WorseCandidateAtSmallestStepKept", 100, 0.001, 1, 1, kPoissonMinStep),
  };
}

// Likewise for the logistic rows, which start at 16.
std::vector<SearchCase> logistic_searches() {
  return {
      // softplus(-8) < softplus(0): the full step is kept.
      logistic_search("FullStepKept", 1, 0, 0, 1, 16),
      // From b v = 3, t = 16 lands at -4.24, farther from the optimum 0; t = 8 at -0.62. A
      // second step would gain more, but each row gets exactly one.
      logistic_search("HalvedThenSingleStep", 1, 3, 0.5, 1, 8),
      // From b v = 0.1 every step lands beyond -0.1, the smallest at -0.144: it stands
      // although worse.
      logistic_search("WorseCandidateAtSmallestStepKept", 100, 0.001, 0.5, 1, kLogisticMinStep),
  };
}

class PersonSearch : public ::testing::TestWithParam<SearchCase> {};
class ItemSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PersonSearch, FollowsHandWorkedSteps) {
  const SearchCase& c = GetParam();
  const Mat out = c.model.update_theta(Mat{{1, c.v}}, scalar(c.y), scalar(1), Mat{{0, c.b}}, 1e6);
  EXPECT_TRUE(MatNear(out, Mat{{1, c.expected}}, c.tol));
}

std::vector<SearchCase> person_searches() {
  std::vector<SearchCase> cases{
      // t = 10 lowers the objective a little: one step, no halving.
      linear_search("FullStepKept", 100, 1, 1, 0.8),
      // t = 10 overshoots (factor -1.5), t = 5 does not (factor -0.25).
      linear_search("OneHalving", 8, 1, 1, -0.25),
      // Factor -1 at t = 10, all in exact binary arithmetic: the objective ties, and a tie is
      // accepted rather than halved.
      linear_search("TieAccepted", 10, 1.25, 1, -1),
      // 625 -> 39.06 gains more than 100, so a second step at t = 10 follows; 39.06 -> 2.44
      // gains less and ends the search.
      linear_search("FurtherStepWhileGainAbove100", 16, 100, 1, 0.0625),
      // Every step overshoots: the candidate at the smallest step stands although worse.
      linear_search("WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1,
                    1 - 2 * kLinearPersonMinStep / 1e-9)};
  for (const SearchCase& c : poisson_searches()) cases.push_back(c);
  for (const SearchCase& c : logistic_searches()) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PersonSearch, ::testing::ValuesIn(person_searches()),
                         case_name<SearchCase>);

TEST_P(ItemSearch, FollowsHandWorkedSteps) {
  const SearchCase& c = GetParam();
  const Mat out =
      c.model.update_A(scalar(c.v), scalar(c.pattern), scalar(c.y), scalar(1), scalar(c.b), 1e6);
  EXPECT_TRUE(MatNear(out, scalar(c.expected), c.tol));
}

std::vector<SearchCase> item_searches() {
  std::vector<SearchCase> cases{
      // Items start at t = 5: factor 1 - 10 / 100.
      linear_search("FullStepKept", 100, 1, 1, 0.9),
      // t = 5 overshoots (factor -1.5), t = 2.5 gives -0.25.
      linear_search("OneHalving", 4, 1, 1, -0.25), linear_search("TieAccepted", 5, 1.25, 1, -1),
      // Factor 0.375 per step at t = 5: 625 -> 87.9 (gain above 100) -> 12.4 (gain below).
      // A first step of 10 would instead give factor -0.25 twice.
      linear_search("FurtherStepWhileGainAbove100", 16, 100, 1, 0.375 * 0.375),
      linear_search("WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1,
                    1 - 2 * kLinearItemMinStep / 1e-9),
      // A negative pattern value turns the step uphill: every trial is worse.
      linear_search("NegativePatternClimbsAtSmallestStep", 1, 1, -1, 1 + 2 * kLinearItemMinStep)};
  for (const SearchCase& c : poisson_searches()) cases.push_back(c);
  // A negative pattern value turns the step uphill, so every trial is worse.
  cases.push_back(
      poisson_search("NegativePatternClimbsAtSmallestStep", 1, 0.3, 2, -0.5, kPoissonMinStep));
  // A zero pattern value holds the element whatever the data say.
  cases.push_back(poisson_search("ZeroPatternHolds", 1, 0.3, 50, 0, 10));
  for (const SearchCase& c : logistic_searches()) cases.push_back(c);
  cases.push_back(
      logistic_search("NegativePatternClimbsAtSmallestStep", 1, 0.3, 1, -0.5, kLogisticMinStep));
  cases.push_back(logistic_search("ZeroPatternHolds", 1, 0.3, 0, 0, 16));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemSearch, ::testing::ValuesIn(item_searches()),
                         case_name<SearchCase>);

// ---- block updates: against the independent reference --------------------------------------

// Two items that see the person's two loadings separately, with weights 1 and 0.1: the first
// step halves to t = 5; had the second step restarted at t = 10, it would have been accepted
// there, so the result tells a carried step length from a reset one.
UpdateCase carried_step_case() {
  UpdateCase f;
  f.name = "LinearStepLengthCarriesOver";
  f.model = linear_functions(4);
  f.A = Mat{{0, 1, 0}, {0, 0, 1}};
  f.theta = Mat{{1, 0.25, -0.5}};
  f.Y = Mat{{0.25 + 100, -0.5 + 300}};
  f.Omega = Mat{{1, 0.1}};
  f.Q = Mat(2, 3, arma::fill::ones);
  f.C = 1e6;
  return f;
}

// Weights other than 0 and 1, some of them negative, as a double Omega may hold.
UpdateCase with_signed_weights(UpdateCase f) {
  f.name = f.model.name + "SignedWeights";
  f.Omega = f.Omega % wavy(f.Omega.n_rows, f.Omega.n_cols, 7.0, 1.5);
  return f;
}

class Updates : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(Updates, PersonUpdateMatchesReference) {
  const UpdateCase& f = GetParam();
  EXPECT_TRUE(MatNear(f.model.update_theta(f.theta, f.Y, f.Omega, f.A, f.C),
                      f.model.reference_theta(f.theta, f.Y, f.Omega, f.A, f.C), 1e-10));
}

TEST_P(Updates, ItemUpdateMatchesReference) {
  const UpdateCase& f = GetParam();
  EXPECT_TRUE(MatNear(f.model.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C),
                      f.model.reference_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C), 1e-10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Updates,
    ::testing::Values(linear_case("Unconstrained", 6, 5, 3, 0.0, 1.0, 100.0),
                      linear_case("RescalingActive", 6, 5, 3, 1.0, 1.0, 1.5),
                      linear_case("SmallVarianceFurtherSteps", 5, 7, 3, 2.0, 0.002, 100.0),
                      linear_case("SmallVarianceInsideBall", 5, 4, 2, 3.0, 0.01, 2.0),
                      carried_step_case(), poisson_case("Unconstrained", 6, 5, 3, 0.0, 0.5, 100.0),
                      poisson_case("RescalingActive", 6, 5, 3, 1.0, 0.8, 1.2),
                      poisson_case("SteepPredictors", 5, 7, 3, 2.0, 1.5, 100.0),
                      poisson_case("TwoColumns", 4, 3, 2, 3.0, 0.7, 2.0),
                      poisson_case("ManyCells", 40, 61, 4, 4.0, 1.2, 100.0),
                      with_signed_weights(poisson_case("", 30, 41, 3, 5.0, 1.0, 100.0)),
                      logistic_case("Unconstrained", 6, 5, 3, 0.0, 0.5, 100.0),
                      logistic_case("RescalingActive", 6, 5, 3, 1.0, 0.8, 1.2),
                      logistic_case("SteepPredictors", 5, 7, 3, 2.0, 3.0, 100.0),
                      // Persons of more than two blocks of the product form (see LogSum).
                      logistic_case("ManyCells", 300, 1201, 4, 4.0, 1.2, 100.0),
                      with_signed_weights(logistic_case("", 30, 41, 3, 5.0, 1.0, 100.0))),
    case_name<UpdateCase>);

// The threads share out rows, never a row's arithmetic.
TEST_P(Updates, ThreadsChangeNoBit) {
  const UpdateCase& f = GetParam();
  const ModelFunctions& m = f.model;
  EXPECT_TRUE(Identical(m.threaded_theta(f.theta, f.Y, f.Omega, f.A, f.C, 3),
                        m.threaded_theta(f.theta, f.Y, f.Omega, f.A, f.C, 1)));
  EXPECT_TRUE(Identical(m.threaded_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C, 3),
                        m.threaded_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C, 1)));
}

// ---- block updates: invariants -------------------------------------------------------------

class RowUpdates : public ::testing::TestWithParam<ModelRow> {};

TEST_P(RowUpdates, InterceptMovesOnlyByRescaling) {
  UpdateCase f = GetParam().intercept;
  const ModelFunctions& m = f.model;
  f.theta.col(0) = Vec{0.3, -2, 1, 5};
  const Mat free = m.update_theta(f.theta, f.Y, f.Omega, f.A, kInf);
  EXPECT_TRUE(Identical(free.col(0), f.theta.col(0)));
  EXPECT_FALSE(Identical(free.cols(1, 2), f.theta.cols(1, 2)));
  // A first element above C keeps every candidate outside the ball, so every row is rescaled.
  f.theta.col(0) = Vec{2, -3, 1.7, 2.5};
  const Mat held = m.update_theta(f.theta, f.Y, f.Omega, f.A, 1.5);
  EXPECT_TRUE(Identical(held.col(0), Vec(4, arma::fill::ones)));
}

TEST_P(RowUpdates, OnlyRowsOfYAreVisited) {
  const UpdateCase& f = GetParam().rows_of_Y;
  const ModelFunctions& m = f.model;
  const Mat Y = f.Y.rows(0, 2), Omega = f.Omega.rows(0, 2);
  const Mat out = m.update_theta(f.theta, Y, Omega, f.A, f.C);
  EXPECT_TRUE(Identical(out.rows(3, 4), f.theta.rows(3, 4)));
  EXPECT_TRUE(Identical(out.rows(0, 2), m.update_theta(f.theta.rows(0, 2), Y, Omega, f.A, f.C)));
  EXPECT_TRUE(Identical(m.update_theta(f.theta, Mat(0, 4), Mat(0, 4), f.A, f.C), f.theta));
  // Without persons even K = 0 is no error.
  EXPECT_TRUE(Identical(m.update_theta(Mat(2, 0), Mat(0, 4), Mat(0, 4), Mat(4, 0), 1), Mat(2, 0)));
}

TEST_P(RowUpdates, UnobservedPersonIsOnlyProjected) {
  // No marked cells: zero gradient and two zero objectives, so the first candidate, P(x),
  // is accepted.
  const ModelFunctions& m = GetParam().model;
  const Mat A = wavy(3, 3, 0.2);
  const Mat theta{{1, 0.2, -0.1}, {1, 3, 4}};
  const Mat out = m.update_theta(theta, m.data(2, 3, 0.1), Mat(2, 3, arma::fill::zeros), A, 3);
  const double f = std::sqrt(8.0 / 25.0);
  EXPECT_TRUE(MatNear(out, Mat{{1, 0.2, -0.1}, {1, 3 * f, 4 * f}}, 1e-15));
}

TEST_P(RowUpdates, PatternZeroElementsMoveOnlyByRescaling) {
  UpdateCase f = GetParam().pattern_zeros;
  const ModelFunctions& m = f.model;
  f.Q = Mat{{1, 0, 1}, {0, 1, 1}, {1, 1, 0}};
  f.A = Mat{{0.4, -0.7, 0.2}, {0.9, 0.1, -0.3}, {0, 0.5, 0}};
  const Mat free = m.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, kInf);
  for (arma::uword j = 0; j < 3; ++j) {
    for (arma::uword k = 0; k < 3; ++k) {
      if (f.Q(j, k) == 0) {
        EXPECT_EQ(free(j, k), f.A(j, k)) << "item " << j << ", element " << k;
      }
    }
  }
  EXPECT_FALSE(Identical(free, f.A));
  // A fixed zero stays zero however the projection scales the vector.
  const Mat held = m.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, 0.1);
  EXPECT_EQ(held(2, 2), 0.0);
  EXPECT_NEAR(arma::norm(held.row(2)), 0.1, 1e-15);
}

// Items whose gradient vanishes, whatever the data: a pattern of zeros, no marked cell.
TEST_P(RowUpdates, ItemsWithoutGradientAreOnlyProjected) {
  const ModelFunctions& m = GetParam().model;
  const Mat theta = with_intercept(wavy(4, 1, 0.1));
  const Mat all_zero = m.update_A(Mat{{3, 4}, {0.3, 0.4}}, Mat(2, 2, arma::fill::zeros),
                                  m.data(4, 2, 0.3), Mat(4, 2, arma::fill::ones), theta, 2.5);
  EXPECT_TRUE(MatNear(all_zero, Mat{{1.5, 2}, {0.3, 0.4}}, 1e-15));
  // Item 1 has no marked cell, item 2 a zero row of the pattern.
  Mat Omega(4, 3, arma::fill::ones);
  Omega.col(1).zeros();
  Mat Q(3, 2, arma::fill::ones);
  Q.row(2).zeros();
  const Mat out =
      m.update_A(Mat{{0.3, 0.4}, {3, 4}, {-3, 4}}, Q, m.data(4, 3, 0.3), Omega, theta, 2.5);
  EXPECT_TRUE(MatNear(out.rows(1, 2), Mat{{1.5, 2}, {-1.5, 2}}, 1e-15));
}

TEST_P(RowUpdates, EmptyItemShapes) {
  const ModelFunctions& m = GetParam().model;
  const Mat theta = with_intercept(wavy(4, 1, 0.1));
  const Mat Y = m.data(4, 3, 0.3), Omega(4, 3, arma::fill::ones);
  // No items: nothing is read, not even Q.
  EXPECT_TRUE(Identical(m.update_A(Mat(0, 2), Mat(), Y, Omega, theta, 1), Mat(0, 2)));
  // K = 0: empty item vectors, nothing to move and nothing to fail.
  const Mat no_cols(3, 0);
  EXPECT_TRUE(Identical(m.update_A(no_cols, no_cols, Y, Omega, Mat(4, 0), 1), no_cols));
}

TEST_P(RowUpdates, ExtraDataColumnsAreIgnored) {
  const UpdateCase& f = GetParam().extra_columns;
  const Mat A = f.A.rows(0, 3), Q = f.Q.rows(0, 3);
  EXPECT_TRUE(Identical(f.model.update_A(A, Q, f.Y, f.Omega, f.theta, f.C),
                        f.model.update_A(A, Q, f.Y.cols(0, 3), f.Omega.cols(0, 3), f.theta, f.C)));
}

// ---- the fit ---------------------------------------------------------------------------------

// Data of the model's kind from a rough start: the fit ends below where it started and below
// its first iteration, stops on its own, and returns the full objective at its estimates.
TEST_P(RowUpdates, FitDescendsAndConverges) {
  const ModelFunctions& m = GetParam().model;
  const arma::uword N = 60, J = 12;
  const Mat Y = m.data(N, J, 5.1), Omega = indicator(N, J, 3.3);
  const FitResult fit = m.fit(Y, Omega, with_intercept(wavy(N, 1, 2.2, 0.3)), wavy(J, 2, 0.7, 0.3),
                              Mat(J, 2, arma::fill::ones), 5.0, 1e-9, [] {});
  ASSERT_GE(fit.trace.size(), 2u);
  EXPECT_TRUE(fit.converged);
  EXPECT_LT(fit.trace.back(), fit.start_obj);
  EXPECT_EQ(fit.obj, m.objective(fit.theta * fit.A.t(), Y, Omega));
  EXPECT_LT(fit.obj, fit.trace.front());
}

INSTANTIATE_TEST_SUITE_P(Models, RowUpdates, ::testing::ValuesIn(model_rows()), row_name);

// A model that fits parameters besides theta and A states them in its traits, with a step
// after every item update. Here the parameter is the number of item updates so far, and the
// step also reports it and the new items; the estimates stay the Poisson model's.
struct SeenByStep {
  int updates = 0;
  Mat items;
};
SeenByStep seen_by_step;

struct CountingPoisson : PoissonModel {
  struct Nuisance {
    int updates = 0;
  };
  template <class Cells>
  static Nuisance start_nuisance(const Cells&, const Mat&, const Mat&, int,
                                 const tamsel::Collective&) {
    return Nuisance();
  }
  template <class Loss>
  static Loss make_loss(double, const Nuisance&) {
    return Loss();
  }
  static Nuisance nuisance_given(const arma::Mat<double>&, double) { return Nuisance(); }
  static arma::Mat<double> item_parameters(const Nuisance&) { return arma::Mat<double>(); }
  template <class Cells>
  static void after_items(Nuisance& n, const Cells&, const Mat&, const Mat& A, BlockObjective*,
                          const tamsel::Collective& = tamsel::single_process(), double = 0.0) {
    seen_by_step.updates = ++n.updates;
    seen_by_step.items = A;
  }
};

TEST(ModelTraits, StepAfterEveryItemUpdateKeepsItsState) {
  const UpdateCase f = poisson_case("", 7, 5, 2, 0.6, 0.5, 4.0);
  FitControl control;
  control.tol = 1e-7;
  seen_by_step = SeenByStep();
  const FitResult fit = fit_model<CountingPoisson>(DenseCells::raw(f.Y, f.Omega), Pattern::of(f.Q),
                                                   f.theta, f.A, kNoVariance, f.C, control, 1);
  const FitResult plain = f.model.controlled_fit(f.Y, f.Omega, f.theta, f.A, f.Q, f.C, control);
  ASSERT_GE(plain.iterations, 2u);
  EXPECT_EQ(seen_by_step.updates, static_cast<int>(plain.iterations));
  EXPECT_TRUE(Identical(seen_by_step.items, plain.A));
  EXPECT_TRUE(Identical(fit.A, plain.A));
  EXPECT_TRUE(Identical(fit.theta, plain.theta));
}

// ---- candidates that are not finite ----------------------------------------------------------

// A row whose candidates overflow above a step of 1e-6 and lower a finite start below it.
struct OverflowingRow {
  double start_value;
  double x = 0.0, last_t = 0.0;
  double start() { return start_value; }
  double try_step(double t) {
    last_t = t;
    return t > 1e-6 ? kInf : start_value - t;
  }
  double objective() const { return start_value; }
  double move_to_candidate() { return start_value; }
};

// From the first step 10, min_step 0.001 is passed after 14 halvings (10 / 2^14) and 1e-6
// after 24 (10 / 2^24): the fits' rule halves on to the finite candidate, the rule as the
// algorithm is written keeps the overflowing one, and from a start that is not finite the
// first candidate is no worse and kept, as before.
TEST(SearchRow, NeverKeepsAnInfiniteCandidateOverAFiniteStart) {
  const LineSearchRule rule = {10.0, 0.001, false, 0.0};
  OverflowingRow finite{1.0};
  EXPECT_EQ(search_row(finite, rule), 1.0 - 10.0 / 16777216.0);
  EXPECT_EQ(finite.last_t, 10.0 / 16777216.0);
  OverflowingRow plain{1.0};
  EXPECT_EQ(search_row(plain, as_written(rule)), kInf);
  EXPECT_EQ(plain.last_t, 10.0 / 16384.0);
  OverflowingRow infinite{kInf};
  EXPECT_EQ(search_row(infinite, rule), kInf);
  EXPECT_EQ(infinite.last_t, 10.0);
}

// A count of 2^53 with the other cells small, persons spread to scores of +-30: the item's
// gradient carries even the smallest step to the far side of the ball (C = 36), where the
// predictions of the persons opposite reach 1000 and exp() overflows.
// The fits' item update keeps every item finite and lowers the objective; the update of
// the registered routines keeps the infinite candidate, as the algorithm is written.
TEST(PoissonItemUpdate, HugeCountKeepsItemsFinite) {
  const index_t N = 6, J = 3;
  Mat Y(N, J, arma::fill::ones), Omega(N, J, arma::fill::ones), Q(J, 2, arma::fill::ones);
  Y(4, 1) = 9007199254740992.0;
  Mat theta(N, 2), A(J, 2);
  for (index_t i = 0; i < N; ++i) {
    theta(i, 0) = 1.0;
    theta(i, 1) = 30.0 - 12.0 * static_cast<double>(i);
  }
  for (index_t j = 0; j < J; ++j) {
    A(j, 0) = 0.3;
    A(j, 1) = 0.1 * static_cast<double>(j) - 0.1;
  }
  const double C = 36.0;
  const PoissonLoss loss;
  const Mat fits = update_items(A, Pattern::of(Q), DenseCells::raw(Y, Omega), theta, C, loss,
                                PoissonModel::item_rule(), 1, nullptr);
  EXPECT_TRUE(fits.is_finite());
  const double before = neg_loglik_poisson(theta * A.t(), Y, Omega);
  const double after = neg_loglik_poisson(theta * fits.t(), Y, Omega);
  EXPECT_TRUE(std::isfinite(after));
  EXPECT_LT(after, before);
  const Mat plain = Update_A_poisson_cpp(A, Q, Y, Omega, theta, C, 1);
  EXPECT_EQ(neg_loglik_poisson(theta * plain.t(), Y, Omega), kInf);
}

}  // namespace
