#!/usr/bin/env bash
# Fits across 2 MPI processes of 1 thread against one process of 2 threads (bench/mpi.R), in
# alternating rounds, then the bytes sent per iteration at J = 1,000, K = 4 and two numbers
# of persons. Run with the package to be measured first on R_LIBS.
#
#   bash bench/mpi.sh [SIZE] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
size=${1:-M}
rounds=${2:-2}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
for round in $(seq "$rounds"); do
  echo "round $round"
  Rscript "$here/mpi.R" --size="$size" --threads=2 | grep "^RESULT"
  mpiexec --oversubscribe -np 2 Rscript "$here/mpi.R" --size="$size" --threads=1 --comm=0 |
    grep "^RESULT"
done
echo "bytes per iteration"
mpiexec --oversubscribe -np 2 Rscript "$here/mpi.R" --bytes=1 --N=5000,20000 --J=1000 \
  --threads=1 --comm=0 | grep "^RESULT"
