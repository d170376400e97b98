#!/usr/bin/env bash
# Installs two commits of the package into separate libraries and runs the same fits with
# each in one run, then prints the speed ratios and the largest difference of the estimates.
#
#   bash bench/compare.sh BASE_REV NEW_REV [SIZES] [TOL]
#
# SIZES defaults to "S M", TOL to 1e-4. Both builds fit the same data from the same start;
# the new build also counts the iterations, which the base build makes as well.
set -euo pipefail
cd "$(dirname "$0")/.."
base_rev=$1
new_rev=$2
sizes=${3:-"S M"}
tol=${4:-1e-4}

work=$(mktemp -d /tmp/tamsel-compare.XXXXXX)
. bench/install-two.sh

for size in $sizes; do
  R_LIBS="$work/lib-base" Rscript bench/bench.R --size="$size" --tol="$tol" \
    --threads=1 --save="$work/out-base"
  for threads in 1 2; do
    count=FALSE
    [ "$threads" = 1 ] && count=TRUE
    R_LIBS="$work/lib-new" Rscript bench/bench.R --size="$size" --tol="$tol" \
      --threads="$threads" --count=$count --save="$work/out-new"
  done
done

Rscript bench/ratios.R "$work/out-base" "$work/out-new"
echo "work directory: $work"
