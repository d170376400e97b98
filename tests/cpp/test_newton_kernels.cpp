// The exact solves' vector kernels: each against its scalar form over the whole range of its
// argument, four lanes against two bit for bit, and the fits they make the same bits for any
// number of threads and lanes; the full objective by items the bits of an items' update.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/negbin/negbin_model.h"
#include "models/poisson/poisson_model.h"
#include "newton/newton_fit.h"
#include "simd/fast_log.h"
#include "test_support.h"

namespace {

using arma::Mat;
using tamsel::DenseCells;
using tamsel::FitControl;
using tamsel::FitResult;
using tamsel::index_t;
using tamsel::Pattern;
using tamsel_test::Identical;
using tamsel_test::wavy;
using tamsel_test::with_intercept;
namespace detail = tamsel::detail;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Arguments over the whole range: a dense sweep, the edges of the exponential's table range
// and beyond, and the special values.
std::vector<double> arguments() {
  std::vector<double> x;
  for (double v = -760.0; v <= 760.0; v += 0.0137) x.push_back(v);
  for (double v = -3.0; v <= 3.0; v += 1e-4) x.push_back(v);
  for (double v : {0.0, -0.0, 1e-300, -1e-300, 699.999, 700.0, 700.001, -700.0, -700.001, 709.7,
                   709.8, -745.0, -746.0, 1e300, -1e300, kInf, -kInf, kNaN}) {
    x.push_back(v);
  }
  // Four at a time, with no lone last argument.
  while (x.size() % 4 != 0) x.push_back(0.25);
  return x;
}

// A model's kernels over cells (y, w, s), in two lanes or four; out: term, kept, slope and
// curvature of each cell, four arrays of n.
template <class Model, class V>
TAMSEL_ALWAYS_INLINE void run_kernels(const double* y, const double* w, const double* s,
                                      std::size_t n, double* out) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  for (std::size_t i = 0; i + L <= n; i += L) {
    V yv, wv, sv, term, kept, slope, curvature;
    detail::load_lanes(y + i, yv);
    detail::load_lanes(w + i, wv);
    detail::load_lanes(s + i, sv);
    Model::cell_lanes(yv, wv, sv, term, kept);
    Model::derivative_lanes(yv, wv, sv, kept, slope, curvature);
    detail::store_lanes(out + i, term);
    detail::store_lanes(out + n + i, kept);
    detail::store_lanes(out + 2 * n + i, slope);
    detail::store_lanes(out + 3 * n + i, curvature);
  }
}
template <class Model>
TAMSEL_TARGET_WIDE void kernels_wide(const double* y, const double* w, const double* s,
                                     std::size_t n, double* out) {
  run_kernels<Model, detail::Double4>(y, w, s, n, out);
}
TAMSEL_TARGET_WIDE void whole_range_exp_wide(const double* x, std::size_t n, double* out) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    detail::Double4 v, e;
    detail::load_lanes(x + i, v);
    detail::exp_lanes_whole_range(v, e);
    detail::store_lanes(out + i, e);
  }
}
TAMSEL_TARGET_WIDE void log1p_unit_wide(const double* x, std::size_t n, double* out) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    detail::Double4 v, l;
    detail::load_lanes(x + i, v);
    detail::log1p_unit_lanes(v, l);
    detail::store_lanes(out + i, l);
  }
}

// exp(x) within 4 units in the last place inside [-700, 700], std::exp's value outside it
// (its infinities, zeros, subnormals and NaN), and the same bits in four lanes as in two.
TEST(RowKernels, WholeRangeExponentialAgainstTheLibrarys) {
  const std::vector<double> x = arguments();
  std::vector<double> two(x.size()), four(x.size());
  for (std::size_t i = 0; i < x.size(); i += 2) {
    const detail::Double2 v = {x[i], x[i + 1]};
    detail::Double2 e;
    detail::exp_lanes_whole_range(v, e);
    two[i] = e[0];
    two[i + 1] = e[1];
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double exact = std::exp(x[i]);
    if (std::fabs(x[i]) <= 700.0) {
      EXPECT_LE(std::fabs(two[i] - exact), 4.0 * DBL_EPSILON * exact) << x[i];
    } else {
      EXPECT_TRUE(same_bits(two[i], exact)) << x[i] << ": " << two[i] << " for " << exact;
    }
  }
  if (!detail::wide_lanes()) GTEST_SKIP() << "no AVX2 here";
  whole_range_exp_wide(x.data(), x.size(), four.data());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same_bits(four[i], two[i])) << x[i];
}

