// Sums over the rows of the data into a few numbers per column, the same whatever the number
// of threads.
#ifndef TAMSEL_BASE_STRIPES_H
#define TAMSEL_BASE_STRIPES_H

#include <algorithm>
#include <vector>

#include "base/arma_config.h"
#include "linalg/kernels.h"
#include "base/parallel.h"

namespace tamsel {

// The number of stripes of rows that sum_by_stripes() uses for `width` numbers per column.
inline index_t stripe_count(index_t width, index_t J) {
  const index_t per_stripe = width * J;
  return std::max<index_t>(
      1, std::min<index_t>(16, (index_t(8) << 20) / std::max<index_t>(per_stripe, 1)));
}

// Sums over all N rows into `width` numbers per column (width x J): each of a fixed number
// of stripes of rows sums its rows in order into its own block, and the blocks are added
// in order, so that the result does not depend on the threads. stripe(state, acc, first,
// last) adds rows [first, last) to acc (width x J, column j's numbers at acc + j * width),
// state being the thread's own, made by make_state(). The stripes take at most 64 MB
// between them.
template <class MakeState, class Stripe>
arma::Mat<double> sum_by_stripes(index_t N, index_t J, index_t width, int n_threads,
                                 MakeState make_state, Stripe stripe) {
  const index_t per_stripe = width * J;
  const index_t stripes = stripe_count(width, J);
  std::vector<double> blocks(stripes * per_stripe, 0.0);
  parallel_chunks(stripes, 1, n_threads, make_state,
                  [&](decltype(make_state())& state, index_t begin, index_t end) {
                    for (index_t st = begin; st < end; ++st) {
                      stripe(state, blocks.data() + st * per_stripe, N * st / stripes,
                             N * (st + 1) / stripes);
                    }
                  });
  arma::Mat<double> out(width, J, arma::fill::zeros);
  for (index_t st = 0; st < stripes; ++st) {
    const double* acc = blocks.data() + st * per_stripe;
    for (index_t e = 0; e < per_stripe; ++e) out[e] += acc[e];
  }
  return out;
}

}  // namespace tamsel

#endif
