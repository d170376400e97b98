#!/usr/bin/env bash
# Whole default calls at size M, two builds in alternation: in every round each model,
# solver and thread count runs once per build, in a fresh R process, base first, so that
# both meet the same load; the results are one line per run in WORK/calls.txt, which
# bench/kernels_table.R turns into the table of the fastest round of each.
#
#   bash bench/kernels.sh LIB_BASE LIB_NEW WORK [ROUNDS] [MODELS] [SOLVERS] [THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
base=$1
new=$2
work=$3
rounds=${4:-2}
models=${5:-linear,poisson,logistic,negbin}
solvers=${6:-newton,gradient}
threads=${7:-1,2}
mkdir -p "$work"
for _ in $(seq "$rounds"); do
  for model in ${models//,/ }; do
    for solver in ${solvers//,/ }; do
      for n in ${threads//,/ }; do
        for build in base new; do
          lib=$base
          [ "$build" = new ] && lib=$new
          BUILD=$build R_LIBS=$lib Rscript bench/kernels.R --part=call --data="$work/data" \
            --model="$model" --solver="$solver" --threads="$n" | tee -a "$work/calls.txt"
        done
      done
    done
  done
done
