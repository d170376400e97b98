// The ordinal model's own pieces: a cell's term, slope and curvature against the plain
// formula and its differences, the two-category cell against the logistic one, the cut
// points' solve against the item's optimum, and the model's place in the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/cells.h"
#include "models/logistic/logistic_loss.h"
#include "models/models.h"
#include "models/ordinal/ordinal_loss.h"
#include "models/ordinal/ordinal_model.h"
#include "rows/line_row.h"
#include "simd/fast_log.h"

namespace {

using tamsel::index_t;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double plogis(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// -log(F(s - lo) - F(s - hi)) straight from its definition, in long double.
double plain_cell(double y, double s, const std::vector<double>& tau) {
  const int L = static_cast<int>(tau.size()) + 1, c = static_cast<int>(y);
  const long double up =
      c >= 2 ? 1.0L / (1.0L + std::exp(-(static_cast<long double>(s) - tau[c - 2]))) : 1.0L;
  const long double down =
      c <= L - 1 ? 1.0L / (1.0L + std::exp(-(static_cast<long double>(s) - tau[c - 1]))) : 0.0L;
  return static_cast<double>(-std::log(up - down));
}

// The slope F(s - lo) + F(s - hi) - 1 (F(s - lo) = 1 below category 2, F(s - hi) = 0 in the
// top category), in long double.
long double plain_slope(double y, long double s, const std::vector<double>& tau) {
  const int L = static_cast<int>(tau.size()) + 1, c = static_cast<int>(y);
  const long double up = c >= 2 ? 1.0L / (1.0L + std::exp(-(s - tau[c - 2]))) : 1.0L;
  const long double down = c <= L - 1 ? 1.0L / (1.0L + std::exp(-(s - tau[c - 1]))) : 0.0L;
  return up + down - 1.0L;
}

// One item of L categories whose cut points are tau, bound to cells with data y.
struct ItemCells {
  tamsel::Thresholds thresholds;
  std::vector<double> y, w, s;
  tamsel::OrdinalItemLoss loss;
  ItemCells(const std::vector<double>& tau, std::vector<double> data, std::vector<double> at)
      : thresholds(arma::Mat<double>(tau).t(), 50.0), y(std::move(data)), w(y.size(), 1.0),
        s(std::move(at)), loss(thresholds) {
    tamsel::RowCells cells;
    cells.y = y.data();
    cells.w = w.data();
    cells.n = y.size();
    loss.bind_row(cells);
  }
};

TEST(OrdinalCell, MatchesItsDefinitionAndItsDifferences) {
  const std::vector<double> tau = {-1.4, -0.2, 0.3, 1.9};
  std::vector<double> y, s;
  for (double c = 1; c <= 5; ++c) {
    for (double m = -9.0; m <= 9.0; m += 0.37) {
      y.push_back(c);
      s.push_back(m);
    }
  }
  ItemCells item(tau, y, s);
  const index_t n = y.size();
  std::vector<double> slope(n), curvature(n), up(n), down(n);
  double scale = 0.0;
  item.loss.direct_sum(y.data(), item.w.data(), s.data(), n, scale, nullptr);
  item.loss.derivatives(y.data(), item.w.data(), s.data(), n, slope.data(), curvature.data());
  const long double h = 1e-6L;
  for (index_t i = 0; i < n; ++i) {
    const double want = plain_cell(y[i], s[i], tau);
    const double got = item.loss.cell_in(0, y[i], 1.0, s[i]);
    EXPECT_NEAR(got, want, 4e-15 * std::max(1.0, want)) << "y " << y[i] << " s " << s[i];
    // The term's differences, and the curvature as the slope's.
    const double f_up = plain_cell(y[i], s[i] + 1e-5, tau);
    const double f_down = plain_cell(y[i], s[i] - 1e-5, tau);
    EXPECT_NEAR(slope[i], (f_up - f_down) / 2e-5, 1e-8) << "y " << y[i] << " s " << s[i];
    EXPECT_NEAR(slope[i], static_cast<double>(plain_slope(y[i], s[i], tau)), 1e-15);
    const long double d =
        (plain_slope(y[i], s[i] + h, tau) - plain_slope(y[i], s[i] - h, tau)) / (2 * h);
    EXPECT_NEAR(curvature[i], static_cast<double>(d), 1e-9) << "y " << y[i] << " s " << s[i];
  }
  // Far from its category, still finite: the terms keep their digits where the probabilities'
  // difference would cancel (R: 39.5 + log1p(exp(-39.5)) + log1p(exp(-41)) -
  // log1p(-exp(-1.5)) for cut points -1, 0.5, 1.5).
  ItemCells far({-1.0, 0.5, 1.5}, {2.0}, {40.0});
  EXPECT_NEAR(far.loss.cell_in(0, 2.0, 1.0, 40.0), 39.752482458925456, 1e-13 * 40);
  EXPECT_TRUE(std::isfinite(item.loss.cell_in(0, 5.0, 1.0, -700.0)));
}

TEST(OrdinalCell, TwoCategoriesAreTheLogisticCell) {
  tamsel::LogisticLoss logistic;
  std::vector<double> y, s;
  for (double m = -30.0; m <= 30.0; m += 0.9) {
    for (double c : {1.0, 2.0}) {
      y.push_back(c);
      s.push_back(m);
    }
  }
  ItemCells item({0.0}, y, s);
  for (index_t i = 0; i < y.size(); ++i) {
    const double want = logistic.cell(y[i] - 1.0, 1.0, s[i]);
    EXPECT_NEAR(item.loss.cell_in(0, y[i], 1.0, s[i]), want, 2e-15 * std::max(1.0, want))
        << "y " << y[i] << " s " << s[i];
  }
}

// A cell's term, slope and curvature have the same bits in four lanes as in two, and as a
// cell alone, whichever way the one exponential of its term is taken (above, below and inside
// its category, the missing sides of the extreme categories).
TEST(OrdinalCell, SameBitsInEveryLaneWidth) {
  const std::vector<double> tau = {-1.4, -0.2, 0.3, 1.9};
  std::vector<double> y, s;
  for (double m = -40.0; m <= 40.0; m += 0.173) {
    for (double c = 1; c <= 5; ++c) {
      y.push_back(c);
      s.push_back(m);
    }
  }
  y.push_back(3.0);  // an odd cell at the end
  s.push_back(0.05);
  ItemCells item(tau, y, s);
  const index_t n = y.size();
  std::vector<std::vector<double>> slopes, curvatures;
  std::vector<double> sums;
  for (int wide = 0; wide < 2; ++wide) {
    if (wide == 1 && !tamsel::detail::wide_lanes()) continue;
    tamsel::detail::wide_lanes_allowed() = wide == 1;
    std::vector<double> slope(n), curvature(n);
    double scale = 0.0;
    sums.push_back(item.loss.direct_sum(y.data(), item.w.data(), s.data(), n, scale, nullptr));
    item.loss.derivatives(y.data(), item.w.data(), s.data(), n, slope.data(), curvature.data());
    slopes.push_back(slope);
    curvatures.push_back(curvature);
  }
  tamsel::detail::wide_lanes_allowed() = true;
  for (std::size_t k = 1; k < sums.size(); ++k) {
    EXPECT_EQ(sums[k], sums[0]);
    EXPECT_EQ(slopes[k], slopes[0]);
    EXPECT_EQ(curvatures[k], curvatures[0]);
  }
  double sum = 0.0;
  for (index_t i = 0; i < n; ++i) sum += item.loss.cell_in(0, y[i], 1.0, s[i]);
  EXPECT_NEAR(sums[0], sum, 1e-12 * sum);
}

// A datum outside the item's categories (a missing cell's placeholder) adds nothing.
TEST(OrdinalCell, ADatumOutsideTheCategoriesAddsNothing) {
  ItemCells item({-1.0, 1.0}, {kNaN, 0.0, 4.0, 1.5}, {0.3, 0.3, 0.3, 0.3});
  for (double y : {kNaN, 0.0, 4.0, 1.5}) EXPECT_EQ(item.loss.cell_in(0, y, 0.0, 0.3), 0.0);
}

// The cut points' steps end at the item's optimum given its cells' predictors: the item's
// objective at the solved cut points is not lowered by moving any gap either way, and an
// empty middle category keeps zero width.
TEST(OrdinalThresholds, SolveReachesTheItemsOptimum) {
  const index_t N = 400;
  arma::Mat<double> Y(N, 2), theta(N, 2), A = {{0.2, 1.1}, {-0.3, 0.8}};
  for (index_t i = 0; i < N; ++i) {
    theta(i, 0) = 1.0;
    theta(i, 1) = std::sin(0.7 * i) * 1.5;
    const double u = 0.5 + 0.5 * std::sin(1.3 * i + 0.4);
    const double m0 = A(0, 0) + A(0, 1) * theta(i, 1), m1 = A(1, 0) + A(1, 1) * theta(i, 1);
    Y(i, 0) = 1.0 + (u < plogis(m0 + 1.0)) + (u < plogis(m0 - 0.2)) + (u < plogis(m0 - 1.1));
    // Item 2 never shows its category 2.
    const double c = 1.0 + (u < plogis(m1 + 0.5)) + (u < plogis(m1 - 0.9));
    Y(i, 1) = c == 1.0 ? 1.0 : c + 1.0;
  }
  arma::Mat<double> tau = {{-0.5, 0.0, 0.5}, {-1.0, 0.0, 1.0}};
  tamsel::Thresholds thresholds(tau, 50.0);
  const arma::Mat<double> Omega(N, 2, arma::fill::ones);
  const tamsel::DenseCells cells = tamsel::DenseCells::raw(Y, Omega);
  // Each call takes a step from where the last one left the cut points.
  for (int round = 0; round < 30; ++round) tamsel::threshold_steps(thresholds, cells, theta, A, 2);
  auto objective = [&](index_t j, const std::vector<double>& t) {
    double sum = 0.0;
    for (index_t i = 0; i < N; ++i) {
      sum += plain_cell(Y(i, j), A(j, 0) + A(j, 1) * theta(i, 1), t);
    }
    return sum;
  };
  for (index_t j = 0; j < 2; ++j) {
    const std::vector<double> t(thresholds.cuts(j), thresholds.cuts(j) + 3);
    EXPECT_NEAR(t[0] + t[1] + t[2], 0.0, 1e-14);
    const double best = objective(j, t);
    for (index_t gap = 0; gap < 2; ++gap) {
      for (double step : {-1e-4, 1e-4}) {
        // Widen or narrow one gap, the cut points re-centred.
        std::vector<double> moved = t;
        for (index_t k = gap + 1; k < 3; ++k) moved[k] += step;
        const double shift = (moved[0] + moved[1] + moved[2]) / 3.0;
        for (double& v : moved) v -= shift;
        if (moved[gap + 1] < moved[gap]) continue;
        EXPECT_GE(objective(j, moved), best - 1e-9) << "item " << j << " gap " << gap;
      }
    }
  }
  EXPECT_EQ(thresholds.cuts(1)[0], thresholds.cuts(1)[1]);
  // Their residual, solved (the empty category's gap on its bound of 0, held there) and
  // moved off their optimum.
  EXPECT_LT(tamsel::threshold_residual(thresholds, cells, theta, A, 2), 1e-9);
  std::vector<double> moved(thresholds.cuts(0), thresholds.cuts(0) + 3);
  moved[0] -= 0.05;
  moved[2] += 0.05;
  thresholds.set(0, moved.data());
  EXPECT_GT(tamsel::threshold_residual(thresholds, cells, theta, A, 2), 1e-4);
}

TEST(OrdinalModel, InTheRegistry) {
  EXPECT_EQ(tamsel::with_model(4, [](auto m) { return m.code; }), 4);
  EXPECT_EQ(tamsel::with_model(4, [](auto m) { return m.held_out_loss(); }),
            tamsel::HeldOutLoss::kOrdinalLogLoss);
  EXPECT_EQ(tamsel::with_model(4, [](auto m) { return m.data_kind(); }),
            tamsel::DataKind::kCategories);
}

}  // namespace
