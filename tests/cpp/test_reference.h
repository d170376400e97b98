// An independent, deliberately plain statement of the block updates: loops instead of matrix
// products, one generic row search. The tests compare the core against it on small fixtures;
// it shares no code with the core, so a fault in one does not hide in the other.
#ifndef TAMSEL_TEST_REFERENCE_H
#define TAMSEL_TEST_REFERENCE_H

#include <cmath>
#include <functional>

#include "base/arma_config.h"

namespace reference {

using Vec = arma::Col<double>;
using Mat = arma::Mat<double>;

inline double squared_norm(const Vec& x) {
  double s = 0.0;
  for (arma::uword k = 0; k < x.n_elem; ++k) s += x[k] * x[k];
  return s;
}

inline Vec ball(const Vec& x, double C) {
  const double s = squared_norm(x);
  if (s <= C * C) return x;
  Vec y = x;
  const double f = std::sqrt(C * C / s);
  for (arma::uword k = 0; k < y.n_elem; ++k) y[k] *= f;
  return y;
}

inline Vec anchored_ball(const Vec& x, double C) {
  const double s = squared_norm(x);
  if (s <= C * C) return x;
  Vec y = x;
  const double f = std::sqrt((C * C - 1.0) / (s - 1.0));
  for (arma::uword k = 0; k < y.n_elem; ++k) y[k] *= f;
  y[0] = 1.0;
  return y;
}

struct Row {
  std::function<double(const Vec&)> objective;
  std::function<Vec(const Vec&)> direction;  // the gradient as the step uses it
  std::function<Vec(const Vec&)> project;
};

// Projected gradient step from x with step halving; with `further`, more steps follow while a
// step gains more than 100, the step length carrying over.
inline Vec search(const Row& row, Vec x, double first_step, double floor, bool further) {
  Vec g = row.direction(x);
  double t = first_step;
  auto candidate = [&] {
    Vec v = x;
    for (arma::uword k = 0; k < v.n_elem; ++k) v[k] = x[k] - t * g[k];
    return row.project(v);
  };
  Vec z = candidate();
  auto halve = [&] {
    while (row.objective(z) > row.objective(x) && t > floor) {
      t = t / 2.0;
      z = candidate();
    }
  };
  halve();
  while (further && row.objective(x) - row.objective(z) > 100.0) {
    x = z;
    g = row.direction(x);
    z = candidate();
    halve();
  }
  return z;
}

// Linear predictor of one row of `data_rows` (persons for A, items for theta) at v.
inline double predictor(const Mat& X, arma::uword r, const Vec& v) {
  double p = 0.0;
  for (arma::uword k = 0; k < v.n_elem; ++k) p += X(r, k) * v[k];
  return p;
}

// Loss of one person (X = A, data = row of Y) or one item (X = theta, data = column of Y).
// `cell(y, p)` is a cell's loss, `slope(y, p)` its derivative in p.
inline Row model_row(const Mat& X, const Vec& y, const Vec& w,
                     std::function<double(double, double)> cell,
                     std::function<double(double, double)> slope, const Vec& mask,
                     bool zero_intercept, std::function<Vec(const Vec&)> project) {
  const double n = static_cast<double>(y.n_elem);
  Row row;
  row.objective = [=](const Vec& v) {
    double s = 0.0;
    for (arma::uword r = 0; r < y.n_elem; ++r) s += w[r] * cell(y[r], predictor(X, r, v));
    return s / n;
  };
  row.direction = [=](const Vec& v) {
    Vec g(v.n_elem, arma::fill::zeros);
    for (arma::uword r = 0; r < y.n_elem; ++r) {
      const double d = w[r] * slope(y[r], predictor(X, r, v));
      for (arma::uword k = 0; k < v.n_elem; ++k) g[k] += d * X(r, k);
    }
    for (arma::uword k = 0; k < v.n_elem; ++k) g[k] = g[k] / n * mask[k];
    if (zero_intercept) g[0] = 0.0;
    return g;
  };
  row.project = project;
  return row;
}

inline Row linear_row(const Mat& X, const Vec& y, const Vec& w, double sigma_square,
                      const Vec& mask, bool zero_intercept,
                      std::function<Vec(const Vec&)> project) {
  return model_row(
      X, y, w, [=](double yy, double p) { return (yy - p) * (yy - p) / sigma_square; },
      [=](double yy, double p) { return -2.0 * (yy - p) / sigma_square; }, mask, zero_intercept,
      project);
}

inline Row poisson_row(const Mat& X, const Vec& y, const Vec& w, const Vec& mask,
                       bool zero_intercept, std::function<Vec(const Vec&)> project) {
  return model_row(
      X, y, w, [](double yy, double p) { return std::exp(p) - yy * p; },
      [](double yy, double p) { return std::exp(p) - yy; }, mask, zero_intercept, project);
}

// log(1 + exp(p)), written apart from the core's form.
inline double log_one_plus_exp(double p) {
  return p > 0.0 ? p + std::log1p(std::exp(-p)) : std::log1p(std::exp(p));
}

inline Row logistic_row(const Mat& X, const Vec& y, const Vec& w, const Vec& mask,
                        bool zero_intercept, std::function<Vec(const Vec&)> project) {
  return model_row(
      X, y, w, [](double yy, double p) { return log_one_plus_exp(p) - yy * p; },
      [](double yy, double p) { return 1.0 / (1.0 + std::exp(-p)) - yy; }, mask, zero_intercept,
      project);
}

inline Mat update_theta_linear(const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A,
                               double sigma_square, double C) {
  Mat out = theta;
  const Vec ones(theta.n_cols, arma::fill::ones);
  for (arma::uword i = 0; i < Y.n_rows; ++i) {
    const Row row = linear_row(A, Y.row(i).t(), Omega.row(i).t(), sigma_square, ones, true,
                               [C](const Vec& v) { return anchored_ball(v, C); });
    out.row(i) = search(row, theta.row(i).t(), 10.0, 1e-7, true).t();
  }
  return out;
}

inline Mat update_A_linear(const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega,
                           const Mat& theta, double sigma_square, double C) {
  Mat out = A;
  for (arma::uword j = 0; j < A.n_rows; ++j) {
    const Row row = linear_row(theta, Y.col(j), Omega.col(j), sigma_square, Q.row(j).t(), false,
                               [C](const Vec& v) { return ball(v, C); });
    out.row(j) = search(row, A.row(j).t(), 5.0, 1e-7, true).t();
  }
  return out;
}

inline Mat update_theta_poisson(const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A,
                                double C) {
  Mat out = theta;
  const Vec ones(theta.n_cols, arma::fill::ones);
  for (arma::uword i = 0; i < Y.n_rows; ++i) {
    const Row row = poisson_row(A, Y.row(i).t(), Omega.row(i).t(), ones, true,
                                [C](const Vec& v) { return anchored_ball(v, C); });
    out.row(i) = search(row, theta.row(i).t(), 10.0, 0.001, false).t();
  }
  return out;
}

inline Mat update_A_poisson(const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega,
                            const Mat& theta, double C) {
  Mat out = A;
  for (arma::uword j = 0; j < A.n_rows; ++j) {
    const Row row = poisson_row(theta, Y.col(j), Omega.col(j), Q.row(j).t(), false,
                                [C](const Vec& v) { return ball(v, C); });
    out.row(j) = search(row, A.row(j).t(), 10.0, 0.001, false).t();
  }
  return out;
}

// The logistic searches: one step per row, halving from 16 while above 0.001.
inline Mat update_theta_logistic(const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A,
                                 double C) {
  Mat out = theta;
  const Vec ones(theta.n_cols, arma::fill::ones);
  for (arma::uword i = 0; i < Y.n_rows; ++i) {
    const Row row = logistic_row(A, Y.row(i).t(), Omega.row(i).t(), ones, true,
                                 [C](const Vec& v) { return anchored_ball(v, C); });
    out.row(i) = search(row, theta.row(i).t(), 16.0, 0.001, false).t();
  }
  return out;
}

inline Mat update_A_logistic(const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega,
                             const Mat& theta, double C) {
  Mat out = A;
  for (arma::uword j = 0; j < A.n_rows; ++j) {
    const Row row = logistic_row(theta, Y.col(j), Omega.col(j), Q.row(j).t(), false,
                                 [C](const Vec& v) { return ball(v, C); });
    out.row(j) = search(row, A.row(j).t(), 16.0, 0.001, false).t();
  }
  return out;
}

}  // namespace reference

#endif