TEST(RowKernels, Log1pOnTheUnitIntervalInFourLanesGivesTheTwoLaneBits) {
  if (!detail::wide_lanes()) GTEST_SKIP() << "no AVX2 here";
  std::vector<double> x;
  for (int i = 0; i <= 40000; ++i) x.push_back(i / 40000.0);
  for (double v : {1e-300, 5e-324, 2.2e-16, 1.0 / 128.0, 0.9999999999999999, kNaN, 0.5, 0.25}) {
    x.push_back(v);
  }
  while (x.size() % 4 != 0) x.push_back(0.125);
  std::vector<double> four(x.size());
  log1p_unit_wide(x.data(), x.size(), four.data());
  for (std::size_t i = 0; i < x.size(); i += 2) {
    const detail::Double2 v = {x[i], x[i + 1]};
    const detail::Double2 two = detail::log1p_unit2(v);
    EXPECT_TRUE(same_bits(four[i], two[0])) << x[i];
    EXPECT_TRUE(same_bits(four[i + 1], two[1])) << x[i + 1];
  }
}

// Each model's kernels against the scalar forms of its cells: the Poisson term, slope and
// curvature against w (exp(s) - y s), w (exp(s) - y) and w exp(s) by the C library's exp
// (within the table exponential's 4 units, relative to the cell's scale); the logistic term
// is the loss's own cell bit for bit, its slope and curvature the traits' scalar ones to a
// few units. Every cell the same bits in four lanes as in two.
TEST(RowKernels, ModelKernelsAgainstTheirScalarForms) {
  struct Case {
    std::string model;
    std::vector<double> y, w;
  };
  const std::vector<Case> cases = {{"poisson", {0.0, 1.0, 7.0, 250.0}, {0.0, 1.0, 0.5, 3.0}},
                                   {"logistic", {0.0, 1.0}, {0.0, 1.0, 2.0}}};
  const std::vector<double> s_all = arguments();
  for (const Case& c : cases) {
    for (double y0 : c.y) {
      for (double w0 : c.w) {
        std::vector<double> s, y, w;
        for (double v : s_all) {
          // The Poisson cells are evaluated where their terms are finite.
          if (c.model == "poisson" && !(v < 709.0)) continue;
          s.push_back(v);
          y.push_back(y0);
          w.push_back(w0);
        }
        while (s.size() % 4 != 0) {
          s.push_back(0.5);
          y.push_back(y0);
          w.push_back(w0);
        }
        const std::size_t n = s.size();
        std::vector<double> two(4 * n), four(4 * n);
        const bool poisson = c.model == "poisson";
        if (poisson) {
          run_kernels<tamsel::PoissonModel, detail::Double2>(y.data(), w.data(), s.data(), n,
                                                             two.data());
        } else {
          run_kernels<tamsel::LogisticModel, detail::Double2>(y.data(), w.data(), s.data(), n,
                                                              two.data());
        }
        for (std::size_t i = 0; i < n; ++i) {
          SCOPED_TRACE(c.model + " y " + std::to_string(y0) + " w " + std::to_string(w0) + " s " +
                       std::to_string(s[i]));
          const double term = two[i], slope = two[2 * n + i], curvature = two[3 * n + i];
          if (std::isnan(s[i])) {
            EXPECT_TRUE(std::isnan(term));
            continue;
          }
          if (poisson) {
            const double mu = std::exp(s[i]);
            const double tol = 4.0 * DBL_EPSILON * w0 * mu;
            // A value the scalar form does not give finite (an infinite s, an overflowing
            // term) must come out as that form gives it.
            auto near = [](double got, double want, double within) {
              if (!std::isfinite(want)) return std::isnan(want) ? std::isnan(got) : got == want;
              return std::fabs(got - want) <= within;
            };
            EXPECT_TRUE(near(term, w0 * (mu - y0 * s[i]),
                             tol + 4.0 * DBL_EPSILON * w0 * y0 * std::fabs(s[i])))
                << term << " against " << w0 * (mu - y0 * s[i]);
            EXPECT_TRUE(near(slope, w0 * (mu - y0), tol + DBL_EPSILON * w0 * y0))
                << slope << " against " << w0 * (mu - y0);
            EXPECT_TRUE(near(curvature, w0 * mu, tol)) << curvature << " against " << w0 * mu;
          } else {
            if (!std::isfinite(s[i])) continue;
            EXPECT_TRUE(same_bits(term, tamsel::LogisticLoss().cell(y0, w0, s[i])))
                << term << " against " << tamsel::LogisticLoss().cell(y0, w0, s[i]);
            double r = 0.0, h = 0.0;
            tamsel::LogisticModel::cell_derivatives(y0, w0, s[i], 1.0, r, h);
            // Relative, but for curvatures in the subnormal range, which keep fewer digits.
            EXPECT_NEAR(slope, r, 8.0 * DBL_EPSILON * w0);
            EXPECT_NEAR(curvature, h,
                        8.0 * DBL_EPSILON * h + 64.0 * std::numeric_limits<double>::denorm_min());
          }
        }
        if (!detail::wide_lanes()) continue;
        if (poisson) {
          kernels_wide<tamsel::PoissonModel>(y.data(), w.data(), s.data(), n, four.data());
        } else {
          kernels_wide<tamsel::LogisticModel>(y.data(), w.data(), s.data(), n, four.data());
        }
        for (std::size_t i = 0; i < 4 * n; ++i) {
          EXPECT_TRUE(same_bits(four[i], two[i]))
              << c.model << " output " << i / n << " at " << s[i % n];
        }
      }
    }
  }
}

