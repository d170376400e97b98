// Every model's entry points with its settings bound in (the linear model's variance), so that
// one table of cases runs on all of them, and each model's fixtures for the properties that
// every model must have (model_rows()). A new model is one more builder here, one more row of
// model_rows() and one more row in each table of worked cases.
#ifndef TAMSEL_TEST_MODELS_H
#define TAMSEL_TEST_MODELS_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/arma_config.h"
#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/poisson/poisson_model.h"
#include "test_reference.h"
#include "test_support.h"

namespace tamsel_test {

using namespace tamsel;

using Vec = arma::Col<double>;
using Mat = arma::Mat<double>;

// Counts from 0 to 5, deterministic.
inline Mat counts(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::floor(2.5 * (wavy(n_rows, n_cols, seed) + 1.0));
}

// 0/1 weights: 1 where wavy() lies above `cut`.
inline Mat indicator(arma::uword n_rows, arma::uword n_cols, double seed, double cut = -0.5) {
  return arma::conv_to<Mat>::from(wavy(n_rows, n_cols, seed) > cut);
}

struct ModelFunctions {
  std::string name;
  // How the straightforward form of the model meets its data, which fixes the matrix
  // library's size errors: the operation that combines the data with the predictions in the
  // objective (y - p, or y % p), and whether the gradient's subtraction names the prediction
  // first (exp(p) - y) or the data (y - p).
  std::string data_operation;
  bool prediction_first = false;
  // Data of the model's kind.
  std::function<Mat(arma::uword n_rows, arma::uword n_cols, double seed)> data;

  std::function<double(const Mat& M, const Mat& Y, const Mat& Omega)> objective;
  std::function<double(const Vec& y, const Vec& omega, const Mat& A, const Vec& theta_i)>
      person_objective;
  std::function<double(const Vec& y, const Vec& omega, const Vec& a, const Mat& theta)>
      item_objective;
  std::function<Vec(const Vec& y, const Vec& omega, const Mat& A, const Vec& theta_i)>
      person_gradient;
  std::function<Vec(const Vec& y, const Vec& omega, const Vec& a, const Vec& q, const Mat& theta)>
      item_gradient;

  using UpdateTheta =
      std::function<Mat(const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C)>;
  using UpdateA = std::function<Mat(const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega,
                                    const Mat& theta, double C)>;
  UpdateTheta update_theta, reference_theta;  // the core's, and the plain reference's
  UpdateA update_A, reference_A;
  // The core's on the given number of threads.
  std::function<Mat(const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C,
                    int n_threads)>
      threaded_theta;
  std::function<Mat(const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                    double C, int n_threads)>
      threaded_A;

