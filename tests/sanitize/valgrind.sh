#!/usr/bin/env bash
# Runs a reduced set of calls (valgrind-calls.R) under valgrind memcheck, on a private
# build of the package with debugging information. Fails on any memcheck error.
#
# Environment: WORK (work directory), FUZZ_CALLS (calls of the fuzz batch, default 60).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${WORK:-/tmp/tamsel-sanitize/valgrind}
lib=$work/lib
src=$work/src
rm -rf "$src"
mkdir -p "$lib" "$src"

(cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude=build \
   --exclude=.lib -cf - .) | tar -C "$src" -xf -
printf 'CXXFLAGS = -g -O1\nCXX14FLAGS = -g -O1\nCXX11FLAGS = -g -O1\nCXX17FLAGS = -g -O1\n' \
  >"$work/Makevars"
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
    --library="$lib" "$src" >"$work/install.log" 2>&1; then
  tail -40 "$work/install.log"
  echo "build failed"
  exit 1
fi

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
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
