#include "poisson_model.h"

#include "projections.h"
#include "row_search.h"

namespace {

// One projected gradient step per row, halving from 10 while above 0.001.
const LineSearchRule kPoissonRule{10.0, 0.001, false, 0.0};

struct PersonRow {
  arma::Col<double> x, omega, y;
  const arma::Mat<double>& A;
  double C;

  double objective(const arma::Col<double>& v) const {
    return neg_loglik_poisson_i_cpp(y, omega, A, v);
  }
  arma::Col<double> gradient(const arma::Col<double>& v) const {
    arma::Col<double> g = grad_neg_loglik_poisson_thetai_cpp(y, omega, A, v);
    g(0) = 0.0;  // the intercept never moves by a gradient step
    return g;
  }
  arma::Col<double> project(const arma::Col<double>& v) const { return prox_func_cpp2(v, C); }
};

struct ItemRow {
  arma::Col<double> q, x, omega, y;
  const arma::Mat<double>& theta;
  double C;

  double objective(const arma::Col<double>& v) const {
    return neg_loglik_poisson_j_cpp(y, omega, v, theta);
  }
  arma::Col<double> gradient(const arma::Col<double>& v) const {
    return grad_neg_loglik_poisson_A_j_cpp(y, omega, v, q, theta);
  }
  arma::Col<double> project(const arma::Col<double>& v) const { return prox_func_A_cpp(v, C); }
};

struct PoissonModel {
  const arma::Mat<double>& Y;
  const arma::Mat<double>& Omega;
  const arma::Mat<double>& Q;
  double C;

  arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    return Update_theta_poisson_cpp(theta, Y, Omega, A, C);
  }
  arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta) const {
    return Update_A_poisson_cpp(A, Q, Y, Omega, theta, C);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    const arma::Mat<double> M = theta * A.t();
    return neg_loglik_poisson(M, Y, Omega);
  }
};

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
                                           const arma::Mat<double>& A, double C) {
  auto make_row = [&](arma::uword i) {
    // The order of the cuts decides which index error a short matrix raises.
    arma::Col<double> x = theta.row(i).t();
    arma::Col<double> omega = Omega.row(i).t();
    arma::Col<double> y = Y.row(i).t();
    return PersonRow{std::move(x), std::move(omega), std::move(y), A, C};
  };
  return update_block(theta, Y.n_rows, make_row, kPoissonRule);
}

arma::Mat<double> Update_A_poisson_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                       const arma::Mat<double>& theta, double C) {
  auto make_row = [&](arma::uword j) {
    arma::Col<double> q = Q.row(j).t();
    arma::Col<double> x = A.row(j).t();
    arma::Col<double> omega = Omega.col(j);
    arma::Col<double> y = Y.col(j);
    return ItemRow{std::move(q), std::move(x), std::move(omega), std::move(y), theta, C};
  };
  return update_block(A, A.n_rows, make_row, kPoissonRule);
}

FitResult cjmle_poisson_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                            arma::Mat<double> theta, arma::Mat<double> A,
                            const arma::Mat<double>& Q, double C, double tol,
                            const InterruptCheck& check_interrupt) {
  const PoissonModel model{Y, Omega, Q, C};
  return alternate_until_converged(model, std::move(theta), std::move(A), tol, check_interrupt);
}
