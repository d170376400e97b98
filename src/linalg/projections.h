// Projections that keep person and item vectors inside the ball of radius C.
#ifndef TAMSEL_LINALG_PROJECTIONS_H
#define TAMSEL_LINALG_PROJECTIONS_H

#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

// In-place forms on raw storage; each returns whether it rescaled the vector. These are the
// only implementations: the vector-valued functions below call them.

// Plain Euclidean ball projection, for item vectors.
bool project_ball(double* x, index_t n, double C);

// Anchored projection for person vectors, whose first element is the intercept 1: outside the
// ball, the other elements are scaled so that with the intercept the squared norm is C * C.
// An empty vector cannot be anchored; it fails as an out-of-range index on that path.
bool project_anchored(double* x, index_t n, double C);

// Whether a vector of norm `norm` sits on the bound of its ball of radius r: within 1e-9 of
// it, relative. A projection leaves a vector there to rounding; every test of a row's bound
// is this one.
inline bool on_bound(double norm, double r) {
  return r > 0.0 && norm >= r * (1.0 - 1e-9);
}

}  // namespace tamsel

arma::Col<double> prox_func_A_cpp(const arma::Col<double>& x, double C);

// The names under which each model knows the anchored projection.
arma::Col<double> prox_func_theta_cpp(const arma::Col<double>& x, double C);
arma::Col<double> prox_func_cpp2(const arma::Col<double>& x, double C);

#endif
