#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and installs the package into a
# project-local library, then runs the standalone core tests (CTest) and the R tests
# (testthat). Ends with one line that sums all runners.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }

lib=${TAMSEL_LIB:-$root/.lib}
build=${TAMSEL_BUILD:-$root/build}
mkdir -p "$lib" "$build"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

total_passed=0
total_failed=0
total_skipped=0
add() { total_passed=$((total_passed + $1)); total_failed=$((total_failed + $2)); total_skipped=$((total_skipped + ${3:-0})); }

echo "== building the package"
if ! R_MAKEVARS_USER="$root/scripts/Makevars.strict" R CMD INSTALL --no-test-load --library="$lib" . \
    >"$build/install.log" 2>&1; then
  cat "$build/install.log"
  echo "package build failed"
  add 0 1
fi
grep -E "warning:" "$build/install.log" && { echo "compiler warnings in the package build"; add 0 1; }

echo "== core tests (CTest)"
if cmake -S tests/cpp -B "$build/core" -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" 2>&1 &&
   cmake --build "$build/core" -j 2 >>"$build/cmake.log" 2>&1; then
  ctest --test-dir "$build/core" --output-on-failure -j 2 >"$build/ctest.log" 2>&1
  grep -E "tests passed|Failed|\*\*\*" "$build/ctest.log" | tail -20
  n_total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/ctest.log")
  n_failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$build/ctest.log")
  if [ -n "$n_total" ]; then
    add $((n_total - n_failed)) "$n_failed"
  else
    cat "$build/ctest.log"; add 0 1
  fi
else
  cat "$build/cmake.log"
  echo "core test build failed"
  add 0 1
fi

echo "== R tests (testthat)"
counts="$build/testthat.counts"
rm -f "$counts"
Rscript scripts/run-testthat.R "$counts"
if [ -s "$counts" ]; then
  read -r p f s <"$counts"
  add "$p" "$f" "$s"
else
  echo "testthat did not finish"
  add 0 1
fi

echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
