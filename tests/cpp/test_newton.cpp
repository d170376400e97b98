// The exact row solves: the trust-region subproblem against its optimality conditions and a
// search over the circle, each model's row solve against a plain projected-gradient descent
// written here, the optimality residual at and away from an optimum, and the whole fit's
// residual from one pass over the cells against the rows' residuals formed plainly, and the
// extrapolation of the fit's iterations on a parabola whose best steps are worked out here.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/negbin/negbin_model.h"
#include "models/ordinal/ordinal_model.h"
#include "newton/newton_rows.h"
#include "newton/optimality.h"
#include "models/poisson/poisson_model.h"
#include "linalg/trust_region.h"

namespace {

using tamsel::index_t;

// ---- the trust-region subproblem -----------------------------------------------------------

struct TrustCase {
  std::string name;
  index_t k;
  std::vector<double> H, b;  // H column-major
  double r;
  bool on_boundary, hard_case;
};

double model_value(const TrustCase& c, const std::vector<double>& x) {
  double v = 0.0;
  for (index_t i = 0; i < c.k; ++i) {
    double hx = 0.0;
    for (index_t j = 0; j < c.k; ++j) hx += c.H[i + j * c.k] * x[j];
    v += 0.5 * x[i] * hx - c.b[i] * x[i];
  }
  return v;
}

// The smallest value over the disk of a 2 x 2 problem: its boundary on a fine grid refined by
// golden sections, and the interior stationary point when H is positive definite.
double brute_force_2d(const TrustCase& c) {
  auto on_circle = [&](double phi) {
    return model_value(c, {c.r * std::cos(phi), c.r * std::sin(phi)});
  };
  const int n = 20000;
  double best = INFINITY, best_phi = 0.0;
  for (int s = 0; s < n; ++s) {
    const double phi = 2.0 * M_PI * s / n;
    const double v = on_circle(phi);
    if (v < best) {
      best = v;
      best_phi = phi;
    }
  }
  double lo = best_phi - 2.0 * M_PI / n, hi = best_phi + 2.0 * M_PI / n;
  for (int it = 0; it < 200; ++it) {
    const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
    if (on_circle(m1) < on_circle(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  best = std::min(best, on_circle(0.5 * (lo + hi)));
  const double a = c.H[0], d = c.H[3], o = c.H[1], det = a * d - o * o;
  if (a > 0.0 && det > 0.0) {
    const std::vector<double> x = {(d * c.b[0] - o * c.b[1]) / det,
                                   (a * c.b[1] - o * c.b[0]) / det};
    if (std::hypot(x[0], x[1]) <= c.r) best = std::min(best, model_value(c, x));
  }
  return best;
}

std::vector<TrustCase> trust_cases() {
  return {
      {"InteriorPositiveDefinite", 2, {2.0, 0.5, 0.5, 1.0}, {0.3, -0.2}, 5.0, false, false},
      {"BoundaryPositiveDefinite", 2, {2.0, 0.5, 0.5, 1.0}, {4.0, -3.0}, 1.0, true, false},
      {"Indefinite", 2, {1.0, 0.0, 0.0, -2.0}, {1.0, 0.5}, 1.5, true, false},
      {"NegativeDefinite", 2, {-1.0, 0.3, 0.3, -0.5}, {0.1, 0.2}, 0.7, true, false},
      {"HardCase", 2, {-1.0, 0.0, 0.0, 2.0}, {0.0, 1.0}, 2.0, true, true},
      {"HardCaseRotated", 2, {0.5, 1.5, 1.5, 0.5}, {1.0, 1.0}, 3.0, true, true},
      {"SingularGradientInRange", 2, {1.0, 1.0, 1.0, 1.0}, {0.5, 0.5}, 2.0, false, true},
      {"SingularGradientOutOfRange", 2, {1.0, 0.0, 0.0, 0.0}, {0.5, 0.5}, 2.0, true, false},
      {"ZeroGradientIndefinite", 2, {1.0, 0.0, 0.0, -3.0}, {0.0, 0.0}, 1.0, true, true},
      {"NearlySingularPositiveDefinite",
       2,
       {1.0, 1.0, 1.0, 1.0 + 1e-13},
       {0.5, 0.5},
       2.0,
       false,
       false},
      {"NewtonPointJustOutside",
       2,
       {2.0, 0.0, 0.0, 1.0},
       {2.0, 1.0 + 1e-9},
       1.4142135623730951,
       true,
       false},
      {"FourByFourInterior",
       4,
       {5.0, 1.0, 0.5, 0.0, 1.0, 4.0, 1.0, 0.5, 0.5, 1.0, 3.0, 1.0, 0.0, 0.5, 1.0, 2.0},
       {1.0, -1.0, 0.5, 2.0},
       10.0,
       false,
       false},
      {"ThreeByThree",
       3,
       {4.0, 1.0, 0.0, 1.0, -2.0, 0.5, 0.0, 0.5, 1.0},
       {1.0, 2.0, -1.0},
       1.2,
       true,
       false},
  };
}

class TrustRegion : public ::testing::TestWithParam<TrustCase> {};

// (H + lambda I) x = b, lambda >= 0, lambda (r - ||x||) = 0 and H + lambda I positive
// semidefinite characterise the global minimiser (More and Sorensen). The solve that tries
// the Cholesky factor's Newton point first must meet them as well, in every case.
TEST_P(TrustRegion, MeetsTheOptimalityConditions) {
  const TrustCase& c = GetParam();
  for (bool newton_first : {false, true}) {
    SCOPED_TRACE(newton_first ? "Newton point first" : "eigendecomposition");
    std::vector<double> x(c.k);
    tamsel::TrustRegionWork work;
    const auto res =
        tamsel::trust_region_solve(c.H.data(), c.b.data(), c.k, c.r, x.data(), work, newton_first);
    double nx = 0.0;
    for (double v : x) nx += v * v;
    nx = std::sqrt(nx);
    EXPECT_LE(nx, c.r * (1.0 + 1e-14));
    EXPECT_GE(res.lambda, 0.0);
    EXPECT_EQ(res.on_boundary, c.on_boundary);
    EXPECT_EQ(res.hard_case, c.hard_case);
    if (c.on_boundary) {
      EXPECT_NEAR(nx, c.r, 1e-12 * c.r);
    }
    for (index_t i = 0; i < c.k; ++i) {
      double lhs = res.lambda * x[i];
      for (index_t j = 0; j < c.k; ++j) lhs += c.H[i + j * c.k] * x[j];
      EXPECT_NEAR(lhs, c.b[i], 1e-10) << "row " << i;
    }
    std::vector<double> values(c.k), vectors(c.k * c.k);
    tamsel::symmetric_eigen(c.H.data(), c.k, values.data(), vectors.data());
    EXPECT_GE(*std::min_element(values.begin(), values.end()) + res.lambda, -1e-12);
    if (c.k == 2) {
      EXPECT_LE(model_value(c, x), brute_force_2d(c) + 1e-12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustRegion, ::testing::ValuesIn(trust_cases()),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                           return info.param.name;
                         });

TEST(SymmetricEigen, ReconstructsTheMatrix) {
  const index_t k = 4;
  const std::vector<double> H = {4, 1, -2, 0.5, 1, 3, 0, 1, -2, 0, 5, -1, 0.5, 1, -1, 2};
  std::vector<double> values(k), V(k * k);
  tamsel::symmetric_eigen(H.data(), k, values.data(), V.data());
  for (index_t r = 0; r < k; ++r) {
    for (index_t c = 0; c < k; ++c) {
      double s = 0.0, orth = 0.0;
      for (index_t e = 0; e < k; ++e) {
        s += V[r + e * k] * values[e] * V[c + e * k];
        orth += V[e + r * k] * V[e + c * k];
      }
      EXPECT_NEAR(s, H[r + c * k], 1e-13);
      EXPECT_NEAR(orth, r == c ? 1.0 : 0.0, 1e-14);
    }
  }
}

// ---- one row's exact solve -----------------------------------------------------------------

// One row: n cells whose predictions are M x (M n x K), data y, weights w; for the negative
// binomial model the size of each cell's item, phi; for the ordinal model the cut points
// below and above each cell's category, lo and hi (infinite where there is none).
struct RowFixture {
  index_t n, K;
  std::vector<double> M, y, w, phi, lo, hi;
};

// The ordinal cut points of a fixture's cells, four categories per item: a person's cells lie
// in items of different cut points (cell i in item i), an item's share one set.
arma::Mat<double> fixture_cuts(bool person, index_t n) {
  const index_t J = person ? n : 1;
  arma::Mat<double> tau(J, 3);
  for (index_t j = 0; j < J; ++j) {
    tau(j, 0) = -1.2 + 0.1 * static_cast<double>(j % 3);
    tau(j, 1) = 0.1 * static_cast<double>(j % 2) - 0.05;
    tau(j, 2) = 1.1 + 0.1 * static_cast<double>(j % 4);
  }
  return tau;
}

// The negative binomial sizes of a fixture's cells: a person's cells lie in items of
// different sizes (cell i in item i), an item's share one.
std::vector<double> fixture_sizes(bool person, index_t n) {
  std::vector<double> phi(n, 1.5);
  if (person) {
    for (index_t i = 0; i < n; ++i) phi[i] = 0.5 + static_cast<double>(i % 5);
  }
  return phi;
}

// The fixture as the row solve reads it.
tamsel::RowCells cells_of(const RowFixture& f) {
  tamsel::RowCells cells;
  cells.M = f.M.data();
  cells.y = f.y.data();
  cells.w = f.w.data();
  cells.n = f.n;
  cells.divisor = static_cast<double>(f.n);
  return cells;
}

RowFixture make_row(const std::string& model, index_t n, index_t K, unsigned seed,
                    bool person = true) {
  RowFixture f{n,
               K,
               std::vector<double>(n * K),
               std::vector<double>(n),
               std::vector<double>(n),
               fixture_sizes(person, n),
               std::vector<double>(n),
               std::vector<double>(n)};
  const arma::Mat<double> tau = fixture_cuts(person, n);
  unsigned s = seed;
  auto uniform = [&]() {
    s = s * 1103515245u + 12345u;
    return ((s >> 8) & 0xFFFF) / 65536.0;
  };
  for (index_t i = 0; i < n; ++i) {
    f.M[i] = 1.0;
    for (index_t k = 1; k < K; ++k) f.M[i + k * n] = 2.0 * uniform() - 1.0;
    f.w[i] = uniform() < 0.15 ? 0.0 : 1.0;
    const double u = uniform();
    f.y[i] = model == "linear"                         ? 4.0 * u - 1.0
             : model == "poisson" || model == "negbin" ? std::floor(5.0 * u)
             : model == "ordinal"                      ? 1.0 + std::floor(4.0 * u)
                                                       : (u < 0.6 ? 1.0 : 0.0);
    const index_t j = person ? i : 0;
    const int c = static_cast<int>(f.y[i]);
    f.lo[i] = c >= 2 && c <= 4 ? tau(j, c - 2) : -INFINITY;
    f.hi[i] = c >= 1 && c <= 3 ? tau(j, c - 1) : INFINITY;
  }
  return f;
}

// The row's objective and gradient in plain form, for the reference descent; phi is the
// negative binomial size of the cell's item.
double plain_cell(const std::string& model, double y, double w, double s, double phi = 1.0,
                  double lo = 0.0, double hi = 0.0) {
  if (model == "ordinal") {
    return -w * std::log(1.0 / (1.0 + std::exp(lo - s)) - 1.0 / (1.0 + std::exp(hi - s)));
  }
  if (model == "linear") return w * (y - s) * (y - s);
  if (model == "poisson") return w * (std::exp(s) - y * s);
  if (model == "negbin") {
    return w * ((y + phi) * std::log1p(std::exp(s) / phi) - y * s -
                (std::lgamma(y + phi) - std::lgamma(phi) - y * std::log(phi)));
  }
  return w * (std::log1p(std::exp(s)) - y * s);
}
double plain_slope(const std::string& model, double y, double w, double s, double phi = 1.0,
                   double lo = 0.0, double hi = 0.0) {
  if (model == "ordinal") {
    return w * (1.0 / (1.0 + std::exp(lo - s)) + 1.0 / (1.0 + std::exp(hi - s)) - 1.0);
  }
  if (model == "linear") return -2.0 * w * (y - s);
  if (model == "poisson") return w * (std::exp(s) - y);
  if (model == "negbin") return w * ((y + phi) * std::exp(s) / (phi + std::exp(s)) - y);
  return w * (1.0 / (1.0 + std::exp(-s)) - y);
}

// Projected gradient descent on the free elements, in the ball that the fixed ones leave,
// with a step below 1 / (the Lipschitz constant) and many iterations.
std::vector<double> reference_solve(const std::string& model, const RowFixture& f,
                                    std::vector<double> x, const std::vector<bool>& free,
                                    double C) {
  double fixed = 0.0;
  for (index_t k = 0; k < f.K; ++k) fixed += free[k] ? 0.0 : x[k] * x[k];
  const double r = std::sqrt(C * C - fixed);
  std::vector<double> g(f.K);
  for (int it = 0; it < 200000; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    for (index_t i = 0; i < f.n; ++i) {
      double s = 0.0;
      for (index_t k = 0; k < f.K; ++k) s += f.M[i + k * f.n] * x[k];
      const double d = plain_slope(model, f.y[i], f.w[i], s, f.phi[i], f.lo[i], f.hi[i]) / f.n;
      for (index_t k = 0; k < f.K; ++k) g[k] += d * f.M[i + k * f.n];
    }
    double nx = 0.0;
    for (index_t k = 0; k < f.K; ++k) {
      if (free[k]) {
        x[k] -= 0.05 * g[k];
        nx += x[k] * x[k];
      }
    }
    nx = std::sqrt(nx);
    if (nx > r) {
      for (index_t k = 0; k < f.K; ++k) x[k] *= free[k] ? r / nx : 1.0;
    }
  }
  return x;
}

double plain_objective(const std::string& model, const RowFixture& f, const double* x) {
  double sum = 0.0;
  for (index_t i = 0; i < f.n; ++i) {
    double s = 0.0;
    for (index_t k = 0; k < f.K; ++k) s += f.M[i + k * f.n] * x[k];
    sum += plain_cell(model, f.y[i], f.w[i], s, f.phi[i], f.lo[i], f.hi[i]);
  }
  return sum / f.n;
}

template <class Model, class Loss>
struct Solved {
  std::vector<double> x;
  double objective;
  tamsel::RowResidual residual;
};

template <class Model, class Loss>
Solved<Model, Loss> newton_solve(const Loss& loss, const RowFixture& f, std::vector<double> start,
                                 bool person, const std::vector<double>& q, double C) {
  const tamsel::RowCells cells = cells_of(f);
  const std::vector<double> no_quadratic;
  tamsel::NewtonRow<Model, Loss> row(loss, no_quadratic, 1.0, f.K, C);
  row.reset(cells, start.data(), 1, person, q.empty() ? nullptr : q.data(), 1);
  Solved<Model, Loss> out;
  out.objective = row.solve();
  out.x.assign(row.solution(), row.solution() + f.K);
  out.residual = row.residual();
  return out;
}

// The same model with the cells' means computed apart for the objective and the derivatives.
template <class Model>
struct MeansApart : Model {
  template <class Loss>
  static constexpr bool shares_cell_mean() {
    return false;
  }
};

struct RowSolveCase {
  std::string name, model;
  bool person;
  double C;
  bool on_bound;
};

class RowSolve : public ::testing::TestWithParam<RowSolveCase> {};

template <class Model, class Loss>
void check_row_solve(const RowSolveCase& c, const Loss& loss) {
  const index_t K = 4;
  const RowFixture f = make_row(c.model, 60, K, 17, c.person);
  // A person's first element is its intercept 1; an item's third is fixed by its pattern.
  std::vector<double> start = {c.person ? 1.0 : 0.2, 0.1, c.person ? -0.2 : 0.3, 0.05};
  std::vector<double> q = c.person ? std::vector<double>() : std::vector<double>{1, 1, 0, 1};
  std::vector<bool> free = {!c.person, true, !c.person ? false : true, true};
  const auto got = newton_solve<Model>(loss, f, start, c.person, q, c.C);
  const auto want = reference_solve(c.model, f, start, free, c.C);
  for (index_t k = 0; k < K; ++k) EXPECT_NEAR(got.x[k], want[k], 1e-6) << "element " << k;
  EXPECT_EQ(got.x[0], c.person ? 1.0 : got.x[0]);
  if (!c.person) {
    EXPECT_EQ(got.x[2], start[2]);
  }
  const double f_want = plain_objective(c.model, f, want.data());
  EXPECT_LE(got.objective, f_want + 1e-12);
  EXPECT_NEAR(got.objective, plain_objective(c.model, f, got.x.data()), 1e-13);
  EXPECT_EQ(got.residual.on_bound, c.on_bound);
  // A solve stops where the model promises less than the rounding of the row's terms; the
  // negative binomial terms carry D(y, phi), which raises that rounding.
  const double residual_within = c.model == "negbin" ? 1e-8 : 1e-9;
  EXPECT_LT(got.residual.relative, residual_within);
  // Means kept from the objective for the derivatives change no bit of the solve.
  const auto apart = newton_solve<MeansApart<Model>>(loss, f, start, c.person, q, c.C);
  EXPECT_EQ(apart.x, got.x);
  EXPECT_EQ(apart.objective, got.objective);
  {
    // A last step left unevaluated once it cannot show in the objective ends at the same
    // optimum, as close to it, and returns the objective of the point before it.
    const tamsel::RowCells cells = cells_of(f);
    const std::vector<double> no_quadratic;
    tamsel::RowStop stop;
    stop.unevaluated_last = true;
    tamsel::NewtonRow<Model, Loss> row(loss, no_quadratic, 1.0, K, c.C);
    row.reset(cells, start.data(), 1, c.person, q.empty() ? nullptr : q.data(), 1);
    const double objective = row.solve(stop);
    const std::vector<double> x(row.solution(), row.solution() + K);
    for (index_t k = 0; k < K; ++k) EXPECT_NEAR(x[k], got.x[k], 1e-10) << "element " << k;
    EXPECT_NEAR(objective, got.objective, 1e-13);
    EXPECT_EQ(row.residual().on_bound, c.on_bound);
    EXPECT_LT(row.residual().relative, residual_within);
  }
  {
    // A rough solve (one step, or steps until one promises little) lowers the objective no
    // further than the exact one, never raises it, and the exact solve from its end finds
    // the same optimum.
    const tamsel::RowCells cells = cells_of(f);
    const std::vector<double> no_quadratic;
    const double f_start = plain_objective(c.model, f, start.data());
    for (const tamsel::RowStop stop : {tamsel::RowStop{0.0, 1}, tamsel::RowStop{1e-3, 100}}) {
      tamsel::NewtonRow<Model, Loss> row(loss, no_quadratic, 1.0, K, c.C);
      row.reset(cells, start.data(), 1, c.person, q.empty() ? nullptr : q.data(), 1);
      const double rough = row.solve(stop);
      EXPECT_LE(rough, f_start);
      EXPECT_GE(rough, got.objective - 1e-15);
      EXPECT_FALSE(stop.exact());
      const std::vector<double> from(row.solution(), row.solution() + K);
      const auto again = newton_solve<Model>(loss, f, from, c.person, q, c.C);
      for (index_t k = 0; k < K; ++k) EXPECT_NEAR(again.x[k], got.x[k], 1e-9) << "element " << k;
    }
  }
  // Away from the optimum the residual is clearly positive.
  std::vector<double> moved = got.x;
  moved[1] -= 0.05;
  const tamsel::RowCells cells = cells_of(f);
  const std::vector<double> no_quadratic;
  tamsel::NewtonRow<Model, Loss> row(loss, no_quadratic, 1.0, K, c.C);
  row.reset(cells, moved.data(), 1, c.person, q.empty() ? nullptr : q.data(), 1);
  EXPECT_GT(row.residual().relative, 1e-4);
}

// The curvature of one cell of a loss whose cells read their item's parameter, the loss
// bound to that one cell.
template <class Loss>
double bound_curvature(Loss loss, double y, double w, double s) {
  tamsel::RowCells cells;
  cells.y = &y;
  cells.w = &w;
  cells.n = 1;
  loss.bind_row(cells);
  double slope = 0.0, c = 0.0;
  loss.derivatives(&y, &w, &s, 1, &slope, &c);
  return c;
}

// A solve ends early on a bound that holds when a cell's curvature c(s) changes by at most
// the factor exp(|h|) as its prediction s moves by h (|c'(s)| <= c(s)): every model's cells
// must keep it, over data, weights and predictions far apart.
TEST(CellCurvature, ChangesAtMostByTheExponentialOfThePredictionsChange) {
  using Derivatives = std::function<void(double y, double w, double s, double& c)>;
  struct Case {
    std::string name;
    Derivatives of;
    std::vector<double> y;
  };
  const std::vector<Case> cases = {
      {"linear",
       [](double y, double w, double s, double& c) {
         double slope = 0.0;
         tamsel::LinearModel::cell_derivatives(y, w, s, 0.7, slope, c);
       },
       {-3.0, 0.0, 2.5}},
      {"linear, stored cell among zeros",
       [](double y, double w, double s, double& c) {
         double slope = 0.0;
         tamsel::LinearModel::zero_cell_derivatives(y, w, s, 0.7, slope, c);
       },
       {-3.0, 0.0, 2.5}},
      {"poisson",
       [](double y, double w, double s, double& c) {
         double slope = 0.0;
         tamsel::PoissonModel::cell_derivatives(y, w, s, 1.0, slope, c);
       },
       {0.0, 1.0, 7.0, 40.0}},
      {"logistic",
       [](double y, double w, double s, double& c) {
         double slope = 0.0;
         tamsel::LogisticModel::cell_derivatives(y, w, s, 1.0, slope, c);
       },
       {0.0, 1.0}},
      {"negbin, from its loss bound to an item of size 1.5",
       [](double y, double w, double s, double& c) {
         const tamsel::Dispersion sizes(std::vector<double>{1.5}, false);
         c = bound_curvature(tamsel::NegBinItemLoss(sizes), y, w, s);
       },
       {0.0, 1.0, 7.0, 40.0}},
      {"ordinal, from its loss bound to an item of four categories",
       [](double y, double w, double s, double& c) {
         const tamsel::Thresholds cuts(fixture_cuts(false, 1), 50.0);
         c = bound_curvature(tamsel::OrdinalItemLoss(cuts), y, w, s);
       },
       {1.0, 2.0, 3.0, 4.0}},
  };
  for (const Case& m : cases) {
    for (double y : m.y) {
      for (double w : {0.5, 1.0, 3.0}) {
        for (double s = -12.0; s <= 12.0; s += 0.75) {
          for (double h : {-2.0, -0.3, -1e-3, 1e-3, 0.3, 2.0}) {
            double c0 = 0.0, c1 = 0.0;
            m.of(y, w, s, c0);
            m.of(y, w, s + h, c1);
            const double slack = 1e-13 * std::fabs(c0);
            EXPECT_LE(std::fabs(c1), std::fabs(c0) * std::exp(std::fabs(h)) + slack)
                << m.name << " y " << y << " w " << w << " s " << s << " h " << h;
            EXPECT_GE(std::fabs(c1), std::fabs(c0) * std::exp(-std::fabs(h)) - slack)
                << m.name << " y " << y << " w " << w << " s " << s << " h " << h;
          }
        }
      }
    }
  }
}

TEST(WeightedGram, EqualsOnePassPerPairBitForBit) {
  // Each sum adds its cells in the order of one pass per pair, so a row's Hessian has the
  // bits it had with a pass per element.
  for (index_t k = 1; k <= 8; ++k) {
    const index_t n = 37;
    std::vector<double> M(n * k), c(n);
    unsigned state = 11u + k;
    auto uniform = [&]() {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) / 16777216.0;
    };
    for (double& v : M) v = 4.0 * uniform() - 2.0;
    for (double& v : c) v = uniform() < 0.2 ? 0.0 : uniform();
    std::vector<const double*> cols(k);
    for (index_t a = 0; a < k; ++a) cols[a] = M.data() + a * n;
    std::vector<double> H(k * k);
    tamsel::weighted_gram(cols.data(), k, c.data(), n, H.data());
    for (index_t a = 0; a < k; ++a) {
      for (index_t b = 0; b < k; ++b) {
        double h = 0.0;
        for (index_t i = 0; i < n; ++i) h += c[i] * M[i + a * n] * M[i + b * n];
        EXPECT_EQ(H[a + b * k], a <= b ? h : H[b + a * k]) << k << ": " << a << ", " << b;
        if (a > b) {
          double t = 0.0;
          for (index_t i = 0; i < n; ++i) t += c[i] * M[i + b * n] * M[i + a * n];
          EXPECT_EQ(H[a + b * k], t);
        }
      }
    }
  }
}

TEST_P(RowSolve, MatchesPlainDescentAndIsOptimal) {
  const RowSolveCase& c = GetParam();
  if (c.model == "linear") {
    check_row_solve<tamsel::LinearModel>(c, tamsel::LinearPersonLoss(1.0));
  } else if (c.model == "poisson") {
    check_row_solve<tamsel::PoissonModel>(c, tamsel::PoissonLoss());
  } else if (c.model == "negbin") {
    // The fixture's sizes: a person's cell i in item i, an item's cells all in item 0.
    const tamsel::Dispersion sizes(fixture_sizes(c.person, c.person ? 60 : 1), false);
    if (c.person) {
      check_row_solve<tamsel::NegBinModel>(c, tamsel::NegBinPersonLoss(sizes));
    } else {
      check_row_solve<tamsel::NegBinModel>(c, tamsel::NegBinItemLoss(sizes));
    }
  } else if (c.model == "ordinal") {
    const tamsel::Thresholds cuts(fixture_cuts(c.person, c.person ? 60 : 1), 50.0);
    if (c.person) {
      check_row_solve<tamsel::OrdinalModel>(c, tamsel::OrdinalPersonLoss(cuts));
    } else {
      check_row_solve<tamsel::OrdinalModel>(c, tamsel::OrdinalItemLoss(cuts));
    }
  } else {
    check_row_solve<tamsel::LogisticModel>(c, tamsel::LogisticLoss());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, RowSolve,
    ::testing::Values(RowSolveCase{"LinearPersonInside", "linear", true, 10.0, false},
                      RowSolveCase{"LinearPersonOnBound", "linear", true, 1.01, true},
                      RowSolveCase{"LinearItemInside", "linear", false, 10.0, false},
                      RowSolveCase{"LinearItemOnBound", "linear", false, 0.6, true},
                      RowSolveCase{"PoissonPersonInside", "poisson", true, 10.0, false},
                      RowSolveCase{"PoissonPersonOnBound", "poisson", true, 1.01, true},
                      RowSolveCase{"PoissonItemInside", "poisson", false, 10.0, false},
                      RowSolveCase{"PoissonItemOnBound", "poisson", false, 0.5, true},
                      RowSolveCase{"LogisticPersonInside", "logistic", true, 10.0, false},
                      RowSolveCase{"LogisticPersonOnBound", "logistic", true, 1.01, true},
                      RowSolveCase{"LogisticItemInside", "logistic", false, 10.0, false},
                      RowSolveCase{"LogisticItemOnBound", "logistic", false, 0.4, true},
                      RowSolveCase{"NegBinPersonInside", "negbin", true, 10.0, false},
                      RowSolveCase{"NegBinPersonOnBound", "negbin", true, 1.01, true},
                      RowSolveCase{"NegBinItemInside", "negbin", false, 10.0, false},
                      RowSolveCase{"NegBinItemOnBound", "negbin", false, 0.5, true},
                      RowSolveCase{"OrdinalPersonInside", "ordinal", true, 10.0, false},
                      RowSolveCase{"OrdinalPersonOnBound", "ordinal", true, 1.01, true},
                      RowSolveCase{"OrdinalItemInside", "ordinal", false, 10.0, false},
                      RowSolveCase{"OrdinalItemOnBound", "ordinal", false, 0.4, true}),
    [](const ::testing::TestParamInfo<RowSolveCase>& info) { return info.param.name; });

// ---- the residual itself -------------------------------------------------------------------

struct ResidualCase {
  std::string name;
  std::vector<double> g, x;
  double r, f, relative;
  bool on_bound;
};

class Residual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(Residual, MatchesWorkedValue) {
  const ResidualCase& c = GetParam();
  const auto got = tamsel::row_residual(c.g.data(), c.x.data(), c.g.size(), c.r, c.f);
  EXPECT_EQ(got.on_bound, c.on_bound);
  EXPECT_NEAR(got.relative, c.relative, 1e-15);
}

// x = (0.6, 0.8) has norm 1; on a bound of radius 1 a gradient -2x is a KKT point, a
// tangential part (0.8, -0.6) t is not, nor is an outward gradient.
INSTANTIATE_TEST_SUITE_P(
    Cases, Residual,
    ::testing::Values(
        ResidualCase{"InsideZeroGradient", {0.0, 0.0}, {0.1, 0.2}, 1.0, 0.5, 0.0, false},
        ResidualCase{"InsideIsTheGradient", {0.3, -0.4}, {0.1, 0.2}, 1.0, 0.5, 0.5, false},
        ResidualCase{"InsideScaledByObjective", {0.3, -0.4}, {0.1, 0.2}, 1.0, -4.0, 0.125, false},
        ResidualCase{"BoundInwardNormal", {-1.2, -1.6}, {0.6, 0.8}, 1.0, 0.5, 0.0, true},
        ResidualCase{
            "BoundTangentialPart", {-1.2 + 0.08, -1.6 - 0.06}, {0.6, 0.8}, 1.0, 0.5, 0.1, true},
        ResidualCase{"BoundOutwardGradient", {0.6, 0.8}, {0.6, 0.8}, 1.0, 0.5, 1.0, true},
        ResidualCase{"LargeVectorScales", {0.0, 0.3}, {3.0, 0.0}, 5.0, 2.0, 0.45, false},
        // Gradients whose squares overflow (a count of 1e300): the cases above, scaled.
        ResidualCase{"HugeGradientInside", {3e300, -4e300}, {0.1, 0.2}, 1.0, 1e302, 0.05, false},
        ResidualCase{"HugeGradientTangentialPart",
                     {(-1.2 + 0.08) * 1e300, (-1.6 - 0.06) * 1e300},
                     {0.6, 0.8},
                     1.0,
                     5e299,
                     0.2,
                     true}),
    [](const ::testing::TestParamInfo<ResidualCase>& info) { return info.param.name; });

// ---- the whole fit's residual in one pass --------------------------------------------------

// The largest residual of every person and item of a dense data set, each row's gradient and
// objective summed plainly over its used cells (Y's NaN cells unused).
double plain_fit_residual(const std::string& model, const arma::Mat<double>& Y,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          const arma::Mat<double>& Q, double C) {
  const index_t N = Y.n_rows, J = Y.n_cols, K = theta.n_cols;
  double worst = 0.0;
  auto row = [&](bool person, index_t r) {
    const index_t n = person ? J : N;
    std::vector<double> g(K, 0.0), x, gF;
    double f = 0.0, held = 0.0;
    for (index_t c = 0; c < n; ++c) {
      const index_t i = person ? r : c, j = person ? c : r;
      if (std::isnan(Y(i, j))) continue;
      const double s = arma::dot(theta.row(i), A.row(j));
      f += plain_cell(model, Y(i, j), 1.0, s);
      const double slope = plain_slope(model, Y(i, j), 1.0, s);
      for (index_t k = 0; k < K; ++k) g[k] += slope * (person ? A(j, k) : theta(i, k));
    }
    for (index_t k = 0; k < K; ++k) {
      const double v = person ? theta(r, k) : A(r, k);
      if (person ? k == 0 : Q(r, k) == 0.0) {
        held += v * v;
      } else {
        x.push_back(v);
        gF.push_back(g[k] / n);
      }
    }
    const double radius = std::sqrt(std::max(C * C - held, 0.0));
    worst = std::max(worst,
                     tamsel::row_residual(gF.data(), x.data(), x.size(), radius, f / n).relative);
  };
  for (index_t i = 0; i < N; ++i) row(true, i);
  for (index_t j = 0; j < J; ++j) row(false, j);
  return worst;
}

template <class Model>
void check_fit_residual(const std::string& model) {
  const index_t N = 41, J = 9, K = 3;
  const double C = 3.0;
  arma::Mat<double> theta(N, K), A(J, K), Y(N, J), Q(J, K, arma::fill::ones);
  unsigned s = 7;
  auto uniform = [&]() {
    s = s * 1103515245u + 12345u;
    return ((s >> 8) & 0xFFFF) / 65536.0;
  };
  for (index_t i = 0; i < N; ++i) {
    theta(i, 0) = 1.0;
    for (index_t k = 1; k < K; ++k) theta(i, k) = 2.0 * uniform() - 1.0;
  }
  for (index_t j = 0; j < J; ++j) {
    for (index_t k = 0; k < K; ++k) A(j, k) = uniform() - 0.5;
  }
  // A person and an item on the bound, an item with a fixed loading, missing cells.
  const double room = std::sqrt(C * C - 1.0) / arma::norm(theta(5, arma::span(1, K - 1)));
  theta(5, 1) *= room;
  theta(5, 2) *= room;
  A.row(2) *= C / arma::norm(A.row(2));
  Q(4, 1) = 0.0;
  A(4, 1) = 0.25;
  for (index_t i = 0; i < N; ++i) {
    for (index_t j = 0; j < J; ++j) {
      const double u = uniform();
      Y(i, j) = model == "linear"    ? 4.0 * u - 1.0
                : model == "poisson" ? std::floor(5.0 * u)
                                     : (u < 0.6 ? 1.0 : 0.0);
      if (uniform() < 0.1) Y(i, j) = NAN;
    }
  }
  const tamsel::DenseMatrix y = tamsel::DenseMatrix::of(Y);
  const tamsel::DenseCells cells = tamsel::DenseCells::with_missing(y, nullptr, nullptr);
  const tamsel::Pattern pattern = tamsel::Pattern::of(Q);
  const double one = tamsel::dense_optimality<Model>(cells, pattern, theta, A, 1.0, C, 1);
  const double three = tamsel::dense_optimality<Model>(cells, pattern, theta, A, 1.0, C, 3);
  const double plain = plain_fit_residual(model, Y, theta, A, Q, C);
  EXPECT_GT(plain, 1e-3) << model;
  EXPECT_NEAR(one, plain, 1e-10 * plain) << model;
  EXPECT_EQ(one, three) << model;
}

TEST(FitResidual, OnePassMatchesThePlainRowResiduals) {
  check_fit_residual<tamsel::LinearModel>("linear");
  check_fit_residual<tamsel::PoissonModel>("poisson");
  check_fit_residual<tamsel::LogisticModel>("logistic");
}

}  // namespace
