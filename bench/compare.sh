#!/usr/bin/env bash
# Installs two commits of the package into separate libraries and runs the same fits with
# each in one run, then prints the speed ratios and the largest difference of the estimates.
#
#   bash bench/compare.sh BASE_REV NEW_REV [SIZES] [TOL]
#
# SIZES defaults to "S M", TOL to 1e-4. Both builds fit the same data from the same start,
# and every run counts its iterations; ratios.R shows both counts where the builds differ.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/two-builds.sh
. bench/two-builds.sh
sizes=${3:-"S M"}
tol=${4:-1e-4}

work=$(mktemp -d /tmp/tamsel-compare.XXXXXX)
install_builds "$work" "$1" "$2"
for size in $sizes; do
  run_round "$work" 1 bench/bench.R --size="$size" --tol="$tol" --count=TRUE
done
report "$work"
