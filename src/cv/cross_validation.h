// Cross-validation on held-out cells. The used cells are dealt at random into folds of equal
// size (up to one cell), once, into one byte per cell; a fold's fit leaves that fold's cells
// out through a 0/1 mask made from the deal, and is then scored on them.
#ifndef TAMSEL_CV_CROSS_VALIDATION_H
#define TAMSEL_CV_CROSS_VALIDATION_H

#include <cstdint>
#include <random>
#include <vector>

#include "base/arma_config.h"
#include "data/cells.h"
#include "linalg/kernels.h"
#include "data/sparse_cells.h"

namespace tamsel {

// How a held-out cell is scored, given its datum y and linear predictor m. Each is the
// model's own deviance (up to the constant factor of the linear model's variance), so that a
// lower score means a better prediction on the scale the model is fitted on; the negative
// binomial model's is its negative log-likelihood instead, as its deviance's baseline moves
// with the items' sizes, which each fold's fit estimates anew.
enum class HeldOutLoss {
  kSquaredError,       // (y - m)^2
  kPoissonDeviance,    // 2 (y log(y / mu) - (y - mu)), mu = exp(m), y log y = 0 at y = 0
  kBernoulliDeviance,  // 2 (log(1 + exp(m)) - y m), y in {0, 1}
  // -log Pr(y; mu, size) = (y + size) log1p(mu / size) - y m - D(y, size) + lgamma(y + 1),
  // with D as log_gamma_ratio() gives it; it needs the size of the cell's item (> 0).
  kNegBinLogLoss,
  // -log Pr(y) of the ordinal model, its item's cut points given (categories 1..L).
  kOrdinalLogLoss
};

// The parameters of a cell's item: `count` values, `stride` apart (a row of a J x P matrix).
struct ItemValues {
  const double* values = nullptr;
  index_t stride = 1, count = 0;
  double operator[](index_t p) const { return values[p * stride]; }
};

// `item`: the parameters of the cell's item, read by kNegBinLogLoss (its size) and
// kOrdinalLogLoss (its cut points, NaN after its own) only.
double held_out_cell_loss(HeldOutLoss loss, double y, double m, const ItemValues& item);
double held_out_cell_loss(HeldOutLoss loss, double y, double m, double size = 0.0);

// The fold of each used cell, in column-major order. Every fold gets n_used / n_folds cells,
// the first n_used % n_folds folds one more; every such deal is equally likely. Each cell's
// fold is drawn from the folds' remaining places, so only the counts are kept.
class FoldDeal {
 public:
  FoldDeal(double n_used, int n_folds, std::uint64_t seed);
  // The fold (0-based) of the next used cell. Throws when every place has been dealt.
  int next();
  // Whether every place has been dealt.
  bool done() const { return total_ == 0; }

 private:
  std::vector<std::uint64_t> remaining_;
  std::uint64_t total_;
  // The standard fixes this engine's output for a seed, so a deal is the same everywhere.
  std::mt19937_64 engine_;
};

// What a deal marks the cells that are not used with (and so not dealt); it leaves room for
// kMaxFolds folds in a byte.
constexpr std::uint8_t kNotDealt = 255;
constexpr int kMaxFolds = 255;

// Deals the used cells of `cells` into `n_folds` folds from `seed`: fold_of[i + j * N] is the
// fold (0-based) of the used cell (i, j), kNotDealt for every other cell. `n_used` must be
// the number of used cells. The deal runs through the cells in order, on one thread.
void deal_folds(const DenseCells& cells, double n_used, int n_folds, std::uint64_t seed,
                std::uint8_t* fold_of);

// The same deal for sparse data whose unstored cells are missing, over the stored cells that
// are not NA, in column-major order (so the folds are those of the same data held dense, with
// NA for the unstored cells): fold_of has one entry per stored cell.
void deal_folds(const SparseMatrix& Y, double n_used, int n_folds, std::uint64_t seed,
                std::uint8_t* fold_of);

struct FoldMask {
  // Used cells left to the fit, per row and per column, and the cells held out.
  std::vector<double> row_used, col_used;
  double n_held_out = 0.0;
};

// Writes mask[c] = 1 for every dealt cell c of an N x J deal outside fold `fold`, and 0 for
// every other cell.
FoldMask fold_mask(const std::uint8_t* fold_of, index_t N, index_t J, int fold, int n_threads,
                   int* mask);

// Writes the fold's stored values of sparse Y to `values`: Y's, with the cells of fold `fold`
// made NaN, so that the fit of those values leaves them out.
FoldMask fold_values(const SparseMatrix& Y, const std::uint8_t* fold_of, int fold, int n_threads,
                     double* values);

struct HeldOutSum {
  double loss = 0.0, cells = 0.0;
};

// The loss summed over the cells of `cells` that the deal puts into fold `fold`, at the
// predictor theta A' (theta N x K, A J x K), and their number. `items` holds the items' own
// parameters (J x P: the negative binomial sizes, P = 1) for a loss that reads them, else may
// be empty. Columns are shared among the
// threads and their sums added in column order, so the result does not depend on the number
// of threads.
HeldOutSum held_out_loss(const DenseCells& cells, const std::uint8_t* fold_of, int fold,
                         const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         HeldOutLoss loss, int n_threads,
                         const arma::Mat<double>& items = arma::Mat<double>());

// The same over the stored cells of sparse Y (one deal entry per stored cell).
HeldOutSum held_out_loss(const SparseMatrix& Y, const std::uint8_t* fold_of, int fold,
                         const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         HeldOutLoss loss, int n_threads,
                         const arma::Mat<double>& items = arma::Mat<double>());

}  // namespace tamsel

#endif
