// Cross-validation: the deal of the used cells into folds, the fit masks made from it, and
// the scores of held-out cells.
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "data/cells.h"
#include "cv/cross_validation.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Mat;
using tamsel::DenseCells;
using tamsel::DenseMatrix;
using tamsel::HeldOutLoss;
using tamsel::index_t;
using tamsel_test::kNaN;

std::vector<int> deal_all(double n, int folds, std::uint64_t seed) {
  tamsel::FoldDeal deal(n, folds, seed);
  std::vector<int> out;
  for (double c = 0; c < n; ++c) out.push_back(deal.next());
  EXPECT_TRUE(deal.done());
  return out;
}

TEST(FoldDeal, FoldsDifferInSizeByAtMostOneCellAndASeedGivesItsDeal) {
  for (int folds : {2, 5, 7}) {
    const std::vector<int> a = deal_all(23, folds, 11);
    std::vector<int> size(folds, 0);
    for (int f : a) ++size[f];
    for (int f = 0; f < folds; ++f) {
      // The first 23 % folds folds take the cells left over.
      EXPECT_EQ(size[f], 23 / folds + (f < 23 % folds ? 1 : 0)) << folds << " folds, fold " << f;
    }
    EXPECT_EQ(deal_all(23, folds, 11), a);
    EXPECT_NE(deal_all(23, folds, 12), a);
  }
  tamsel::FoldDeal spent(2, 2, 1);
  spent.next();
  spent.next();
  EXPECT_THROW(spent.next(), std::invalid_argument);
}

// Four cells into two folds of two: the six deals are equally likely. Over 6000 seeds each is
// expected 1000 times, with a standard deviation of about 29; 150 is more than five of them.
TEST(FoldDeal, EveryDealIsEquallyLikely) {
  std::map<std::vector<int>, int> count;
  for (std::uint64_t seed = 0; seed < 6000; ++seed) ++count[deal_all(4, 2, seed)];
  ASSERT_EQ(count.size(), 6u);
  for (const auto& c : count) EXPECT_NEAR(c.second, 1000, 150);
}

// A 5 x 4 data set with two missing cells and two cells that Omega leaves out: 16 used cells.
struct MaskFixture {
  std::vector<double> y, omega;
  DenseMatrix Y{nullptr, nullptr, 5, 4}, W{nullptr, nullptr, 5, 4};
  MaskFixture() : y(20), omega(20, 1.0) {
    for (int c = 0; c < 20; ++c) y[c] = 0.5 * c;
    y[3] = kNaN;
    y[12] = kNaN;
    omega[7] = 0.0;
    omega[18] = 0.0;
    Y.real = y.data();
    W.real = omega.data();
  }
  DenseCells cells() const { return DenseCells::with_missing(Y, &W, nullptr); }
  bool used(int c) const { return !std::isnan(y[c]) && omega[c] == 1.0; }
};

TEST(FoldMask, TheFoldsPartitionTheUsedCellsAndTheCountsAgreeWithTheMasks) {
  const MaskFixture f;
  const int folds = 3;
  std::vector<std::uint8_t> deal(20, 0);
  tamsel::deal_folds(f.cells(), 16, folds, 5, deal.data());
  // The deal's folds are those of FoldDeal, drawn over the used cells in storage order.
  const std::vector<int> drawn = deal_all(16, folds, 5);
  std::size_t next = 0;
  for (int c = 0; c < 20; ++c) {
    EXPECT_EQ(deal[c], f.used(c) ? drawn[next++] : tamsel::kNotDealt) << "cell " << c;
  }
  std::vector<int> held(20, 0);
  double held_total = 0.0;
  for (int fold = 0; fold < folds; ++fold) {
    for (int threads : {1, 3}) {
      std::vector<int> mask(20, -1);
      const tamsel::FoldMask m = tamsel::fold_mask(deal.data(), 5, 4, fold, threads, mask.data());
      std::vector<double> rows(5, 0.0), cols(4, 0.0);
      double held_here = 0.0;
      for (int c = 0; c < 20; ++c) {
        ASSERT_TRUE(mask[c] == 0 || mask[c] == 1) << "cell " << c;
        if (!f.used(c)) {
          EXPECT_EQ(mask[c], 0) << "an unused cell is never left to the fit";
          continue;
        }
        if (mask[c] == 0) {
          if (threads == 1) ++held[c];
          held_here += 1.0;
        } else {
          rows[c % 5] += 1.0;
          cols[c / 5] += 1.0;
        }
      }
      EXPECT_EQ(m.row_used, rows);
      EXPECT_EQ(m.col_used, cols);
      EXPECT_EQ(m.n_held_out, held_here);
      EXPECT_TRUE(held_here == 5.0 || held_here == 6.0);
      if (threads == 1) held_total += held_here;
    }
  }
  for (int c = 0; c < 20; ++c) EXPECT_EQ(held[c], f.used(c) ? 1 : 0) << "cell " << c;
  EXPECT_EQ(held_total, 16.0);
}