// The negative binomial loss's derivatives from the exponentials its direct sum kept: the
// bits it computes afresh, over predictions far apart, odd and even row lengths, in either
// width.
TEST(RowKernels, NegBinDerivativesFromKeptExponentialsAreTheFreshOnes) {
  const tamsel::Dispersion sizes(std::vector<double>{0.3, 2.0, 1e6}, false);
  for (int wide = 0; wide < 2; ++wide) {
    if (wide == 1 && !detail::wide_lanes()) continue;
    detail::wide_lanes_allowed() = wide == 1;
    for (index_t item = 0; item < 3; ++item) {
      for (index_t n : {1, 6, 7, 41}) {
        std::vector<double> y(n), w(n), s(n), e(n), r1(n), c1(n), r2(n), c2(n);
        for (index_t i = 0; i < n; ++i) {
          y[i] = static_cast<double>((i * 7) % 40);
          w[i] = i % 5 == 3 ? 0.0 : 1.0;
          s[i] = 30.0 * std::sin(1.7 * static_cast<double>(i) + static_cast<double>(item));
        }
        tamsel::NegBinItemLoss loss(sizes);
        tamsel::RowCells cells;
        cells.y = y.data();
        cells.w = w.data();
        cells.n = n;
        cells.row = item;
        loss.bind_row(cells);
        double scale1 = 0.0, scale2 = 0.0;
        const double kept_sum =
            loss.direct_sum_keeping(y.data(), w.data(), s.data(), n, scale1, nullptr, e.data());
        const double plain_sum = loss.direct_sum(y.data(), w.data(), s.data(), n, scale2, nullptr);
        EXPECT_TRUE(same_bits(kept_sum, plain_sum));
        EXPECT_TRUE(same_bits(scale1, scale2));
        loss.derivatives_kept(y.data(), w.data(), s.data(), e.data(), n, r1.data(), c1.data());
        loss.derivatives(y.data(), w.data(), s.data(), n, r2.data(), c2.data());
        for (index_t i = 0; i < n; ++i) {
          EXPECT_TRUE(same_bits(r1[i], r2[i])) << "item " << item << " cell " << i;
          EXPECT_TRUE(same_bits(c1[i], c2[i])) << "item " << item << " cell " << i;
        }
      }
    }
  }
  detail::wide_lanes_allowed() = true;
}

using Data = tamsel_test::ModelProblem;

// Two factors, a few cells unused, rows of odd length; a radius that puts some rows on their
// bounds, so that the moves run.
Data data_for(const std::string& model) {
  return tamsel_test::model_problem(model, 47, 13);
}

constexpr double kC = 2.5;

template <class Model>
FitResult fit_with(const Data& d, int threads, bool wide) {
  detail::wide_lanes_allowed() = wide;
  const DenseCells cells = DenseCells::raw(d.Y, d.Omega);
  FitControl control;
  control.tol = 1e-10;
  control.max_iterations = 12;
  FitResult fit =
      tamsel::newton_fit<Model>(cells, Pattern::none(), d.theta, d.A, 1.0, kC, control, threads);
  detail::wide_lanes_allowed() = true;
  return fit;
}

