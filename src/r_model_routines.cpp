// The two registered model routines: their arguments converted by Rcpp's and
// RcppArmadillo's rules, the fit of the plain matrices, and the result list.
#include "r_arguments.h"
#include "r_entries.h"

#include "base/element_count.h"

namespace {

using tamsel::check_element_count;
using tamsel::cjmle_linear_fit;
using tamsel::cjmle_poisson_fit;
using tamsel::FitResult;
using tamsel_r::check_interrupt;
using tamsel_r::copy_matrix;
using tamsel_r::to_r_matrix;

// A matrix argument that the model only reads. A double matrix is used in place, without a
// copy; anything else is first coerced by R to a new double vector, which `storage` keeps
// protected for the life of this object.
class ReadOnlyMatrix {
 public:
  explicit ReadOnlyMatrix(SEXP x)
      : storage_(x),
        mat_(storage_.begin(), checked_rows(storage_), storage_.ncol(), /*copy_aux_mem=*/false,
             /*strict=*/true) {}
  const arma::Mat<double>& get() const { return mat_; }

 private:
  static int checked_rows(const Rcpp::NumericMatrix& m) {
    check_element_count(m.nrow(), m.ncol());
    return m.nrow();
  }
  Rcpp::NumericMatrix storage_;
  const arma::Mat<double> mat_;
};

// The number of threads for the block updates of these routines, whose argument lists have
// no place for it: the option "Tamsel.n_threads", read once per call, which a user may set.
// Unset, they run on one thread. The interface passes its own count to its entries instead
// and leaves the option alone.
int thread_count() {
  SEXP option = Rf_GetOption1(Rf_install("Tamsel.n_threads"));
  if (Rf_length(option) != 1 || !(Rf_isInteger(option) || Rf_isReal(option))) return 1;
  const double n = Rf_asReal(option);
  if (!(n >= 1.0)) return 1;
  return static_cast<int>(std::min(n, 64.0));
}

}  // namespace

Rcpp::List CJMLE_linear(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                        arma::Mat<double> theta, arma::Mat<double> A, const arma::Mat<double>& Q,
                        double sigma_square, double C, double tol, int n_threads = 1) {
  FitResult fit = cjmle_linear_fit(Y, Omega, std::move(theta), std::move(A), Q, sigma_square, C,
                                   tol, check_interrupt, n_threads);
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  Rcpp::List out = Rcpp::List::create(A_out, theta_out, sigma_square, fit.obj);
  out.attr("names") = Rcpp::CharacterVector::create("A", "theta", "sigma_square", "obj");
  return out;
}

Rcpp::List confirm_CJMLE_poisson_cpp(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                     arma::Mat<double> theta, arma::Mat<double> A,
                                     const arma::Mat<double>& Q, double C, double tol,
                                     int n_threads = 1) {
  // Unlike a plain translation of the algorithm, the Poisson fit also answers a user
  // interrupt between iterations: a slow or non-converging fit must not cost the session.
  FitResult fit = cjmle_poisson_fit(Y, Omega, std::move(theta), std::move(A), Q, C, tol,
                                    check_interrupt, n_threads);
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  Rcpp::List out = Rcpp::List::create(A_out, theta_out, fit.obj);
  out.attr("names") = Rcpp::CharacterVector::create("A", "theta", "obj");
  return out;
}

// Each conversion below is a statement of its own, so the order in which bad arguments are
// reported is fixed here and not by a compiler's order of evaluating function arguments.

extern "C" SEXP _Tamsel_CJMLE_linear(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_, SEXP Q_,
                                     SEXP sigma_square_, SEXP C_, SEXP tol_, SEXP flag_) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_threads = thread_count();
  const ReadOnlyMatrix Y(Y_);
  const ReadOnlyMatrix Omega(Omega_);
  const ReadOnlyMatrix Q(Q_);
  // The routine's last argument is checked as a logical, as its callers know it, and then
  // unused: no fit of the linear model depends on it.
  static_cast<void>(Rcpp::as<bool>(flag_));
  const double tol = Rcpp::as<double>(tol_);
  const double C = Rcpp::as<double>(C_);
  const double sigma_square = Rcpp::as<double>(sigma_square_);
  arma::Mat<double> A = copy_matrix(A_);
  arma::Mat<double> theta = copy_matrix(theta_);
  result = CJMLE_linear(Y.get(), Omega.get(), std::move(theta), std::move(A), Q.get(), sigma_square,
                        C, tol, n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Tamsel_confirm_CJMLE_poisson_cpp(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_,
                                                  SEXP Q_, SEXP C_, SEXP tol_) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_threads = thread_count();
  const ReadOnlyMatrix Y(Y_);
  const ReadOnlyMatrix Omega(Omega_);
  const ReadOnlyMatrix Q(Q_);
  const double tol = Rcpp::as<double>(tol_);
  const double C = Rcpp::as<double>(C_);
  arma::Mat<double> A = copy_matrix(A_);
  arma::Mat<double> theta = copy_matrix(theta_);
  result = confirm_CJMLE_poisson_cpp(Y.get(), Omega.get(), std::move(theta), std::move(A), Q.get(),
                                     C, tol, n_threads);
  return result;
  END_RCPP
}
