#!/usr/bin/env bash
# Builds bench/line_search.cpp against the core (as the core tests do: RcppArmadillo's
# headers, R's reference BLAS and LAPACK) and runs it on the given sizes.
#
#   bash bench/line-search.sh [N J K TOL THREADS SEED] ...   (default: two sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${WORK:-/tmp/tamsel-line-search}
mkdir -p "$work"
arma=$(Rscript -e "cat(system.file('include', package='RcppArmadillo'))")
# Every source of the core: the folders of src/ (the files r_*.cpp at its top are the R side).
mapfile -t srcs < <(find src -mindepth 2 -name '*.cpp' | LC_ALL=C sort)
g++ -std=gnu++14 -O2 -DNDEBUG -I src -isystem "$arma" "${srcs[@]}" bench/line_search.cpp \
  -llapack -lblas -lpthread -o "$work/line_search"
if [ "$#" -ge 6 ]; then
  "$work/line_search" "$@"
else
  for tol in 1e-6 1e-8; do
    "$work/line_search" 2000 200 2 "$tol" 2 1
    "$work/line_search" 10000 500 4 "$tol" 2 2
  done
fi
