// The largest matrix the core can hold. Element counts are 32-bit (see arma_config.h); a
// shape whose product does not fit must be refused before a matrix is built on it, because
// a wrapped count would make the matrix index memory it does not own.
#ifndef TAMSEL_BASE_ELEMENT_COUNT_H
#define TAMSEL_BASE_ELEMENT_COUNT_H

#include <limits>

#include "base/arma_compat.h"

namespace tamsel {

// Row and column counts arrive as R's ints. Their product is formed in double, which is
// exact up to 2^53 and so exact around the 32-bit limit, where the decision lies.
inline void check_element_count(double n_rows, double n_cols) {
  if (n_rows * n_cols > static_cast<double>(std::numeric_limits<arma::uword>::max())) {
    throw_too_large();
  }
}

}  // namespace tamsel

#endif
