// The balancing move of a penalised fit (penalty.h). The cells see theta and A only through
// theta A', and every transform that keeps it (theta's latent columns times G plus a shift,
// A's times G^-T, A's intercepts taking the shift) changes only the penalty. Alternating
// exact solves move along these transforms slowly: each side's ridge pulls its own norms in
// while the other side's solve gives the scale back. The best transform is known in closed
// form, so a penalised iteration takes it in one step.
//
// Centring the scores (their means go into the items' intercepts, which are not penalised)
// is the best shift. For the rest, with S = theta_c' theta_c and T = A_l' A_l (latent
// columns, K x K), T = R'R (Cholesky) and R S R' = Z diag(sigma^2) Z', the sigma are the
// singular values of theta_c A_l', and
//   G = c R' Z diag(sigma^-1/2),  G^-T = (1 / c) S R' Z diag(sigma^-3/2),  c^4 = l_A / l_theta
// split each singular value evenly between the two sides, where lambda_theta ||theta_c G||^2 +
// lambda_A ||A_l G^-T||^2 is 2 sqrt(lambda_theta lambda_A) sum(sigma), its least value over
// all factorisations of the same product. Under a loading pattern G is kept diagonal, so that
// the pattern's zeros stay (each column's scale is then the best one alone), and the move is
// not made when the pattern fixes a loading away from zero, or fixes an intercept (then no
// shift either: the scales alone).
#ifndef TAMSEL_NEWTON_NEWTON_RIDGE_H
#define TAMSEL_NEWTON_NEWTON_RIDGE_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/arma_config.h"
#include "data/pattern.h"
#include "rows/penalty.h"
#include "linalg/trust_region.h"

namespace tamsel {
namespace newton_detail {

// What the pattern allows of the move: everything, the scales (and the shift when every
// intercept is free), or nothing.
struct RidgeFreedom {
  bool move = true, rotate = true, shift = true;
};

inline RidgeFreedom ridge_freedom(const Pattern& Q, const arma::Mat<double>& A) {
  RidgeFreedom freedom;
  if (fixes_loading_off_zero(Q, A)) {
    freedom.move = false;
    return freedom;
  }
  for (index_t j = 0; j < A.n_rows; ++j) {
    const double* q = Q.row(j);
    if (q == nullptr) continue;
    for (index_t k = 0; k < A.n_cols; ++k) {
      if (q[k * Q.n_rows] != 0.0) continue;
      freedom.rotate = false;
      if (k == 0) freedom.shift = false;
    }
  }
  return freedom;
}

// theta and A moved along the transforms that keep theta A' to where `penalty` (both sides
// positive) is least, into theta_out and A_out; false, with nothing written, when the
// pattern allows no move or a side's latent columns are (nearly) singular.
inline bool ridge_balance(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          const Pattern& Q, const Penalty& penalty, arma::Mat<double>& theta_out,
                          arma::Mat<double>& A_out) {
  const index_t N = theta.n_rows, J = A.n_rows, K = theta.n_cols;
  if (K < 2 || N == 0 || J == 0 || !(penalty.persons > 0.0) || !(penalty.items > 0.0)) {
    return false;
  }
  const RidgeFreedom freedom = ridge_freedom(Q, A);
  if (!freedom.move) return false;
  const index_t k = K - 1;
  theta_out = theta;
  A_out = A;
  if (freedom.shift) {
    for (index_t c = 1; c < K; ++c) {
      const double m = arma::mean(theta.col(c));
      theta_out.col(c) -= m;
      A_out.col(0) += m * A.col(c);
    }
  }
  const arma::Mat<double> latent_theta = theta_out.cols(1, k);
  const arma::Mat<double> latent_A = A.cols(1, k);
  const arma::Mat<double> S = latent_theta.t() * latent_theta;
  const arma::Mat<double> T = latent_A.t() * latent_A;
  const double c = std::pow(penalty.items / penalty.persons, 0.25);
  arma::Mat<double> G(k, k, arma::fill::zeros), H(k, k, arma::fill::zeros);
  if (!freedom.rotate) {
    // Each column alone: lambda_theta s^2 S_kk + lambda_A T_kk / s^2 is least at
    // s^4 = (lambda_A T_kk) / (lambda_theta S_kk).
    for (index_t a = 0; a < k; ++a) {
      if (!(S.at(a, a) > 0.0) || !(T.at(a, a) > 0.0)) return false;
      const double s = c * std::pow(T.at(a, a) / S.at(a, a), 0.25);
      G.at(a, a) = s;
      H.at(a, a) = 1.0 / s;
    }
  } else {
    // R upper triangular with R'R = T.
    arma::Mat<double> Rm;
    if (!arma::chol(Rm, T)) return false;
    const arma::Mat<double> M = Rm * S * Rm.t();
    std::vector<double> values(k), vectors(k * k);
    symmetric_eigen(M.memptr(), k, values.data(), vectors.data());
    const arma::Mat<double> Z(vectors.data(), k, k);
    double largest = 0.0;
    for (double v : values) largest = std::max(largest, v);
    const arma::Mat<double> RZ = Rm.t() * Z;
    const arma::Mat<double> SRZ = S * RZ;
    // The columns in a form of their own, the largest singular value first and each item
    // column's sum positive, so that consecutive iterations' estimates are comparable and
    // the extrapolation of their difference points along the fit's progress rather than
    // along a permutation or a sign.
    std::vector<index_t> order(k);
    for (index_t a = 0; a < k; ++a) order[a] = a;
    std::stable_sort(order.begin(), order.end(),
                     [&](index_t x, index_t y) { return values[x] > values[y]; });
    for (index_t c_out = 0; c_out < k; ++c_out) {
      const index_t a = order[c_out];
      // A singular value that rounding could have made leaves the product's rank short.
      if (!(values[a] > 1e-12 * largest) || !std::isfinite(values[a])) return false;
      const double sigma = std::sqrt(values[a]);
      G.col(c_out) = c * RZ.col(a) / std::sqrt(sigma);
      H.col(c_out) = SRZ.col(a) / (c * sigma * std::sqrt(sigma));
    }
  }
  theta_out.cols(1, k) = latent_theta * G;
  A_out.cols(1, k) = latent_A * H;
  if (freedom.rotate) {
    for (index_t a = 1; a < K; ++a) {
      if (arma::accu(A_out.col(a)) < 0.0) {
        A_out.col(a) *= -1.0;
        theta_out.col(a) *= -1.0;
      }
    }
  }
  return theta_out.is_finite() && A_out.is_finite();
}

}  // namespace newton_detail
}  // namespace tamsel

#endif
