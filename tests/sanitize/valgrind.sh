#!/usr/bin/env bash
# Runs a reduced set of calls (valgrind-calls.R) under valgrind memcheck, on a private
# build of the package with debugging information. Fails on any memcheck error.
#
# Environment: WORK (work directory), FUZZ_CALLS (calls of the fuzz batch, default 60).
set -uo pipefail
work=${WORK:-/tmp/tamsel-sanitize/valgrind}
# shellcheck source=tests/sanitize/private-build.sh
. "$(dirname "$0")/private-build.sh"

private_build "$here/Makevars.valgrind"
R -d "valgrind --tool=memcheck --error-exitcode=1 --leak-check=no --track-origins=yes" \
  --vanilla --no-echo -f "$here/valgrind-calls.R" \
  --args "$src/tests/fuzz/fuzz.R" "${FUZZ_CALLS:-60}" >"$work/valgrind.log" 2>&1
status=$?
grep -E "ERROR SUMMARY|valgrind calls|calls +errors|^ +[0-9]" "$work/valgrind.log"
if [ "$status" -ne 0 ]; then
  grep -E "^==[0-9]+== " "$work/valgrind.log" | head -80
  echo "valgrind: FAILED (log: $work/valgrind.log)"
  exit 1
fi
echo "valgrind: OK"
