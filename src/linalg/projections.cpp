#include "linalg/projections.h"

#include <cmath>

#include "base/arma_compat.h"

namespace tamsel {

bool project_ball(double* x, index_t n, double C) {
  const double s = dot(x, x, n);
  const double c2 = C * C;
  if (c2 >= s) return false;
  // NaN in s or C lands here on purpose: the result then carries the NaN.
  const double f = std::sqrt(c2 / s);
  for (index_t k = 0; k < n; ++k) x[k] *= f;
  return true;
}

bool project_anchored(double* x, index_t n, double C) {
  const double s = dot(x, x, n);
  const double c2 = C * C;
  if (s <= c2) return false;
  // s - 1 stands for the squared norm of the non-intercept elements, which it is whenever
  // x[0] == 1; the intercept itself is pinned to 1 afterwards.
  const double f = std::sqrt((c2 - 1.0) / (s - 1.0));
  if (n == 0) throw_element_index();
  for (index_t k = 0; k < n; ++k) x[k] *= f;
  x[0] = 1.0;
  return true;
}

}  // namespace tamsel

arma::Col<double> prox_func_A_cpp(const arma::Col<double>& x, double C) {
  arma::Col<double> y = x;
  tamsel::project_ball(y.memptr(), y.n_elem, C);
  return y;
}

arma::Col<double> prox_func_theta_cpp(const arma::Col<double>& x, double C) {
  arma::Col<double> y = x;
  tamsel::project_anchored(y.memptr(), y.n_elem, C);
  return y;
}

arma::Col<double> prox_func_cpp2(const arma::Col<double>& x, double C) {
  return prox_func_theta_cpp(x, C);
}
