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
for which in base new; do
  rev=$base_rev
  [ "$which" = new ] && rev=$new_rev
  mkdir -p "$work/src-$which" "$work/lib-$which"
  git archive "$rev" | tar -x -C "$work/src-$which"
  R CMD INSTALL --no-test-load --library="$work/lib-$which" "$work/src-$which" >"$work/install-$which.log" 2>&1 ||
    { cat "$work/install-$which.log"; exit 1; }
  echo "installed $which = $(git rev-parse --short "$rev")"
done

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