  std::function<FitResult(const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A,
                          const Mat& Q, double C, double tol, const InterruptCheck& check)>
      fit;
  // The fit with every control of the driver.
  std::function<FitResult(const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A,
                          const Mat& Q, double C, const FitControl& control)>
      controlled_fit;
};

inline void PrintTo(const ModelFunctions& m, std::ostream* os) {
  *os << m.name;
}

inline ModelFunctions linear_functions(double sigma_square) {
  ModelFunctions m;
  m.name = "Linear";
  m.data_operation = "subtraction";
  m.prediction_first = false;
  m.data = [](arma::uword n_rows, arma::uword n_cols, double seed) {
    return wavy(n_rows, n_cols, seed, 3.0);
  };
  m.objective = [=](const Mat& M, const Mat& Y, const Mat& Omega) {
    return neg_loglik_linear(M, Y, sigma_square, Omega);
  };
  m.person_objective = [=](const Vec& y, const Vec& omega, const Mat& A, const Vec& theta_i) {
    return neg_loglik_linear_i_cpp(y, omega, A, theta_i, sigma_square);
  };
  m.item_objective = [=](const Vec& y, const Vec& omega, const Vec& a, const Mat& theta) {
    return neg_loglik_linear_j_cpp(y, omega, a, theta, sigma_square);
  };
  m.person_gradient = [=](const Vec& y, const Vec& omega, const Mat& A, const Vec& theta_i) {
    return grad_neg_loglik_linear_thetai_cpp(y, omega, A, theta_i, sigma_square);
  };
  m.item_gradient = [=](const Vec& y, const Vec& omega, const Vec& a, const Vec& q,
                        const Mat& theta) {
    return grad_neg_loglik_linear_A_j_cpp(y, omega, a, q, theta, sigma_square);
  };
  m.update_theta = [=](const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C) {
    return Update_theta_linear_cpp(theta, Y, Omega, A, sigma_square, C);
  };
  m.reference_theta = [=](const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A,
                          double C) {
    return reference::update_theta_linear(theta, Y, Omega, A, sigma_square, C);
  };
  m.update_A = [=](const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                   double C) {
    return Update_A_linear_cpp(A, Q, Y, Omega, theta, sigma_square, C);
  };
  m.reference_A = [=](const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                      double C) {
    return reference::update_A_linear(A, Q, Y, Omega, theta, sigma_square, C);
  };
  m.threaded_theta = [=](const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C,
                         int n_threads) {
    return Update_theta_linear_cpp(theta, Y, Omega, A, sigma_square, C, n_threads);
  };
  m.threaded_A = [=](const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                     double C, int n_threads) {
    return Update_A_linear_cpp(A, Q, Y, Omega, theta, sigma_square, C, n_threads);
  };
  m.fit = [=](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A, const Mat& Q,
              double C, double tol, const InterruptCheck& check) {
    return cjmle_linear_fit(Y, Omega, theta, A, Q, sigma_square, C, tol, check);
  };
  m.controlled_fit = [=](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A,
                         const Mat& Q, double C, const FitControl& control) {
    return cjmle_linear_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q), theta, A,
                            sigma_square, C, control);
  };
  return m;
}

inline ModelFunctions poisson_functions() {
  ModelFunctions m;
  m.name = "Poisson";
  m.data_operation = "element-wise multiplication";
  m.prediction_first = true;
  m.data = counts;
  m.objective = [](const Mat& M, const Mat& Y, const Mat& Omega) {
    return neg_loglik_poisson(M, Y, Omega);
  };
  m.person_objective = neg_loglik_poisson_i_cpp;
  m.item_objective = neg_loglik_poisson_j_cpp;
  m.person_gradient = grad_neg_loglik_poisson_thetai_cpp;
  m.item_gradient = grad_neg_loglik_poisson_A_j_cpp;
  m.update_theta = [](const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C) {
    return Update_theta_poisson_cpp(theta, Y, Omega, A, C);
  };
  m.reference_theta = reference::update_theta_poisson;
  m.update_A = [](const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                  double C) { return Update_A_poisson_cpp(A, Q, Y, Omega, theta, C); };
  m.reference_A = reference::update_A_poisson;
  m.threaded_theta = Update_theta_poisson_cpp;
  m.threaded_A = Update_A_poisson_cpp;
  m.fit = [](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A, const Mat& Q, double C,
             double tol, const InterruptCheck& check) {
    return cjmle_poisson_fit(Y, Omega, theta, A, Q, C, tol, check);
  };
  m.controlled_fit = [](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A,
                        const Mat& Q, double C, const FitControl& control) {
    return cjmle_poisson_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q), theta, A, C,
                             control);
  };
  return m;
}

// 0/1 data, deterministic.
inline Mat binary(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::conv_to<Mat>::from(wavy(n_rows, n_cols, seed) > 0.0);
}

inline ModelFunctions logistic_functions() {
  ModelFunctions m;
  m.name = "Logistic";
  m.data_operation = "element-wise multiplication";
  m.prediction_first = true;
  m.data = binary;
  m.objective = [](const Mat& M, const Mat& Y, const Mat& Omega) {
    return neg_loglik_logistic(M, Y, Omega);
  };
  m.person_objective = neg_loglik_logistic_i_cpp;
  m.item_objective = neg_loglik_logistic_j_cpp;
  m.person_gradient = grad_neg_loglik_logistic_thetai_cpp;
  m.item_gradient = grad_neg_loglik_logistic_A_j_cpp;
  m.update_theta = [](const Mat& theta, const Mat& Y, const Mat& Omega, const Mat& A, double C) {
    return Update_theta_logistic_cpp(theta, Y, Omega, A, C);
  };
  m.reference_theta = reference::update_theta_logistic;
  m.update_A = [](const Mat& A, const Mat& Q, const Mat& Y, const Mat& Omega, const Mat& theta,
                  double C) { return Update_A_logistic_cpp(A, Q, Y, Omega, theta, C); };
  m.reference_A = reference::update_A_logistic;
  m.threaded_theta = Update_theta_logistic_cpp;
  m.threaded_A = Update_A_logistic_cpp;
  m.fit = [](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A, const Mat& Q, double C,
             double tol, const InterruptCheck& check) {
    return cjmle_logistic_fit(Y, Omega, theta, A, Q, C, tol, check);
  };
  m.controlled_fit = [](const Mat& Y, const Mat& Omega, const Mat& theta, const Mat& A,
                        const Mat& Q, double C, const FitControl& control) {
    return cjmle_logistic_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q), theta, A,
                              C, control);
  };
  return m;
}

