#!/usr/bin/env bash
# Speed ratios on a busy machine: installs two commits side by side and times them in
# alternation on the same data, several rounds, keeping each build's fastest round. Each
# round chains single-iteration calls from a fixed start (chain.R), so the two builds do
# exactly the same iterations; the new build's calls include its two full objective
# evaluations per call, which a longer fit spreads over many iterations, so the ratios lean
# against it.
#
#   bash bench/ab.sh BASE_REV NEW_REV [SIZE] [ROUNDS] [ITERATIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/two-builds.sh
. bench/two-builds.sh
size=${3:-M}
rounds=${4:-3}
iterations=${5:-3}

work=$(mktemp -d /tmp/tamsel-ab.XXXXXX)
install_builds "$work" "$1" "$2"
for round in $(seq "$rounds"); do
  run_round "$work" "$round" bench/chain.R --size="$size" --iterations="$iterations"
done
report "$work"
