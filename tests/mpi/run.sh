#!/usr/bin/env bash
# Runs the fits across MPI processes: tests/mpi/cases.R under 1, 2 and 3 processes (its
# checks counted by process 0), and each fault of tests/mpi/faults.R under 2 and 3 processes
# (one test each: every process must report the same error, naming the faulty process, and
# the job must end). Writes "passed failed skipped" to the file given as the first argument.
# Without mpiexec, or with a Tamsel built without MPI, every test counts as skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
counts=${1:?usage: run.sh COUNTS_FILE}
log=${TAMSEL_MPI_LOG:-/dev/null}
if [ "$log" != /dev/null ]; then : >"$log"; fi

# Root in a container: Open MPI refuses root unless told, and the processes share the cores.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
mpirun_flags=(--oversubscribe)
# Each process's fits take the default number of threads; as under R CMD check, at most 2.
export _R_CHECK_LIMIT_CORES_=${_R_CHECK_LIMIT_CORES_:-TRUE}
faults=(empty_row not_binary items nan_start arguments penalty negative_count dies)
# Skipped, each run counts as one test: the three of cases.R and the faults'.
expected=$((3 + 2 * ${#faults[@]}))

if ! command -v mpiexec >/dev/null 2>&1; then
  echo "mpiexec not found: the fits across processes are skipped"
  echo "0 0 $expected" >"$counts"
  exit 0
fi
if [ "$(Rscript -e 'cat(Tamsel:::.mpi_built())' 2>/dev/null)" != "TRUE" ]; then
  echo "Tamsel was built without MPI: the fits across processes are skipped"
  echo "0 0 $expected" >"$counts"
  exit 0
fi

passed=0
failed=0
for np in 1 2 3; do
  out=$(timeout 240 mpiexec "${mpirun_flags[@]}" -np "$np" Rscript "$here/cases.R" 2>&1)
  echo "$out" >>"$log"
  line=$(echo "$out" | sed -n 's/^MPI-COUNTS \([0-9]*\) \([0-9]*\)$/\1 \2/p')
  echo "$out" | grep -E "^FAILED" | head -20
  if [ -n "$line" ]; then
    read -r p f <<<"$line"
    passed=$((passed + p))
    failed=$((failed + f))
    echo "cases on $np processes: $p passed, $f failed"
  else
    echo "cases on $np processes did not finish:"
    echo "$out" | tail -20
    failed=$((failed + 1))
  fi
done

for np in 2 3; do
  last=$((np - 1))
  for fault in "${faults[@]}"; do
    out=$(timeout 60 mpiexec "${mpirun_flags[@]}" -np "$np" Rscript "$here/faults.R" "$fault" 2>&1)
    status=$?
    echo "$out" >>"$log"
    ok=1
    if [ "$fault" = dies ]; then
      # The job ends (not timeout's 124) with a failure, and no process fits on alone.
      if [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || echo "$out" | grep -q "no error"; then
        ok=0
      fi
    else
      mapfile -t errors < <(echo "$out" | sed -n 's/^MPI-ERROR [0-9]* //p' | sort -u)
      reports=$(echo "$out" | grep -c "^MPI-ERROR ")
      if [ "$status" -ne 0 ] || [ "$reports" -ne "$np" ] || [ "${#errors[@]}" -ne 1 ] ||
         [[ "${errors[0]}" != "process $last: "* ]]; then
        ok=0
      fi
    fi
    if [ "$ok" -eq 1 ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "fault $fault on $np processes (exit $status):"
      echo "$out" | tail -10
    fi
  done
done

echo "$passed $failed 0" >"$counts"
echo "fits across processes: $passed passed, $failed failed"
