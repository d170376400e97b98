#include "linear_model.h"

#include <cmath>

#include "block_updates.h"
#include "projections.h"

namespace {

using tamsel::index_t;

// Persons start each search at 10, items at 5; both keep stepping while a step gains > 100.
const tamsel::LineSearchRule kPersonRule{10.0, 1e-7, true, 100.0};
const tamsel::LineSearchRule kItemRule{5.0, 1e-7, true, 100.0};

// Along a line the residual is e + t d, so the weighted sum of squares is a quadratic in t:
// S0 + 2 t s1 + t^2 s2, whose two new coefficients take one pass per gradient step. s0abs
// and s2abs, the same sums over absolute terms, bound the size of the terms at any t.
struct QuadraticLine {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s0abs = 0.0, s2abs = 0.0;

  // The coefficients only decide clear comparisons, so they are summed plainly, in two
  // halves that run side by side, and divided by the variance once.
  bool prepare(const double* y, const double* w, const double* p, const double* d, index_t n,
               double S0, double sigma_square) {
    s0 = S0;
    // Named sums for the even and the odd cells: indexed by i & 1 they would stay in memory.
    double cross[2] = {}, square[2] = {}, abs_square[2] = {};
    auto add = [&](index_t i, int half) {
      const double dw = d[i] * w[i];
      cross[half] += (y[i] - p[i]) * dw;
      square[half] += d[i] * dw;
      abs_square[half] += std::fabs(d[i] * dw);
    };
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
      add(i, 0);
      add(i + 1, 1);
    }
    if (i < n) add(i, 0);
    s1 = (cross[0] + cross[1]) / sigma_square;
    s2 = (square[0] + square[1]) / sigma_square;
    s2abs = (abs_square[0] + abs_square[1]) / sigma_square;
    // Non-finite data or predictions are left to the direct evaluation, so that NaN and
    // infinity come out exactly as the cell-by-cell sum gives them.
    return std::isfinite(s0) && std::isfinite(s1) && std::isfinite(s2) && std::isfinite(s0abs) &&
           std::isfinite(s2abs);
  }
  bool value(double t, double& S, double& scale) const {
    S = s0 + t * (2.0 * s1 + t * s2);
    scale = s0abs + t * (2.0 * std::sqrt(s0abs * s2abs) + t * s2abs);
    return std::isfinite(S) && std::isfinite(scale);
  }
};

// The cells of a person or an item, and the weights r of the gradient M' r:
//   person: ((y - p)^2 * w) / sigma_square,  r = ((y - p) / sigma_square) * w,  g = -2 u / J;
//   item:   ((y - p)^2 / sigma_square) * w,  r = (y - p) * w,  g = -((2 / sigma_square) u / N) * q.
// The two orders of the operations differ only in rounding, but each is kept to the letter.
//
// A division by a power of two gives the same bits as a multiplication by its inverse, which
// is much faster; the default variance 1 is one.
template <bool kItem>
struct LinearLoss {
  static constexpr bool prediction_first_in_subtraction = false;
  static constexpr const char* data_check = "subtraction";
  double sigma_square;
  QuadraticLine line;
  bool power_of_two;
  double inverse;

  explicit LinearLoss(double variance)
      : sigma_square(variance), line(), power_of_two(is_power_of_two(variance)),
        inverse(1.0 / variance) {}

  static bool is_power_of_two(double v) {
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5 &&
           std::isnormal(1.0 / v);
  }
  double over_variance(double x) const { return power_of_two ? x * inverse : x / sigma_square; }
  double cell(double y, double w, double p) const {
    const double e = y - p;
    return kItem ? over_variance(e * e) * w : over_variance(e * e * w);
  }
  // The sum of |terms| at p bounds the size of the terms along the line (s0abs).
  double start_sums(const double* y, const double* w, const double* p, index_t n, double* r) {
    return tamsel::sum_cells(n, [=](index_t i) {
      const double e = y[i] - p[i];
      r[i] = kItem ? e * w[i] : over_variance(e) * w[i];
      return cell(y[i], w[i], p[i]);
    }, line.s0abs);
  }
  double direct_sum(const double* y, const double* w, const double* p, index_t n,
                    double& scale) const {
    return tamsel::sum_cells(n, [=](index_t i) { return cell(y[i], w[i], p[i]); }, scale);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    if (kItem) {
      const double c = 2.0 / sigma_square;
      for (index_t k = 0; k < K; ++k) g[k] = -((c * u[k]) / n) * q[k];
    } else {
      for (index_t k = 0; k < K; ++k) g[k] = (-2.0 * u[k]) / n;
    }
  }
  bool prepare_line(const double* y, const double* w, const double* p, const double* d, index_t n,
                    double S0) {
    return line.prepare(y, w, p, d, n, S0, sigma_square);
  }
  bool line_sum(double t, const double*, const double*, const double*, const double*, index_t,
                double& S, double& scale) {
    return line.value(t, S, scale);
  }
};

