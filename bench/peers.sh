#!/usr/bin/env bash
# Runs bench/peers.R (Tamsel against softImpute and fastglmpca) with the package found first
# on R_LIBS, e.g.
#
#   R_LIBS=/path/to/lib bash bench/peers.sh --size=M --threads=2 [--models=linear,poisson]
#                                           [--seed=1] [--save=FILE.rds]
#
# A BLAS that threads (OpenBLAS, MKL) reads its thread count only at start-up, so it is fixed
# here to the --threads given, for the peers that do their work in BLAS calls.
set -euo pipefail
cd "$(dirname "$0")/.."
threads=2
for arg in "$@"; do
  case $arg in --threads=*) threads=${arg#--threads=} ;; esac
done
export OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads MKL_NUM_THREADS=$threads
exec Rscript bench/peers.R "$@"