// The matrix library's size error of `model`'s data against its predictions, in the
// objective and in the gradient's subtraction (both given as the data's and the prediction's
// shapes).
inline std::string objective_data_error(const ModelFunctions& model, const char* data,
                                        const char* prediction) {
  return dims(model.data_operation.c_str(), data, prediction);
}
inline std::string gradient_data_error(const ModelFunctions& model, const char* data,
                                       const char* prediction) {
  return model.prediction_first ? dims("subtraction", prediction, data)
                                : dims("subtraction", data, prediction);
}

// ---- fixtures of every model -----------------------------------------------------------------

// Data, weights, persons, items and a loading pattern for the block updates.
struct UpdateCase {
  std::string name;
  ModelFunctions model;
  Mat Y, Omega, theta, A, Q;
  double C;
};

inline void PrintTo(const UpdateCase& c, std::ostream* os) {
  *os << c.name;
}

inline UpdateCase update_case(const ModelFunctions& model, const std::string& name, arma::uword N,
                              arma::uword J, arma::uword K, double seed, double theta_scale,
                              double A_scale, double C) {
  UpdateCase f;
  f.name = model.name + name;
  f.model = model;
  f.Y = model.data(N, J, seed);
  f.Omega = indicator(N, J, seed + 0.5);
  f.theta = with_intercept(wavy(N, K - 1, seed + 1.0, theta_scale));
  f.A = wavy(J, K, seed + 2.0, A_scale);
  f.Q = indicator(J, K, seed + 3.0, -0.6);
  f.C = C;
  return f;
}

inline UpdateCase linear_case(const std::string& name, arma::uword N, arma::uword J, arma::uword K,
                              double seed, double sigma_square, double C) {
  return update_case(linear_functions(sigma_square), name, N, J, K, seed, 1.5, 1.0, C);
}

inline UpdateCase poisson_case(const std::string& name, arma::uword N, arma::uword J, arma::uword K,
                               double seed, double scale, double C) {
  return update_case(poisson_functions(), name, N, J, K, seed, scale, scale, C);
}

inline UpdateCase logistic_case(const std::string& name, arma::uword N, arma::uword J,
                                arma::uword K, double seed, double scale, double C) {
  return update_case(logistic_functions(), name, N, J, K, seed, scale, scale, C);
}

// Persons, items and data at which the full objective is compared with the row objectives.
struct MeanFixture {
  ModelFunctions model;
  Mat theta, A, Y, Omega;
};

// A person (row 2 of theta, facing A) and an item (row 1 of A, facing theta) whose gradients
// are compared with central differences of their objectives at steps of h, to within tol.
struct GradientFixture {
  ModelFunctions model;
  Mat theta, A;
  Vec y_i, y_j;
  double h, tol;
};

// Each model with its fixtures for the properties that every model must have: adding a
// model adds a row.
struct ModelRow {
  ModelFunctions model;
  MeanFixture mean_of_rows;
  GradientFixture finite_differences;
  UpdateCase intercept, rows_of_Y, pattern_zeros, extra_columns;
};

inline void PrintTo(const ModelRow& r, std::ostream* os) {
  *os << r.model.name;
}

std::vector<ModelRow> model_rows();

inline std::string row_name(const ::testing::TestParamInfo<ModelRow>& info) {
  return info.param.model.name;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace tamsel_test

#endif
