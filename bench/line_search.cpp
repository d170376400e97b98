// The study behind the logistic model's line-search constants: fits of data simulated from
// the model, from the default start, under each candidate rule, reporting the iterations to
// converge, the seconds and the objective reached. Built and run by bench/line-search.sh.
//
//   line_search N J K TOL THREADS SEED
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/data_scan.h"
#include "models/logistic/logistic_model.h"
#include "start/start.h"

using namespace tamsel;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: line_search N J K TOL THREADS SEED\n");
    return 2;
  }
  const tamsel::index_t N = std::atoi(argv[1]), J = std::atoi(argv[2]), K = std::atoi(argv[3]);
  const double tol = std::atof(argv[4]);
  const int threads = std::atoi(argv[5]);
  std::mt19937_64 rng(std::atoi(argv[6]));
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;

  // Simple structure as simulate_logistic() draws it: intercepts in [-1.5, 1.5], one loading
  // in [0.8, 1.6] per item, 10% of the cells missing.
  arma::Mat<double> theta(N, K + 1), A(J, K + 1, arma::fill::zeros);
  for (tamsel::index_t i = 0; i < N; ++i) {
    theta(i, 0) = 1.0;
    for (tamsel::index_t k = 1; k <= K; ++k) theta(i, k) = normal(rng);
  }
  for (tamsel::index_t j = 0; j < J; ++j) {
    A(j, 0) = -1.5 + 3.0 * unit(rng);
    A(j, 1 + (j * K) / J) = 0.8 + 0.8 * unit(rng);
  }
  arma::Mat<double> Y(N, J);
  for (tamsel::index_t j = 0; j < J; ++j) {
    for (tamsel::index_t i = 0; i < N; ++i) {
      const double m = arma::dot(theta.row(i), A.row(j));
      Y(i, j) = unit(rng) < 1.0 / (1.0 + std::exp(-m)) ? 1.0 : 0.0;
      if (unit(rng) < 0.1) Y(i, j) = NAN;
    }
  }
  const tamsel::DenseMatrix Yd = tamsel::DenseMatrix::of(Y);
  const tamsel::DenseCells cells = tamsel::DenseCells::with_missing(Yd, nullptr, nullptr);
  const tamsel::StartScale scale(tamsel::StartScale::kBinaryLogit);
  const tamsel::DataScan scan = tamsel::scan_data(cells, tamsel::DataKind::kBinary, scale, threads);
  tamsel::StartSettings settings;
  settings.n_factors = K;
  settings.C = 5.0;
  settings.n_threads = threads;
  const tamsel::StartValues start = tamsel::default_start(cells, scan, scale, settings, nullptr);

  struct Candidate {
    const char* name;
    tamsel::LineSearchRule rule;
  };
  // The search halves from the first step while the candidate is worse, down to the smallest
  // step; with further steps, a row keeps stepping while a step gains more than the given
  // amount (of its mean loss per cell).
  const Candidate candidates[] = {
      {"first 2", {2.0, 1e-3, false, 0.0}},
      {"first 4", {4.0, 1e-3, false, 0.0}},
      {"first 8", {8.0, 1e-3, false, 0.0}},
      {"first 16", {16.0, 1e-3, false, 0.0}},
      {"first 32", {32.0, 1e-3, false, 0.0}},
      {"first 16, min 1e-7", {16.0, 1e-7, false, 0.0}},
      {"first 16, further > 1e-4", {16.0, 1e-3, true, 1e-4}},
      {"first 16, further > 1e-6", {16.0, 1e-3, true, 1e-6}},
  };
  std::printf("N=%zu J=%zu K=%zu tol=%g threads=%d\n", static_cast<size_t>(N),
              static_cast<size_t>(J), static_cast<size_t>(K), tol, threads);
  std::printf("%-26s %10s %10s %12s %18s\n", "rule", "iterations", "seconds", "s/iteration",
              "objective");
  for (const Candidate& c : candidates) {
    FitControl control;
    control.tol = tol;
    control.max_iterations = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    const FitResult fit = cjmle_logistic_fit(cells, tamsel::Pattern::none(), start.theta, start.A,
                                             settings.C, control, threads, c.rule);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-26s %10zu %10.2f %12.4f %18.12f%s\n", c.name,
                static_cast<size_t>(fit.iterations), seconds,
                seconds / static_cast<double>(fit.iterations), fit.obj,
                fit.converged ? "" : " (not converged)");
    std::fflush(stdout);
  }
  return 0;
}
