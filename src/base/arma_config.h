// The one configuration of the matrix library, used by the package build and by the
// standalone core tests alike, so both exercise the same code paths.
#ifndef TAMSEL_BASE_ARMA_CONFIG_H
#define TAMSEL_BASE_ARMA_CONFIG_H

// Element counts are 32-bit: an R matrix is indexed by int, and a larger matrix must be
// refused rather than silently truncated.
#if !defined(ARMA_64BIT_WORD) && !defined(ARMA_32BIT_WORD)
#define ARMA_32BIT_WORD 1
#endif

// Products go straight to the BLAS that R (or the test build) links; no libarmadillo.
#define ARMA_DONT_USE_WRAPPER
#define ARMA_USE_BLAS
#define ARMA_USE_LAPACK

// Parallelism, where there is any, is the fitting code's own business.
#define ARMA_DONT_USE_OPENMP

// The core never writes to a console: failures are exceptions only.
#define ARMA_DONT_PRINT_EXCEPTIONS
#define ARMA_WARN_LEVEL 0

// Matrices are allocated as the core's large arrays are (see large_array.h).
#include "base/large_array.h"
#define ARMA_ALIEN_MEM_ALLOC_FUNCTION tamsel::acquire_memory
#define ARMA_ALIEN_MEM_FREE_FUNCTION tamsel::release_memory

#include <armadillo>

#endif
