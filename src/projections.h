// Projections that keep person and item vectors inside the ball of radius C.
#ifndef TAMSEL_PROJECTIONS_H
#define TAMSEL_PROJECTIONS_H

#include "arma_config.h"

// Plain Euclidean ball projection, for item vectors.
arma::Col<double> prox_func_A_cpp(const arma::Col<double>& x, double C);

// Anchored projection for person vectors, whose first element is the intercept 1: when the
// vector lies outside the ball, its remaining elements are scaled so that, together with
// the intercept, the squared norm is C * C.
arma::Col<double> prox_anchored(const arma::Col<double>& x, double C);

// The names under which each model knows the anchored projection.
arma::Col<double> prox_func_theta_cpp(const arma::Col<double>& x, double C);
arma::Col<double> prox_func_cpp2(const arma::Col<double>& x, double C);

#endif
