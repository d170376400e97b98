// The passes of the start over the data, one class for each way the cells are stored
// (start_dense.cpp, start_sparse.cpp); the steps that drive them are in start.cpp. Each
// offers, X being the data on the start's scale centred by the columns' means mu, with
// unused cells at 0:
//   times_left(mu, U)      U' X (p x J);
//   gram_times(mu, V, XV)  (X V)' X (p x J), and X V into *XV when asked for;
//   update_persons(), update_items()
//                          a round of alternating least squares on the used cells, which
//                          returns the residual sum of squares;
// and reads and writes the start's theta and A, which it is given when made.
#ifndef TAMSEL_START_START_PASSES_H
#define TAMSEL_START_START_PASSES_H

#include <vector>

#include "base/arma_config.h"
#include "data/cells.h"
#include "data/data_scan.h"
#include "linalg/kernels.h"
#include "data/sparse_cells.h"
#include "start/start.h"
#include "start/start_scale.h"

namespace tamsel {
namespace start_detail {

// The passes of the start over dense cells: rows gathered a block at a time, columns read in
// tiles (see for_each_row_block and for_each_column_tile in start_dense.cpp).
class DensePasses {
 public:
  using Cells = DenseCells;
  DensePasses(const DenseCells& cells, const DataScan& scan, const StartScale& scale,
              const StartSettings& settings, arma::Mat<double>& theta, arma::Mat<double>& A)
      : cells_(cells), scan_(scan), scale_(scale), s_(settings), N_(cells.y_rows()),
        J_(cells.y_cols()), k_(settings.n_factors), theta_(theta), A_(A) {}

  // X V, X being the centred data with unused cells at 0: N x p.
  arma::Mat<double> times_right(const std::vector<double>& mu, const arma::Mat<double>& V) const;

  // U' X: p x J.
  arma::Mat<double> times_left(const std::vector<double>& mu, const arma::Mat<double>& U) const;

  // (X V)' X = V' X' X: p x J, and X V into *XV when asked for, in one pass over the rows.
  // Its sums over the rows are kept per stripe of rows; wide data, which leave room for too
  // few stripes to share among threads, take two passes instead: X V, then (X V)' X.
  arma::Mat<double> gram_times(const std::vector<double>& mu, const arma::Mat<double>& V,
                               arma::Mat<double>* XV) const;

  // Each person's scores by least squares on its used cells, the items fixed. Returns the
  // residual sum of squares of the used cells.
  double update_persons();

  // Each item's intercept and loadings (those the pattern frees) by least squares on its
  // used cells, the persons fixed. The normal equations of a column build up block by block:
  // its right-hand side, and its matrix from that of all cells less the unused ones when
  // those are fewer, else from the used ones.
  double update_items();

 private:
  // Rows of the data, row by row, become w (z - m): centred by m, unused cells 0.
  void centre_rows(double* z, const double* w, index_t count, const double* m) const;

  const DenseCells& cells_;
  const DataScan& scan_;
  const StartScale& scale_;
  const StartSettings& s_;
  const index_t N_, J_, k_;
  arma::Mat<double>& theta_;
  arma::Mat<double>& A_;
};

// The passes of the start over sparse cells: the stored cells of each row (from the
// row-major copy) or column, against a baseline for the unstored ones: unused (weight 0)
// when absent cells are missing, observed zeros (weight 1, at scale(0)) otherwise. A sum
// over a row's cells is then the baseline's sum over the full row, the same for every row,
// plus, for each stored cell, its own term less the baseline's.
class SparsePasses {
 public:
  using Cells = SparseCells;
  SparsePasses(const SparseCells& cells, const DataScan&, const StartScale& scale,
               const StartSettings& settings, arma::Mat<double>& theta, arma::Mat<double>& A)
      : cells_(cells), scale_(scale), s_(settings), N_(cells.y_rows()), J_(cells.y_cols()),
        k_(settings.n_factors), w0_(cells.absent() == Absent::kZero ? 1.0 : 0.0), z0_(scale(0.0)),
        theta_(theta), A_(A) {}

  // U' X: p x J, summed over the rows (streaming through U) into one set of column sums
  // per stripe of rows.
  arma::Mat<double> times_left(const std::vector<double>& mu, const arma::Mat<double>& U) const;

  // (X V)' X = V' X' X: p x J, and X V into *XV when asked for, in one pass over the rows.
  arma::Mat<double> gram_times(const std::vector<double>& mu, const arma::Mat<double>& V,
                               arma::Mat<double>* XV) const;

  // Each person's scores by least squares on its used cells; returns the residual sum of
  // squares.
  double update_persons();

  // Each item's intercept and free loadings by least squares on its used cells. The normal
  // equations of all items build up in one pass over the rows (see by_stripes): per item,
  // its right-hand side, its matrix and r'r, beyond the baseline's.
  double update_items();

 private:
  // Sums over all rows into `width` numbers per column (width x J), in stripes of rows (see
  // sum_by_stripes()); row(acc, i) adds row i's share to acc.
  template <class Row>
  arma::Mat<double> by_stripes(index_t width, Row row) const;

  // f(column, w, z) for the stored cells of row i, z on the start's scale (0 where unused).
  template <class F>
  void for_row(index_t i, F f) const;

  const SparseCells& cells_;
  const StartScale& scale_;
  const StartSettings& s_;
  const index_t N_, J_, k_;
  const double w0_, z0_;
  arma::Mat<double>& theta_;
  arma::Mat<double>& A_;
};

}  // namespace start_detail
}  // namespace tamsel

#endif