TEST(FoldMask, RefusesACountOfUsedCellsThatIsWrongAndAFoldThatIsNotThere) {
  const MaskFixture f;
  std::vector<std::uint8_t> deal(20);
  EXPECT_THROW(tamsel::deal_folds(f.cells(), 15, 3, 5, deal.data()), std::invalid_argument);
  EXPECT_THROW(tamsel::deal_folds(f.cells(), 17, 3, 5, deal.data()), std::invalid_argument);
  EXPECT_THROW(tamsel::deal_folds(f.cells(), 16, 256, 5, deal.data()), std::invalid_argument);
  std::vector<int> mask(20);
  EXPECT_THROW(tamsel::fold_mask(deal.data(), 5, 4, tamsel::kMaxFolds, 1, mask.data()),
               std::invalid_argument);
}

TEST(HeldOutLoss, CellLossesAreTheDeviancesWorkedByHand) {
  // `size`: the item's size, for the negative binomial loss; `tol` relative to max(1, value).
  struct Case {
    HeldOutLoss loss;
    double y, m, expected, size = 0.0, tol = 1e-14;
  };
  const Case cases[] = {
      {HeldOutLoss::kSquaredError, 1.5, 0.5, 1.0},
      {HeldOutLoss::kSquaredError, -2.0, 1.0, 9.0},
      // 2 (3 log(3 / 2) - (3 - 2)) = 0.43279064864898...
      {HeldOutLoss::kPoissonDeviance, 3.0, std::log(2.0), 0.4327906486489864},
      // y = 0: 2 mu
      {HeldOutLoss::kPoissonDeviance, 0.0, std::log(0.25), 0.5},
      // A perfect prediction has deviance 0.
      {HeldOutLoss::kPoissonDeviance, 7.0, std::log(7.0), 0.0},
      // Bernoulli: 2 (log(1 + exp(m)) - y m); at m = 0, 2 log 2 whatever y.
      {HeldOutLoss::kBernoulliDeviance, 1.0, 0.0, 1.3862943611198906},
      {HeldOutLoss::kBernoulliDeviance, 0.0, 2.0, 4.253856022085945},
      // Far out on either side, neither overflow nor cancellation: a sure hit costs
      // nothing, a sure miss 2 |m|.
      {HeldOutLoss::kBernoulliDeviance, 1.0, 800.0, 0.0},
      {HeldOutLoss::kBernoulliDeviance, 0.0, -800.0, 0.0},
      {HeldOutLoss::kBernoulliDeviance, 1.0, -40.0, 80.0},
      // Negative binomial: -log Pr(y; mu, size), the values of R's dnbinom(log = TRUE); a
      // small whole count, a zero, a count past the whole-number sums, and a size so large
      // that the model is all but Poisson (whose -log Pr(40; 30) is 4.27274...).
      {HeldOutLoss::kNegBinLogLoss, 3.0, std::log(2.0), 2.16703481513744123, 1.5, 1e-13},
      {HeldOutLoss::kNegBinLogLoss, 0.0, std::log(0.25), 0.24249848726573936, 4.0, 1e-13},
      {HeldOutLoss::kNegBinLogLoss, 250.0, 1.0, 156.87675409852568009, 2.5, 1e-13},
      {HeldOutLoss::kNegBinLogLoss, 40.0, std::log(30.0), 4.27271444954075985, 1e6, 1e-11},
      // A predictor whose mean overflows: (y + size)(m - log size) - y m - D + log y!.
      {HeldOutLoss::kNegBinLogLoss, 2.0, 800.0, 2394.9124036647677, 3.0, 1e-13},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(tamsel::held_out_cell_loss(c.loss, c.y, c.m, c.size), c.expected,
                c.tol * std::max(1.0, std::fabs(c.expected)))
        << "y = " << c.y << ", m = " << c.m << ", size = " << c.size;
  }
  // Ordinal: -log Pr(y), the values of R's plogis() differences (cut points -1, 0.5, 1.5; the
  // last case's two with one NaN after them, and a cell so far above its category that the
  // difference of probabilities would cancel: the stable sum of its parts instead).
  struct OrdinalCase {
    double y, m;
    std::vector<double> tau;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<OrdinalCase> ordinal = {
      {2.0, 0.3, {-1.0, 0.5, 1.5}, 1.0916297821400383},
      {1.0, 2.5, {-1.0, 0.5, 1.5}, 3.5297504182726192},
      {4.0, -3.0, {-1.0, 0.5, 1.5}, 4.5110477448485939},
      {2.0, 40.0, {-1.0, 0.5, 1.5}, 39.752482458925456},
      {3.0, 0.2, {-0.7, 0.7, nan}, 0.9740769841801068},
  };
  for (const OrdinalCase& c : ordinal) {
    const tamsel::ItemValues item{c.tau.data(), 1, static_cast<tamsel::index_t>(c.tau.size())};
    EXPECT_NEAR(tamsel::held_out_cell_loss(HeldOutLoss::kOrdinalLogLoss, c.y, c.m, item),
                c.expected, 1e-13 * std::max(1.0, c.expected))
        << "y = " << c.y << ", m = " << c.m;
  }
  // A category the item does not have scores NaN, never another category's value.
  const std::vector<double> two = {-0.7, 0.7, nan};
  const tamsel::ItemValues three{two.data(), 1, 3};
  for (double y : {0.0, 4.0, 2.5}) {
    EXPECT_TRUE(std::isnan(tamsel::held_out_cell_loss(HeldOutLoss::kOrdinalLogLoss, y, 0.0, three)))
        << y;
  }
  // The negative binomial loss cannot score a cell without its item's size.
  for (double size : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(tamsel::held_out_cell_loss(HeldOutLoss::kNegBinLogLoss, 1.0, 0.0, size),
                 std::invalid_argument)
        << size;
  }
}

// The cells of a fold, scored at theta A', against the sum worked cell by cell.
TEST(HeldOutLoss, SumsOverTheCellsOfTheFoldForAnyNumberOfThreads) {
  const MaskFixture f;
  std::vector<std::uint8_t> deal(20, 0);
  for (int c : {3, 7, 12, 18}) deal[c] = tamsel::kNotDealt;
  for (int c : {0, 6, 11, 19}) deal[c] = 1;
  const Mat<double> theta = tamsel_test::with_intercept(tamsel_test::wavy(5, 1, 0.4));
  const Mat<double> A = tamsel_test::wavy(4, 2, 1.3, 0.5);
  double expected = 0.0;
  for (int c : {0, 6, 11, 19}) {
    const double m = arma::dot(theta.row(c % 5), A.row(c / 5));
    expected += (f.y[c] - m) * (f.y[c] - m);
  }
  const tamsel::HeldOutSum one =
      tamsel::held_out_loss(f.cells(), deal.data(), 1, theta, A, HeldOutLoss::kSquaredError, 1);
  EXPECT_NEAR(one.loss, expected, 1e-12);
  EXPECT_EQ(one.cells, 4.0);
  const tamsel::HeldOutSum two =
      tamsel::held_out_loss(f.cells(), deal.data(), 1, theta, A, HeldOutLoss::kSquaredError, 2);
  EXPECT_EQ(two.loss, one.loss);
  EXPECT_THROW(tamsel::held_out_loss(f.cells(), deal.data(), 1, theta, A.cols(0, 0),
                                     HeldOutLoss::kSquaredError, 1),
               std::invalid_argument);
  // A loss that reads the items' sizes is refused without them.
  EXPECT_THROW(
      tamsel::held_out_loss(f.cells(), deal.data(), 1, theta, A, HeldOutLoss::kNegBinLogLoss, 1),
      std::invalid_argument);
  // Without columns every predictor is 0; the empty matrices have no storage to read.
  double at_zero = 0.0;
  for (int c : {0, 6, 11, 19}) at_zero += f.y[c] * f.y[c];
  const tamsel::HeldOutSum none =
      tamsel::held_out_loss(f.cells(), deal.data(), 1, Mat<double>(5, 0), Mat<double>(4, 0),
                            HeldOutLoss::kSquaredError, 1);
  EXPECT_NEAR(none.loss, at_zero, 1e-12);
}

}  // namespace
