// Helpers shared by the core tests: error matching, NaN-aware comparisons and deterministic
// fixtures.
#ifndef TAMSEL_TEST_SUPPORT_H
#define TAMSEL_TEST_SUPPORT_H

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "base/arma_config.h"

namespace tamsel_test {

using namespace tamsel;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Size errors must be plain std::logic_error; index errors std::out_of_range (itself a
// logic_error, which is why the two are told apart by exact type).
enum class ErrorKind { kSize, kIndex };

inline const char* kind_name(ErrorKind kind) {
  return kind == ErrorKind::kSize ? "std::logic_error" : "std::out_of_range";
}

inline ::testing::AssertionResult FailsWith(const std::function<void()>& call, ErrorKind kind,
                                            const std::string& message) {
  try {
    call();
  } catch (const std::exception& e) {
    const bool type_ok = kind == ErrorKind::kSize ? typeid(e) == typeid(std::logic_error)
                                                  : typeid(e) == typeid(std::out_of_range);
    if (type_ok && message == e.what()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << kind_name(kind) << " \"" << message << "\", got " << typeid(e).name()
           << " \"" << e.what() << "\"";
  } catch (...) {
    return ::testing::AssertionFailure()
           << "expected " << kind_name(kind) << ", got a non-standard exception";
  }
  return ::testing::AssertionFailure()
         << "expected " << kind_name(kind) << " \"" << message << "\", but nothing was thrown";
}

// One failing call and the error it must raise, for tables of error cases.
struct ErrorCase {
  std::string name;
  std::function<void()> call;
  ErrorKind kind;
  std::string message;
};

inline void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// The matrix library's size-error text, operands in the order given.
inline std::string dims(const char* operation, const char* first, const char* second) {
  return std::string(operation) + ": incompatible matrix dimensions: " + first + " and " + second;
}

inline std::string error_case_name(const ::testing::TestParamInfo<ErrorCase>& info) {
  return info.param.name;
}

inline bool same_value(double a, double b, double tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= tol;
}

// Element-wise comparison with an absolute tolerance; NaN matches NaN and infinities must
// match exactly. tol = 0 asks for bitwise-equal finite values.
inline ::testing::AssertionResult MatNear(const arma::Mat<double>& actual,
                                          const arma::Mat<double>& expected, double tol) {
  if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols) {
    return ::testing::AssertionFailure()
           << "shape " << actual.n_rows << "x" << actual.n_cols << ", expected " << expected.n_rows
           << "x" << expected.n_cols;
  }
  for (arma::uword c = 0; c < actual.n_cols; ++c) {
    for (arma::uword r = 0; r < actual.n_rows; ++r) {
      if (!same_value(actual(r, c), expected(r, c), tol)) {
        std::ostringstream out;
        out.precision(17);
        out << "element (" << r << ", " << c << "): " << actual(r, c) << ", expected "
            << expected(r, c) << " (tolerance " << tol << ")";
        return ::testing::AssertionFailure() << out.str();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult Identical(const arma::Mat<double>& actual,
                                            const arma::Mat<double>& expected) {
  return MatNear(actual, expected, 0.0);
}

// Deterministic, irregular values in [-amplitude, amplitude]: fixtures without an RNG.
inline arma::Mat<double> wavy(arma::uword n_rows, arma::uword n_cols, double seed,
                              double amplitude = 1.0) {
  arma::Mat<double> m(n_rows, n_cols);
  for (arma::uword c = 0; c < n_cols; ++c) {
    for (arma::uword r = 0; r < n_rows; ++r) {
      m(r, c) = amplitude * std::sin(seed + 1.37 * static_cast<double>(r) +
                                     2.71 * static_cast<double>(c) + 0.11 * r * c);
    }
  }
  return m;
}

// A 1x1 matrix; brace-initialising one is ambiguous.
inline arma::Mat<double> scalar(double value) {
  arma::Mat<double> m(1, 1);
  m(0, 0) = value;
  return m;
}

// Person parameters with the intercept column of ones in front.
inline arma::Mat<double> with_intercept(const arma::Mat<double>& rest) {
  return arma::join_rows(arma::ones<arma::Mat<double>>(rest.n_rows, 1), rest);
}

// A fit's problem for a model ("linear", "poisson", "negbin", or binary data for any other
// name): data from two factors, a few cells unused, a start, and a pattern with one zero.
struct ModelProblem {
  arma::Mat<double> Y, Omega, theta, A, Q;
};
inline ModelProblem model_problem(const std::string& model, arma::uword N, arma::uword J) {
  using arma::Mat;
  ModelProblem p;
  const Mat<double> m =
      with_intercept(wavy(N, 2, 0.3, 0.9)) * with_intercept(wavy(J, 2, 1.1, 0.7)).t();
  // Counts: Poisson-like, or overdispersed (a factor up to 1.8 either way on the mean).
  p.Y = model == "linear" ? m + wavy(N, J, 2.0, 0.3)
        : model == "poisson"
            ? Mat<double>(arma::floor(arma::exp(m) + 0.5 * (wavy(N, J, 3.0) + 1.0)))
        : model == "negbin"
            ? Mat<double>(arma::floor(arma::exp(m + 0.6 * wavy(N, J, 7.0)) + 0.5))
            : Mat<double>(arma::conv_to<Mat<double>>::from(m + wavy(N, J, 4.0) > 0.0));
  p.Omega.ones(N, J);
  for (arma::uword i = 0; i < N; ++i) p.Omega(i, (3 * i + 1) % J) = 0.0;
  p.theta = with_intercept(wavy(N, 2, 5.0, 0.5));
  p.A = wavy(J, 3, 6.0, 0.4);
  p.Q.ones(J, 3);
  p.Q(0, 2) = 0.0;
  return p;
}

}  // namespace tamsel_test

#endif
