#include "linear_model.h"

#include "projections.h"
#include "row_search.h"

namespace {

// Persons start each search at 10, items at 5; both keep stepping while a step gains > 100.
const LineSearchRule kPersonRule{10.0, 1e-7, true, 100.0};
const LineSearchRule kItemRule{5.0, 1e-7, true, 100.0};

struct PersonRow {
  arma::Col<double> x, omega, y;
  const arma::Mat<double>& A;
  double sigma_square, C;

  double objective(const arma::Col<double>& v) const {
    return neg_loglik_linear_i_cpp(y, omega, A, v, sigma_square);
  }
  arma::Col<double> gradient(const arma::Col<double>& v) const {
    arma::Col<double> g = grad_neg_loglik_linear_thetai_cpp(y, omega, A, v, sigma_square);
    g(0) = 0.0;  // the intercept never moves by a gradient step
    return g;
  }
  arma::Col<double> project(const arma::Col<double>& v) const { return prox_func_theta_cpp(v, C); }
};

struct ItemRow {
  arma::Col<double> q, x, omega, y;
  const arma::Mat<double>& theta;
  double sigma_square, C;

  double objective(const arma::Col<double>& v) const {
    return neg_loglik_linear_j_cpp(y, omega, v, theta, sigma_square);
  }
  arma::Col<double> gradient(const arma::Col<double>& v) const {
    return grad_neg_loglik_linear_A_j_cpp(y, omega, v, q, theta, sigma_square);
  }
  arma::Col<double> project(const arma::Col<double>& v) const { return prox_func_A_cpp(v, C); }
};

struct LinearModel {
  const arma::Mat<double>& Y;
  const arma::Mat<double>& Omega;
  const arma::Mat<double>& Q;
  double sigma_square, C;

  arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    return Update_theta_linear_cpp(theta, Y, Omega, A, sigma_square, C);
  }
  arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta) const {
    return Update_A_linear_cpp(A, Q, Y, Omega, theta, sigma_square, C);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    const arma::Mat<double> M = theta * A.t();
    return neg_loglik_linear(M, Y, sigma_square, Omega);
  }
};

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
                                          double sigma_square, double C) {
  auto make_row = [&](arma::uword i) {
    // The order of the cuts decides which index error a short matrix raises.
    arma::Col<double> x = theta.row(i).t();
    arma::Col<double> omega = Omega.row(i).t();
    arma::Col<double> y = Y.row(i).t();
    return PersonRow{std::move(x), std::move(omega), std::move(y), A, sigma_square, C};
  };
  return update_block(theta, Y.n_rows, make_row, kPersonRule);
}

arma::Mat<double> Update_A_linear_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                      const arma::Mat<double>& theta, double sigma_square, double C) {
  auto make_row = [&](arma::uword j) {
    arma::Col<double> q = Q.row(j).t();
    arma::Col<double> x = A.row(j).t();
    arma::Col<double> omega = Omega.col(j);
    arma::Col<double> y = Y.col(j);
    return ItemRow{std::move(q), std::move(x), std::move(omega), std::move(y), theta, sigma_square, C};
  };
  return update_block(A, A.n_rows, make_row, kItemRule);
}

FitResult cjmle_linear_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                           arma::Mat<double> theta, arma::Mat<double> A,
                           const arma::Mat<double>& Q, double sigma_square, double C, double tol,
                           const InterruptCheck& check_interrupt) {
  const LinearModel model{Y, Omega, Q, sigma_square, C};
  return alternate_until_converged(model, std::move(theta), std::move(A), tol, check_interrupt);
}
