# shellcheck shell=bash
# Sourced by compare.sh and ab.sh, which measure two commits of the package against each
# other within one run.

# install_builds WORK BASE_REV NEW_REV: installs the two commits into WORK/lib-base and
# WORK/lib-new, from clean exports of the repository.
install_builds() {
  local work=$1 which rev
  for which in base new; do
    rev=$2
    [ "$which" = new ] && rev=$3
    mkdir -p "$work/src-$which" "$work/lib-$which"
    git archive "$rev" | tar -x -C "$work/src-$which"
    R CMD INSTALL --no-test-load --library="$work/lib-$which" "$work/src-$which" \
      >"$work/install-$which.log" 2>&1 || { cat "$work/install-$which.log"; exit 1; }
    echo "installed $which = $(git rev-parse --short "$rev")"
  done
}

# run_round WORK ROUND SCRIPT ARG...: one round of measurements, each in a fresh R process,
# the builds in alternation so that both meet the same load: the base build at one thread,
# then the new build at one and at two threads. Every run gets the ARGs, its --threads,
# --data=WORK/data (the data are simulated once, then read) and --save=WORK/base/ROUND or
# WORK/new/ROUND, where ratios.R finds the results.
run_round() {
  local work=$1 round=$2 script=$3 threads
  shift 3
  R_LIBS="$work/lib-base" Rscript "$script" "$@" --threads=1 --data="$work/data" \
    --save="$work/base/$round"
  for threads in 1 2; do
    R_LIBS="$work/lib-new" Rscript "$script" "$@" --threads="$threads" --data="$work/data" \
      --save="$work/new/$round"
  done
}

# report WORK: the ratios of all rounds, then the simulated data go (they take gigabytes at
# size L); the results and logs stay for a closer look.
report() {
  Rscript bench/ratios.R "$1/base" "$1/new"
  rm -rf "$1/data"
  echo "work directory: $1"
}
