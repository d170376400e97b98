// The .Call entries that R_init_Tamsel registers, declared once for the files that define
// them and for the registration, so that a definition cannot drift from its registered form.
#ifndef TAMSEL_R_ENTRIES_H
#define TAMSEL_R_ENTRIES_H

// As Rcpp includes R's headers, so that either may come first.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {

// The two model routines (r_model_routines.cpp).
SEXP _Tamsel_CJMLE_linear(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_, SEXP Q_, SEXP sigma_square_,
                          SEXP C_, SEXP tol_, SEXP flag_);
SEXP _Tamsel_confirm_CJMLE_poisson_cpp(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_, SEXP Q_, SEXP C_,
                                       SEXP tol_);

// The interface's data set, start and fit (r_data_entries.cpp).
SEXP _Tamsel_scan_data(SEXP Y_, SEXP Omega_, SEXP model_, SEXP absent_, SEXP n_threads_);
SEXP _Tamsel_default_start(SEXP data_, SEXP model_, SEXP n_factors_, SEXP Q_, SEXP C_, SEXP rounds_,
                           SEXP subspace_, SEXP n_threads_);
SEXP _Tamsel_fit_model(SEXP data_, SEXP theta_, SEXP A_, SEXP Q_, SEXP model_, SEXP parameters_,
                       SEXP C_, SEXP tol_, SEXP max_iter_, SEXP verbose_, SEXP n_threads_,
                       SEXP exact_, SEXP solver_, SEXP moves_, SEXP criterion_, SEXP penalty_);

// Fits across processes (r_mpi.cpp).
SEXP _Tamsel_mpi_built();
SEXP _Tamsel_mpi_setup(SEXP comm_);
SEXP _Tamsel_mpi_agree(SEXP comm_, SEXP message_);
SEXP _Tamsel_mpi_sum(SEXP comm_, SEXP x_);
SEXP _Tamsel_mpi_broadcast(SEXP comm_, SEXP bytes_);
SEXP _Tamsel_mpi_bytes_sent();
SEXP _Tamsel_fit_across(SEXP data_, SEXP theta_, SEXP A_, SEXP Q_, SEXP model_, SEXP parameters_,
                        SEXP C_, SEXP tol_, SEXP max_iter_, SEXP verbose_, SEXP n_threads_,
                        SEXP comm_, SEXP persons_, SEXP solver_, SEXP criterion_);
SEXP _Tamsel_start_across(SEXP data_, SEXP model_, SEXP n_factors_, SEXP Q_, SEXP C_, SEXP rounds_,
                          SEXP n_threads_, SEXP comm_, SEXP persons_, SEXP col_used_,
                          SEXP col_scaled_sum_);

// Cross-validation (r_fold_entries.cpp).
SEXP _Tamsel_fold_deal(SEXP data_, SEXP n_folds_, SEXP seed_);
SEXP _Tamsel_fold_mask(SEXP data_, SEXP deal_, SEXP fold_, SEXP n_threads_);
SEXP _Tamsel_held_out_loss(SEXP data_, SEXP deal_, SEXP fold_, SEXP theta_, SEXP A_, SEXP model_,
                           SEXP item_parameters_, SEXP n_threads_);

// Scores of new persons (r_score_entries.cpp).
SEXP _Tamsel_score_rows(SEXP data_, SEXP A_, SEXP model_, SEXP parameters_, SEXP C_, SEXP se_,
                        SEXP n_threads_, SEXP penalty_);
}

#endif
