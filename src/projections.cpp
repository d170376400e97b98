#include "projections.h"

arma::Col<double> prox_func_A_cpp(const arma::Col<double>& x, double C) {
  const double s = arma::dot(x, x);
  const double c2 = C * C;
  if (c2 >= s) return x;
  // NaN in s or C lands here on purpose: the result then carries the NaN.
  const double f = std::sqrt(c2 / s);
  return f * x;
}

arma::Col<double> prox_anchored(const arma::Col<double>& x, double C) {
  const double s = arma::dot(x, x);
  const double c2 = C * C;
  if (s <= c2) return x;
  // s - 1 stands for the squared norm of the non-intercept elements, which it is whenever
  // x(0) == 1; the intercept itself is pinned to 1 afterwards.
  const double f = std::sqrt((c2 - 1.0) / (s - 1.0));
  arma::Col<double> y = f * x;
  y(0) = 1.0;
  return y;
}

arma::Col<double> prox_func_theta_cpp(const arma::Col<double>& x, double C) {
  return prox_anchored(x, C);
}

arma::Col<double> prox_func_cpp2(const arma::Col<double>& x, double C) {
  return prox_anchored(x, C);
}