// The full objective at the fit's estimates, by a pass of its own.
template <class Model>
double objective_at(const Data& d, const FitResult& fit) {
  const DenseCells cells = DenseCells::raw(d.Y, d.Omega);
  tamsel::NewtonBlocks<Model, typename Model::PersonLoss, typename Model::ItemLoss, DenseCells>
      blocks(cells, Pattern::none(), kC, 1.0, 2, Model::nuisance_given(fit.item_parameters, kC));
  return blocks.objective(fit.theta, fit.A);
}

template <class Model>
void check_fits(const std::string& model) {
  SCOPED_TRACE(model);
  const Data d = data_for(model);
  const FitResult one = fit_with<Model>(d, 1, true);
  ASSERT_GT(one.iterations, 1);
  struct Setting {
    int threads;
    bool wide;
  };
  for (const Setting& s : {Setting{3, true}, Setting{1, false}, Setting{4, false}}) {
    SCOPED_TRACE(std::to_string(s.threads) + (s.wide ? " threads, wide" : " threads, narrow"));
    const FitResult f = fit_with<Model>(d, s.threads, s.wide);
    EXPECT_EQ(f.iterations, one.iterations);
    EXPECT_TRUE(Identical(f.theta, one.theta));
    EXPECT_TRUE(Identical(f.A, one.A));
    EXPECT_TRUE(same_bits(f.obj, one.obj));
    EXPECT_TRUE(same_bits(f.start_obj, one.start_obj));
    EXPECT_EQ(f.trace, one.trace);
  }
  // The fit's last objective, whether it came from the rows or a pass of its own, is a full
  // pass's at its estimates (with its sizes, for a model that has them).
  EXPECT_TRUE(same_bits(one.obj, objective_at<Model>(d, one)))
      << one.obj << " against " << objective_at<Model>(d, one);
}

TEST(NewtonKernels, FitsAreTheSameBitsForAnyThreadsAndLanes) {
  check_fits<tamsel::LinearModel>("linear");
  check_fits<tamsel::PoissonModel>("poisson");
  check_fits<tamsel::LogisticModel>("logistic");
  check_fits<tamsel::NegBinModel>("negbin");
}

// After a block of item solves every item knows its part: the mean of their objectives (with
// the persons') is a full pass at the new items bit for bit, and the plain pass over the
// prediction matrix to rounding.
template <class Model>
void check_items_know(const std::string& model) {
  SCOPED_TRACE(model);
  const Data d = data_for(model);
  const DenseCells cells = DenseCells::raw(d.Y, d.Omega);
  const arma::Mat<double> given = model == "negbin"
                                      ? arma::Mat<double>(d.A.n_rows, 1, arma::fill::value(1.7))
                                      : arma::Mat<double>();
  tamsel::NewtonBlocks<Model, typename Model::PersonLoss, typename Model::ItemLoss, DenseCells>
      blocks(cells, Pattern::none(), kC, 1.0, 3, Model::nuisance_given(given, kC));
  for (int rough = 0; rough < 2; ++rough) {
    tamsel::RowStop stop;
    if (rough == 1) stop.max_steps = 1;
    arma::Mat<double> A_new;
    tamsel::NewtonBlock report;
    blocks.items(d.A, d.theta, true, stop, nullptr, A_new, report);
    const double from_rows = blocks.from_items(report, d.theta);
    const double pass = blocks.objective(d.theta, A_new);
    EXPECT_TRUE(same_bits(from_rows, pass)) << from_rows << " against " << pass;
    const typename Model::Nuisance nuisance = Model::nuisance_given(given, kC);
    const auto loss = Model::template make_loss<typename Model::PersonLoss>(1.0, nuisance);
    const double plain = tamsel::full_objective(d.theta, A_new, cells, loss, 1);
    EXPECT_NEAR(pass, plain, 1e-13 * std::fabs(plain));
  }
}

TEST(NewtonKernels, ObjectiveFromTheItemsIsTheFullPass) {
  check_items_know<tamsel::LinearModel>("linear");
  check_items_know<tamsel::PoissonModel>("poisson");
  check_items_know<tamsel::LogisticModel>("logistic");
  check_items_know<tamsel::NegBinModel>("negbin");
}

}  // namespace
