// One pass over the data before a fit: what the argument checks need to know of every cell,
// and the summaries of the used cells that the default start and radius are made from.
#ifndef TAMSEL_DATA_DATA_SCAN_H
#define TAMSEL_DATA_DATA_SCAN_H

#include <vector>

#include "data/cells.h"
#include "linalg/kernels.h"
#include "data/sparse_cells.h"
#include "start/start_scale.h"

namespace tamsel {

// Which values a model takes: any finite number (linear), whole numbers >= 0 (Poisson), 0 and
// 1 (logistic; TRUE and FALSE are read as 1 and 0), whole numbers >= 1 (ordinal categories).
enum class DataKind { kAny, kCounts, kBinary, kCategories };

// The first cell, in column-major order, with a problem of one kind.
struct CellProblem {
  bool found = false;
  index_t row = 0, col = 0;
  double value = 0.0;
};

struct DataScan {
  // A cell is used when its datum is not missing (NA or NaN) and its weight is 1.
  std::vector<double> row_used, col_used;
  double n_used = 0.0;
  // Per column, over the used cells: the sum of the data, of their squares and of the
  // start's scale of them.
  std::vector<double> col_sum, col_square_sum, col_scaled_sum;
  // Per column: 1 when no datum is missing.
  std::vector<unsigned char> complete;
  // Counts only: the sum over the used cells of log(y!).
  double log_factorial_sum = 0.0;
  CellProblem infinite;    // an infinite datum (binary data: reported as unfit instead)
  CellProblem unfit;       // a datum the model cannot take
  CellProblem bad_weight;  // a weight other than 0 or 1 (NA and NaN included)
};

DataScan scan_data(const DenseCells& cells, DataKind kind, const StartScale& scale, int n_threads);

// The same for sparse cells: a stored NA is unused, an unstored cell unused or an observed 0
// as the cells say. Cells with rows read each row's count of stored cells from them; without,
// the rows are made for the scan.
DataScan scan_data(const SparseCells& cells, DataKind kind, const StartScale& scale, int n_threads);

}  // namespace tamsel

#endif
