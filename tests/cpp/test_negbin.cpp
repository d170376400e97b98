// The negative binomial model's own pieces: the gamma-function helpers, the logarithm of its
// lines, the cell loss and its slope against R's dnbinom(), the Poisson limit, the line's
// values against direct sums, the Newton steps of a size against its maximum-likelihood
// value, and the model's place in the registry.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "simd/fast_log.h"
#include "models/models.h"
#include "models/negbin/negbin_loss.h"
#include "models/negbin/negbin_model.h"
#include "simd/special_functions.h"
#include "test_support.h"

namespace {

using namespace tamsel;
using namespace tamsel_test;

struct SpecialValue {
  double x, digamma, trigamma;
};

// R 4.2: digamma(x), trigamma(x).
TEST(NegBinSpecialFunctions, MatchR) {
  const SpecialValue cases[] = {
      {0.001, -1000.5755719318104, 1000001.6425331959},
      {0.5, -1.9635100260214231, 4.934802200544679},
      {1.0, -0.57721566490153231, 1.6449340668482264},
      {3.7, 1.1671535393615113, 0.31003785767003833},
      {12.5, 2.4851956512749123, 0.083285224601578348},
      {1000.0, 6.907255195648812, 0.0010005001666666335},
  };
  for (const SpecialValue& c : cases) {
    EXPECT_NEAR(digamma(c.x), c.digamma, 1e-14 * std::fabs(c.digamma)) << c.x;
    EXPECT_NEAR(trigamma(c.x), c.trigamma, 1e-14 * c.trigamma) << c.x;
  }
  EXPECT_TRUE(std::isnan(digamma(-1.0)));
  EXPECT_TRUE(std::isnan(trigamma(0.0)));
}

// log1p_nonneg() against the long-double log1pl(), in units of the last place of the double
// nearest to it: arguments from the smallest normal to the largest that the lines and the
// size steps pass, across the rounding of 1 + x (x below 2^-53, at 1, past 2^53) and across
// the table's points; then NaN, and a pair whose lanes give the bits of each alone.
TEST(NegBinFastLog, WithinTwoUnitsInTheLastPlace) {
  std::vector<double> xs = {0.0,       DBL_MIN, 1e-300,    1e-20, 1.1e-16, 0.3,
                            0.9921875, 1.0,     1.0078125, 2.5,   3.999,   1e8,
                            9.1e15,    1e16,    1e100,     1e200, 1e297};
  for (int i = 0; i < 400; ++i) xs.push_back(std::pow(10.0, -12.0 + 0.04 * i) * (1.0 + 0.37 * i));
  for (const double x : xs) {
    const long double exact = log1pl(static_cast<long double>(x));
    const double nearest = static_cast<double>(exact);
    const double ulp =
        nearest == 0.0 ? DBL_MIN * DBL_EPSILON : std::nextafter(nearest, INFINITY) - nearest;
    const long double off = std::fabs(static_cast<long double>(log1p_nonneg(x)) - exact);
    EXPECT_LE(static_cast<double>(off / ulp), 2.0) << x;
  }
  EXPECT_EQ(log1p_nonneg(0.0), 0.0);
  EXPECT_TRUE(std::isnan(log1p_nonneg(kNaN)));
  const detail::Double2 pair = {0.37, 4.5e9};
  const detail::Double2 both = detail::log1p_nonneg2(pair);
  EXPECT_EQ(both[0], log1p_nonneg(0.37));
  EXPECT_EQ(both[1], log1p_nonneg(4.5e9));
}

struct CellValue {
  double y, m, phi;
  double loss;   // R: -dnbinom(y, size = phi, mu = exp(m), log = TRUE) - lgamma(y + 1)
  double slope;  // phi (mu - y) / (phi + mu)
};

// Small counts (the sum of log1p), a large one with a small size (the log-gammas), a large one
// with a size of 50 (Stirling's series), and a size at the cap.
TEST(NegBinCellLoss, MatchesDnbinomAndItsSlope) {
  const CellValue cases[] = {
      {0, 0.3, 2, 1.031542034793165, 0.80591982236575321},
      {3, 1.2, 0.7, 0.63031803424688704, 0.055740131499222051},
      {7, -0.5, 15, 3.139497358829658, -6.1449941819469291},
      {150, 4.8, 3, -599.5323796427449, -0.68643852576379893},
      // dnbinom() loses digits at this size (0.61375370738181922); R's
      // (y + phi) * log1p(exp(m) / phi) - y * m - log1p(1 / phi) keeps them.
      {2, 0.7, 1e6, 0.61375370737507506, 0.013752679775980499},
      {40, 3.5, 250, -106.8933278331389, -6.0792761342395512},
      {100, 4.2, 50, -357.12146637167189, -14.274880640214326},
  };
  for (const CellValue& c : cases) {
    const Dispersion sizes(std::vector<double>{c.phi}, false);
    const NegBinItemLoss loss(sizes);
    EXPECT_NEAR(loss.cell_in(0, c.y, 1.0, c.m), c.loss, 1e-12 * (1.0 + std::fabs(c.loss)))
        << c.y << " " << c.phi;
    const NegBinCell cell =
        negbin_cell(c.y, 1.0, c.m, c.y + c.phi, std::log(c.phi), log_gamma_ratio(c.y, c.phi));
    EXPECT_NEAR(cell.slope, c.slope, 1e-13 * (1.0 + std::fabs(c.slope)));
    EXPECT_EQ(loss.cell_in(0, c.y, 0.0, c.m), 0.0);
  }
}

// As the size grows the cell becomes the Poisson cell exp(m) - y m.
TEST(NegBinCellLoss, TendsToThePoissonCell) {
  for (const double m : {-1.0, 0.4, 2.5}) {
    for (const double y : {0.0, 1.0, 9.0}) {
      const Dispersion sizes(std::vector<double>{1e12}, false);
      const NegBinItemLoss loss(sizes);
      const double poisson = std::exp(m) - y * m;
      EXPECT_NEAR(loss.cell_in(0, y, 1.0, m), poisson, 1e-9 * (1.0 + std::fabs(poisson)));
    }
  }
}

// A row's sums are those of its cells, each in its own item for a person.
TEST(NegBinCellLoss, PersonRowsReadEachCellsItem) {
  const Dispersion sizes(std::vector<double>{0.5, 3.0, 40.0}, false);
  NegBinPersonLoss loss(sizes);
  const double y[] = {4, 0, 2}, w[] = {1, 1, 1}, s[] = {0.2, -0.3, 1.1};
  const double M[] = {1, 1, 1};
  RowCells row;
  row.M = M;
  row.y = y;
  row.w = w;
  row.n = 3;
  row.divisor = 3;
  loss.bind_row(row);
  double scale = 0.0;
  const double direct = loss.direct_sum(y, w, s, 3, scale, nullptr);
  double sum = 0.0;
  for (index_t j = 0; j < 3; ++j) sum += loss.cell_in(j, y[j], w[j], s[j]);
  EXPECT_NEAR(direct, sum, 1e-14 * std::fabs(sum));
  // The same cells at positions 2 and 0 of a sparse row.
  const int index[] = {2, 0};
  const double y2[] = {2, 4}, s2[] = {1.1, 0.2};
  row.y = y2;
  row.n = 2;
  row.index = index;
  loss.bind_row(row);
  EXPECT_NEAR(loss.direct_sum(y2, w, s2, 2, scale, nullptr),
              loss.cell_in(2, 2, 1, 1.1) + loss.cell_in(0, 4, 1, 0.2), 1e-14);
}

// ---- the line's values --------------------------------------------------------------------
//
// The line's sum at p - t d, from its split form, against the direct sum at the same
// predictors: the search trusts it to within a margin of n units of rounding of the bound it
// reports, so it must be far closer than that, and the bound must cover the direct sum's.

struct NegBinLineCase {
  std::string name;
  arma::uword n;
  double level;  // added to every predictor
  double spread;
  double size;  // the sizes lie around it, one per item
};

void PrintTo(const NegBinLineCase& c, std::ostream* os) {
  *os << c.name;
}

// Counts, with some large enough for the closed forms of D(y, phi), and weights of 0 and 1.
arma::Col<double> line_counts(arma::uword n) {
  arma::Col<double> y(n);
  for (arma::uword i = 0; i < n; ++i) {
    y(i) = std::floor(4.0 * (1.0 + std::sin(0.7 * i + 0.2)));
    if (i % 11 == 5) y(i) = 90.0 + i;
  }
  return y;
}

template <class Loss>
void expect_line_matches_direct(const NegBinLineCase& c, Loss loss) {
  const arma::uword n = c.n;
  const arma::Col<double> y = line_counts(n);
  arma::Col<double> w(n, arma::fill::ones);
  for (arma::uword i = 0; i < n; ++i) {
    if (i % 7 == 3) w(i) = 0.0;
  }
  const arma::Col<double> p = c.level + c.spread * wavy(n, 1, 0.8);
  const arma::Col<double> d = 0.3 * c.spread * wavy(n, 1, 2.6);
  const arma::Col<double> M(n, arma::fill::ones);
  RowCells row;
  row.M = M.memptr();
  row.y = y.memptr();
  row.w = w.memptr();
  row.n = static_cast<index_t>(n);
  row.divisor = static_cast<double>(n);
  loss.bind_row(row);
  std::vector<double> r(n);
  const double S0 = loss.start_sums(y.memptr(), w.memptr(), p.memptr(), n, r.data(), nullptr);
  ASSERT_TRUE(loss.prepare_line(y.memptr(), w.memptr(), p.memptr(), d.memptr(), n, S0));
  // Halvings from 8 (the chain of square roots), then a step that is not a halving (the
  // factors afresh), then halvings again.
  for (double t : {8.0, 4.0, 2.0, 1.0, 0.5, 0.0625, 0.03125, 3.0, 1.5, 0.75}) {
    double S = 0.0, scale = 0.0;
    ASSERT_TRUE(loss.line_sum(t, y.memptr(), w.memptr(), p.memptr(), d.memptr(), n, S, scale))
        << c.name << " t " << t;
    const arma::Col<double> pt = p - t * d;
    double direct_scale = 0.0;
    const double direct =
        loss.direct_sum(y.memptr(), w.memptr(), pt.memptr(), n, direct_scale, nullptr);
    EXPECT_NEAR(S, direct, 64 * DBL_EPSILON * scale) << c.name << " t " << t;
    EXPECT_GE(scale, direct_scale * (1 - 1e-12)) << c.name << " t " << t;
  }
}

class NegBinLine : public ::testing::TestWithParam<NegBinLineCase> {};

// An item's cells share its size; a person's each have their own item's.
TEST_P(NegBinLine, SplitFormMatchesDirectSums) {
  const NegBinLineCase& c = GetParam();
  const Dispersion item_size(std::vector<double>{c.size}, true);
  expect_line_matches_direct(c, NegBinItemLoss(item_size));
  std::vector<double> person_sizes(c.n);
  for (arma::uword j = 0; j < c.n; ++j) person_sizes[j] = c.size * (0.5 + 0.3 * (j % 5));
  const Dispersion sizes(person_sizes, true);
  expect_line_matches_direct(c, NegBinPersonLoss(sizes));
}

// Odd and even counts, means far above and far below the sizes, small sizes and sizes at the
// cap, where each cell is nearly the Poisson one.
INSTANTIATE_TEST_SUITE_P(Cases, NegBinLine,
                         ::testing::Values(NegBinLineCase{"OneCell", 1, 0.0, 1.0, 2.0},
                                           NegBinLineCase{"Odd", 7, 0.3, 2.0, 0.7},
                                           NegBinLineCase{"Even", 40, -0.5, 3.0, 15.0},
                                           NegBinLineCase{"LargeMeans", 301, 60.0, 10.0, 3.0},
                                           NegBinLineCase{"VerySmallMeans", 33, -60.0, 5.0, 0.05},
                                           NegBinLineCase{"SizesAtTheCap", 120, 0.5, 1.5, 1e6}),
                         [](const ::testing::TestParamInfo<NegBinLineCase>& info) {
                           return info.param.name;
                         });

// Lines the split form cannot take are left to direct evaluation: negative weights, NaN
// data, means beyond the range it keeps, non-finite directions.
TEST(NegBinLine, UntrustedLinesAreEvaluatedDirectly) {
  const arma::uword n = 5;
  const arma::Col<double> y{1, 0, 3, 2, 0}, w{1, 1, 0, 1, 1}, p{0.2, -0.4, 1.0, 0.5, -1.0},
      d{0.1, 0.2, -0.3, 0.05, 0.4}, M(n, arma::fill::ones);
  struct Variant {
    const char* name;
    arma::Col<double> y, w, p, d;
  };
  arma::Col<double> negative_weight = w, nan_y = y, far_p = p, inf_d = d;
  negative_weight(1) = -1.0;
  nan_y(2) = kNaN;
  far_p(3) = 400.0;
  inf_d(0) = kInf;
  const Dispersion sizes(std::vector<double>{2.0}, true);
  for (const Variant& v :
       {Variant{"NegativeWeight", y, negative_weight, p, d}, Variant{"NaNData", nan_y, w, p, d},
        Variant{"FarMean", y, w, far_p, d}, Variant{"InfiniteDirection", y, w, p, inf_d}}) {
    NegBinItemLoss loss(sizes);
    RowCells row;
    row.M = M.memptr();
    row.y = v.y.memptr();
    row.w = v.w.memptr();
    row.n = n;
    row.divisor = n;
    loss.bind_row(row);
    std::vector<double> r(n);
    const double S0 =
        loss.start_sums(v.y.memptr(), v.w.memptr(), v.p.memptr(), n, r.data(), nullptr);
    loss.prepare_line(v.y.memptr(), v.w.memptr(), v.p.memptr(), v.d.memptr(), n, S0);
    for (double t : {8.0, 4.0}) {
      double S = 0.0, scale = 0.0;
      EXPECT_FALSE(
          loss.line_sum(t, v.y.memptr(), v.w.memptr(), v.p.memptr(), v.d.memptr(), n, S, scale))
          << v.name;
    }
  }
}

// The size's Newton steps reach the maximum-likelihood size given the means: R's
// optimize() of the log-likelihood in log(phi) (MASS::theta.ml agrees to 2e-8).
TEST(NegBinSizeSteps, ReachTheMaximumLikelihoodSize) {
  const std::vector<double> y = {2, 1, 1, 4, 1, 3, 0, 4, 1, 2, 1, 0, 5, 0, 3, 0, 0, 2, 1, 2,
                                 2, 0, 2, 0, 3, 0, 0, 7, 0, 0, 3, 6, 4, 5, 2, 3, 4, 2, 4, 9};
  const std::vector<double> m = {
      0.51903329204005866, 0.85373713856076672, 1.1293941081206258,  0.4239340570424337,
      1.0978914131431876,  1.0150619723008159,  1.0427088658061359,  1.5583051063576328,
      0.39057129221100612, 1.6336843610449439,  0.62760920193242953, 0.43439071458213196,
      0.64182075498351154, 1.1263261848231074,  1.0760228533277978,  0.84617178516079006,
      0.52349133454593899, 0.6758785942757648,  1.6121568121402925,  1.0999058039914849,
      0.71075813907001417, 0.52884963326123047, 0.89813591016900263, 0.16676257998492047,
      0.7577724454245045,  0.62946366963920242, 1.5803078896206677,  1.5060335624671168,
      0.96396076295672017, 0.43160885095033902, 1.4503123644913352,  1.4258852235461106,
      1.36385758707724,    1.3682510728443049,  0.82393519152715411, 1.3527577567427567,
      1.6501789943660392,  1.0191260070721355,  0.51035811500186079, 1.3968806154362667};
  const arma::uword N = y.size();
  arma::Mat<double> Y(N, 1), Omega(N, 1, arma::fill::ones), theta(N, 2), A = {{0.0, 1.0}};
  for (arma::uword i = 0; i < N; ++i) {
    Y(i, 0) = y[i];
    theta(i, 0) = 1.0;
    theta(i, 1) = m[i];
  }
  const DenseCells cells = DenseCells::raw(Y, Omega);
  for (const double from : {0.05, 1.0, 300.0}) {
    Dispersion sizes(std::vector<double>{from}, true);
    double total = 0.0;
    for (int step = 0; step < 40; ++step) {
      const double change = size_steps(sizes, cells, theta, A);
      EXPECT_LE(change, 0.0);
      total += change;
    }
    EXPECT_NEAR(sizes.size(0), 2.2839353186542652, 1e-7) << from;
  }
  // Poisson-like counts: the size climbs to the cap and stays there.
  arma::Mat<double> flat(N, 1);
  for (arma::uword i = 0; i < N; ++i) flat(i, 0) = std::round(std::exp(m[i]));
  const DenseCells flat_cells = DenseCells::raw(flat, Omega);
  Dispersion sizes(std::vector<double>{1.0}, true);
  for (int step = 0; step < 40; ++step) size_steps(sizes, flat_cells, theta, A);
  EXPECT_EQ(sizes.size(0), kMaxSize);
}

// ---- four lanes and two -------------------------------------------------------------------
//
// Where the processor has AVX2 the kernels run in four lanes; each lane must compute what
// the two-lane forms compute, so that no estimate depends on the processor.

// The four-lane exponentials, logarithm, logistic and square root of each cell, against the
// two-lane forms that the logistic and Poisson models use.
TAMSEL_TARGET_WIDE void four_lane_kernels(const double* x, double* out) {
  detail::Double4 v, e;
  detail::load_lanes(x, v);
  detail::exp_lanes(v, e);
  detail::store_lanes(out, e);
  detail::exp_neg_abs_lanes(v, e);
  detail::store_lanes(out + 4, e);
  detail::Double4 q;
  detail::logistic_given_lanes(v, e, q);
  detail::store_lanes(out + 8, q);
  const detail::Double4 positive = v * v;
  detail::log1p_nonneg_lanes(positive, q);
  detail::store_lanes(out + 12, q);
  detail::sqrt_lanes(positive, q);
  detail::store_lanes(out + 16, q);
}

TEST(NegBinLanes, FourLaneKernelsGiveTheTwoLaneBits) {
  if (!detail::wide_lanes()) GTEST_SKIP() << "no AVX2 here";
  std::vector<double> xs = {0.0,    -0.0,  1e-300, -2e-17, 0.5,   -1.0, 3.7,   20.0,
                            -699.0, 701.0, -750.0, 1e8,    1e150, kNaN, -40.0, 2.5e-9};
  for (int i = 0; i < 400; ++i) xs.push_back(std::sin(1.3 * i) * std::pow(10.0, (i % 9) - 4));
  for (std::size_t i = 0; i + 4 <= xs.size(); i += 4) {
    double out[20];
    four_lane_kernels(xs.data() + i, out);
    for (std::size_t l = 0; l < 4; l += 2) {
      const detail::Double2 v = {xs[i + l], xs[i + l + 1]}, positive = v * v;
      detail::Double2 e, root;
      detail::exp_approx2(v, e);
      detail::sqrt_lanes(positive, root);
      const detail::Double2 two[5] = {e, detail::exp_neg_abs2(v),
                                      detail::logistic_given2(v, detail::exp_neg_abs2(v)),
                                      detail::log1p_nonneg2(positive), root};
      for (int f = 0; f < 5; ++f) {
        for (int m = 0; m < 2; ++m) {
          const double four = out[4 * f + l + m];
          EXPECT_EQ(std::memcmp(&four, &two[f][m], sizeof four), 0)
              << "kernel " << f << " at " << xs[i + l + m];
        }
      }
    }
  }
}

// Whole fits, whose rows (odd and even lengths, missing cells, large counts) pass through
// every pass of the lines and the size steps: the same bits in four lanes as in two.
TEST(NegBinLanes, FitsAreTheSameInFourLanesAsInTwo) {
  if (!detail::wide_lanes()) GTEST_SKIP() << "no AVX2 here";
  const arma::uword N = 37, J = 11;
  const arma::Mat<double> truth = with_intercept(wavy(N, 1, 0.4, 0.8)) * wavy(J, 2, 1.9, 0.7).t();
  arma::Mat<double> Y(N, J), Omega(N, J, arma::fill::ones);
  for (arma::uword j = 0; j < J; ++j) {
    for (arma::uword i = 0; i < N; ++i) {
      Y(i, j) = std::floor(std::exp(truth(i, j) + 0.5) * (1.0 + 0.9 * std::sin(3.1 * i + j)));
      if ((i + 3 * j) % 13 == 4) Omega(i, j) = 0.0;
      if ((i * j) % 29 == 7) Y(i, j) = 70.0 + i;
    }
  }
  const DenseCells cells = DenseCells::raw(Y, Omega);
  const arma::Mat<double> theta = with_intercept(wavy(N, 2, 2.2, 0.3));
  const arma::Mat<double> A = wavy(J, 3, 0.9, 0.3);
  FitControl control;
  control.max_iterations = 6;
  FitResult fits[2];
  for (int wide = 0; wide < 2; ++wide) {
    detail::wide_lanes_allowed() = wide == 1;
    fits[wide] =
        cjmle_negbin_fit(cells, Pattern::none(), theta, A, arma::Mat<double>(), 3.0, control, 2);
  }
  detail::wide_lanes_allowed() = true;
  EXPECT_TRUE(Identical(fits[1].theta, fits[0].theta));
  EXPECT_TRUE(Identical(fits[1].A, fits[0].A));
  ASSERT_EQ(fits[1].trace.size(), fits[0].trace.size());
  for (std::size_t k = 0; k < fits[0].trace.size(); ++k) {
    EXPECT_EQ(std::memcmp(&fits[1].trace[k], &fits[0].trace[k], sizeof(double)), 0) << k;
  }
  ASSERT_EQ(fits[1].item_parameters.n_rows, J);
  ASSERT_EQ(fits[1].item_parameters.n_cols, 1u);
  for (arma::uword j = 0; j < J; ++j) {
    EXPECT_EQ(std::memcmp(&fits[1].item_parameters[j], &fits[0].item_parameters[j], sizeof(double)),
              0)
        << j;
  }
}

TEST(NegBinRegistry, CodeThreeIsTheModel) {
  with_model(3, [](auto m) {
    // A copy: EXPECT_EQ binds a reference, and in C++14 the constexpr member has no
    // definition to refer to (the link fails wherever the compiler does not fold it away).
    const int code = decltype(m)::code;
    EXPECT_EQ(code, 3);
    EXPECT_EQ(m.data_kind(), DataKind::kCounts);
    EXPECT_EQ(m.start_scale(), StartScale::kLogHalf);
    EXPECT_EQ(m.held_out_loss(), HeldOutLoss::kNegBinLogLoss);
  });
}

}  // namespace
