// The trust-region subproblem of a Newton step inside a ball: minimise 0.5 x'Hx - b'x subject
// to ||x|| <= r, for a small symmetric H (a row's Hessian, K x K). A row's ball is centred at
// the origin, not at the current point, so the step is the subproblem's solution minus that
// point; scaling the unconstrained Newton point back onto the ball would not minimise the
// quadratic model there.
#ifndef TAMSEL_LINALG_TRUST_REGION_H
#define TAMSEL_LINALG_TRUST_REGION_H

#include <vector>

#include "linalg/kernels.h"

namespace tamsel {

// Eigenvalues and eigenvectors (columns of `vectors`, k x k, column-major) of the symmetric
// k x k matrix H by cyclic Jacobi rotations: small, exact to rounding, and the same bits on
// every thread, which a library's divide-and-conquer need not give.
void symmetric_eigen(const double* H, index_t k, double* values, double* vectors);

struct TrustRegionResult {
  double lambda = 0.0;       // the multiplier: (H + lambda I) x = b
  bool on_boundary = false;  // ||x|| = r
  bool hard_case = false;    // b has no part along the smallest eigenvalue's vectors
};

// Scratch for trust_region_solve(), kept by a thread from one row to the next.
struct TrustRegionWork {
  std::vector<double> values, vectors, q, y;
  void reserve(index_t k);
};

// The solution x (length k) of min 0.5 x'Hx - b'x subject to ||x|| <= r (r >= 0). The
// multiplier comes from the secular equation 1/||x(lambda)|| = 1/r, solved by Newton's method
// on lambda kept inside a bracket that halves whenever a step would leave it. When the
// gradient has no part along the eigenvectors of the smallest eigenvalue and the solution
// from the others lies inside the ball (the hard case), the rest of the way to the boundary
// is taken along such an eigenvector if that eigenvalue is negative.
// With `newton_first`, a Cholesky solve is tried first: when H is clearly positive definite
// and its Newton point lies inside the ball, that point is the solution (lambda = 0), found
// at a fraction of the eigendecomposition's cost but not to its bits; the eigendecomposition
// settles every other case. A fit keeps the eigendecomposition throughout: its iterations
// depend on every bit of its steps.
TrustRegionResult trust_region_solve(const double* H, const double* b, index_t k, double r,
                                     double* x, TrustRegionWork& work, bool newton_first = false);

}  // namespace tamsel

#endif
