#include "poisson_model.h"

#include <cmath>
#include <vector>

#include "fast_exp.h"

#include "block_updates.h"
#include "projections.h"

namespace {

using tamsel::index_t;

// One projected gradient step per row, halving from 10 while above 0.001.
const tamsel::LineSearchRule kPoissonRule{10.0, 0.001, false, 0.0};

// Sum of omega * (exp(s) - y * s); the size checks name y first, then omega, each against s.
template <class T>
double weighted_poisson_sum(const T& omega, const T& y, const T& s) {
  return arma::accu(omega % (arma::exp(s) - y % s));
}

// omega * (exp(s) - y); the checks name s against y, then omega against s.
arma::Col<double> weighted_poisson_residual(const arma::Col<double>& omega,
                                            const arma::Col<double>& y,
                                            const arma::Col<double>& s) {
  return omega % (arma::exp(s) - y);
}

// The cells of a person or an item: w * (exp(s) - y * s); the gradient is M' r / n, masked by
// the item's loading pattern when there is one. Along a line the linear predictor is s - t d,
// and exp(s - t d) = exp(s) exp(-t d). The search halves t from one candidate to the next,
// so after the first candidate each factor exp(-t d) is the square root of the one before:
// a square root instead of an exponential per cell. The factors only serve the line's values,
// which decide clear comparisons only, so the first may come from an exponential accurate to
// a few units in the last place; square roots halve relative errors, so they stay that
// accurate.
struct PoissonLoss {
  static constexpr bool prediction_first_in_subtraction = true;
  static constexpr const char* data_check = "element-wise multiplication";
  std::vector<double> exp_s, factor;
  double last_t = 0.0;
  bool chain_ok = false;

  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    double& scale) {
    exp_s.resize(n);
    double* ex = exp_s.data();
    return tamsel::sum_bounded(n, [=](index_t i, double& bound) {
      const double e = std::exp(s[i]);
      ex[i] = e;
      r[i] = w[i] * (e - y[i]);
      bound = std::fabs(w[i]) * (e + std::fabs(y[i])) * (1.0 + std::fabs(s[i]));
      return w[i] * (e - y[i] * s[i]);
    }, scale);
  }
  double cell(double y, double w, double s) const { return w * (std::exp(s) - y * s); }
  double direct_sum(const double* y, const double* w, const double* s, index_t n,
                    double& scale) const {
    return tamsel::sum_cells(n, [=](index_t i) { return cell(y[i], w[i], s[i]); }, scale);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    if (q == nullptr) {
      for (index_t k = 0; k < K; ++k) g[k] = u[k] / n;
    } else {
      for (index_t k = 0; k < K; ++k) g[k] = (u[k] / n) * q[k];
    }
  }
  // The factored form needs every exp(s) and every factor well inside the range of normal
  // doubles; otherwise, and for non-finite predictors or directions, each candidate is
  // evaluated cell by cell, so that NaN and infinity come out as the direct sum gives them.
  bool prepare_line(const double*, const double*, const double* s, const double* d, index_t n,
                    double) {
    last_t = 0.0;
    chain_ok = false;
    factor.resize(n);
    const double* ex = exp_s.data();
    const double check = tamsel::sum_terms(n, [=](index_t i) {
      return s[i] * 0.0 + d[i] * 0.0 + (in_range(ex[i]) ? 0.0 : 1.0);
    });
    return check == 0.0;
  }
  // scale bounds the terms and the error that rounding in the factored form can bring.
  bool line_sum(double t, const double* y, const double* w, const double* s, const double* d,
                index_t n, double& S, double& scale) {
    double* f = factor.data();
    const double* ex = exp_s.data();
    if (chain_ok && t * 2.0 == last_t) {
      tamsel::sqrt_in_place(f, n);
    } else {
      tamsel::exp_approx(d, -t, f, n);
      bool ok = true;
      for (index_t i = 0; i < n; ++i) ok = ok && in_range(f[i]);
      chain_ok = ok;
    }
    last_t = t;
    if (!chain_ok) return false;
    S = tamsel::sum_bounded(n, [=](index_t i, double& bound) {
      const double m = s[i] - t * d[i];
      const double e = ex[i] * f[i];
      bound = std::fabs(w[i]) * (e + std::fabs(y[i])) * (1.0 + std::fabs(s[i]) + std::fabs(t * d[i]));
      return w[i] * (e - y[i] * m);
    }, scale);
    return std::isfinite(scale);
  }

 private:
  static bool in_range(double v) { return v > 1e-150 && v < 1e150; }
};

}  // namespace

double neg_loglik_poisson(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                          const arma::Mat<double>& Omega) {
  const double total = weighted_poisson_sum(Omega, Y, M);
  return total / static_cast<double>(Y.n_rows) / static_cast<double>(Y.n_cols);
}

double neg_loglik_poisson_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                const arma::Mat<double>& A, const arma::Col<double>& theta_i) {
  const arma::Col<double> s = A * theta_i;
  return weighted_poisson_sum(omega_i, y_i, s) / static_cast<double>(y_i.n_elem);
}

double neg_loglik_poisson_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                const arma::Col<double>& a_j, const arma::Mat<double>& theta) {
  const arma::Col<double> s = theta * a_j;
  return weighted_poisson_sum(omega_j, y_j, s) / static_cast<double>(y_j.n_elem);
}

arma::Col<double> grad_neg_loglik_poisson_thetai_cpp(const arma::Col<double>& y_i,
                                                     const arma::Col<double>& omega_i,
                                                     const arma::Mat<double>& A,
                                                     const arma::Col<double>& theta_i) {
  const arma::Col<double> s = A * theta_i;
  const arma::Col<double> r = weighted_poisson_residual(omega_i, y_i, s);
  const arma::Col<double> u = A.t() * r;
  return u / static_cast<double>(y_i.n_elem);
}

arma::Col<double> grad_neg_loglik_poisson_A_j_cpp(const arma::Col<double>& y_j,
                                                  const arma::Col<double>& omega_j,
                                                  const arma::Col<double>& a_j,
                                                  const arma::Col<double>& q_j,
                                                  const arma::Mat<double>& theta) {
  const arma::Col<double> s = theta * a_j;
  const arma::Col<double> r = weighted_poisson_residual(omega_j, y_j, s);
  const arma::Col<double> u = theta.t() * r;
  return (u / static_cast<double>(y_j.n_elem)) % q_j;
}

arma::Mat<double> Update_theta_poisson_cpp(const arma::Mat<double>& theta,
                                           const arma::Mat<double>& Y,
                                           const arma::Mat<double>& Omega,
                                           const arma::Mat<double>& A, double C, int n_threads) {
  return tamsel::update_persons(theta, Y, Omega, A, C, PoissonLoss{}, kPoissonRule, n_threads);
}

arma::Mat<double> Update_A_poisson_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                       const arma::Mat<double>& theta, double C, int n_threads) {
  return tamsel::update_items(A, Q, Y, Omega, theta, C, PoissonLoss{}, kPoissonRule, n_threads,
                              nullptr);
}

FitResult cjmle_poisson_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                            arma::Mat<double> theta, arma::Mat<double> A,
                            const arma::Mat<double>& Q, double C, double tol,
                            const InterruptCheck& check_interrupt, int n_threads) {
  const tamsel::BlockModel<PoissonLoss, PoissonLoss> model{
      Y, Omega, Q, C, PoissonLoss{}, PoissonLoss{}, kPoissonRule, kPoissonRule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), tol,
                                           check_interrupt);
}