using LinearPersonLoss = LinearLoss<false>;
using LinearItemLoss = LinearLoss<true>;

}  // namespace

double neg_loglik_linear(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                         double sigma_square, const arma::Mat<double>& Omega) {
  const double total = arma::accu((Omega % arma::square(Y - M)) / sigma_square);
  return total / static_cast<double>(Y.n_rows) / static_cast<double>(Y.n_cols);
}

double neg_loglik_linear_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                               const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                               double sigma_square) {
  const arma::Col<double> p = A * theta_i;
  const double total = arma::accu((omega_i % arma::square(y_i - p)) / sigma_square);
  return total / static_cast<double>(y_i.n_elem);
}

double neg_loglik_linear_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                               const arma::Col<double>& a_j, const arma::Mat<double>& theta,
                               double sigma_square) {
  const arma::Col<double> p = theta * a_j;
  // Here the variance divides before the weight multiplies.
  const double total = arma::accu(omega_j % (arma::square(y_j - p) / sigma_square));
  return total / static_cast<double>(y_j.n_elem);
}

arma::Col<double> grad_neg_loglik_linear_thetai_cpp(const arma::Col<double>& y_i,
                                                    const arma::Col<double>& omega_i,
                                                    const arma::Mat<double>& A,
                                                    const arma::Col<double>& theta_i,
                                                    double sigma_square) {
  const arma::Col<double> p = A * theta_i;
  const arma::Col<double> r = omega_i % ((y_i - p) / sigma_square);
  const arma::Col<double> u = -2.0 * A.t() * r;
  return u / static_cast<double>(y_i.n_elem);
}

arma::Col<double> grad_neg_loglik_linear_A_j_cpp(const arma::Col<double>& y_j,
                                                 const arma::Col<double>& omega_j,
                                                 const arma::Col<double>& a_j,
                                                 const arma::Col<double>& q_j,
                                                 const arma::Mat<double>& theta,
                                                 double sigma_square) {
  const arma::Col<double> p = theta * a_j;
  const arma::Col<double> r = omega_j % (y_j - p);
  const double c = 2.0 / sigma_square;
  const arma::Col<double> u = c * theta.t() * r;
  return -(u / static_cast<double>(y_j.n_elem)) % q_j;
}

arma::Mat<double> Update_theta_linear_cpp(const arma::Mat<double>& theta, const arma::Mat<double>& Y,
                                          const arma::Mat<double>& Omega, const arma::Mat<double>& A,
                                          double sigma_square, double C, int n_threads) {
  return tamsel::update_persons(theta, Y, Omega, A, C, LinearPersonLoss(sigma_square),
                                kPersonRule, n_threads);
}

arma::Mat<double> Update_A_linear_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                      const arma::Mat<double>& theta, double sigma_square, double C,
                                      int n_threads) {
  return tamsel::update_items(A, Q, Y, Omega, theta, C, LinearItemLoss(sigma_square),
                              kItemRule, n_threads, nullptr);
}

FitResult cjmle_linear_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                           arma::Mat<double> theta, arma::Mat<double> A,
                           const arma::Mat<double>& Q, double sigma_square, double C, double tol,
                           const InterruptCheck& check_interrupt, int n_threads) {
  const tamsel::BlockModel<LinearPersonLoss, LinearItemLoss> model{
      Y, Omega, Q, C, LinearPersonLoss(sigma_square), LinearItemLoss(sigma_square),
      kPersonRule, kItemRule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), tol,
                                           check_interrupt);
}
