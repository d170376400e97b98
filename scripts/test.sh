#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and installs the package into a
# project-local library, checks the layout of the C++ (clang-format), the shell scripts
# (shellcheck) and the R code (lintr), then runs the standalone core tests (CTest), the R
# tests (testthat), the fuzz harness, the sanitizers and R CMD check. Ends with one line that
# sums all runners.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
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
# Adds the "passed failed [skipped]" that a runner wrote to file $1, or, when it wrote
# nothing, says $2 and counts one failure.
add_counts() {
  local p f s
  if [ -s "$1" ]; then
    read -r p f s <"$1"
    add "$p" "$f" "${s:-0}"
  else
    echo "$2"
    add 0 1
  fi
}

echo "== building the package (-Wall -Wextra, R's headers strict)"
# One test: the build, with src/Makevars' STRICT_R_HEADERS, and without a compiler warning.
build_ok=1
if ! R_MAKEVARS_USER="$root/scripts/Makevars.strict" R CMD INSTALL --preclean --no-test-load --library="$lib" . \
    >"$build/install.log" 2>&1; then
  cat "$build/install.log"
  echo "package build failed"
  build_ok=0
fi
# Rcpp's own headers cast between function types when they look up its callables; those
# warnings are theirs. Any other warning fails the build.
grep -E "warning:" "$build/install.log" | grep -v "/Rcpp/include/" &&
  { echo "compiler warnings in the package build"; build_ok=0; }
add "$build_ok" $((1 - build_ok))

echo "== C++ layout (clang-format-14 --dry-run --Werror, as scripts/format.sh lays it out)"
# One test: every C++ file of the core and of its tests as .clang-format lays it out.
if bash scripts/format.sh --dry-run --Werror >"$build/format.log" 2>&1; then
  add 1 0
else
  flagged=$(sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p' \
              "$build/format.log" | sort -u)
  if [ -n "$flagged" ]; then
    echo "$(echo "$flagged" | wc -l) files are laid out otherwise (bash scripts/format.sh fixes them):"
    echo "$flagged" | paste -sd ' ' | fold -s -w 100
  else
    tail -20 "$build/format.log"
  fi
  add 0 1
fi

echo "== shell scripts (shellcheck)"
# One test: every shell script in the repository, by name (*.sh, sourced ones included) or by
# its first line; sourced files are followed from the top folder, as their directives say.
mapfile -t scripts < <(
  find . \( -name .git -o -name .lib -o -name build -o -name .peers-lib -o -name '*.Rcheck' \) \
    -prune -o -type f ! -name '*.o' ! -name '*.so' -print0 |
    xargs -0 awk 'FNR == 1 { if (FILENAME ~ /\.sh$/ || /^#!.*[\/ ](ba)?sh( |$)/) print FILENAME
                             nextfile }' | sort)
if shellcheck -x "${scripts[@]}" >"$build/shellcheck.log" 2>&1; then
  echo "${#scripts[@]} scripts clean"
  add 1 0
else
  cat "$build/shellcheck.log"
  add 0 1
fi

echo "== R code (lintr over R/, settings in .lintr)"
# One test. It reads the package installed above, so that calls between the files of R/ are
# known to it.
if Rscript -e 'l <- lintr::lint_dir("R"); print(l); quit(status = as.integer(length(l) > 0))' \
    >"$build/lintr.log" 2>&1; then
  add 1 0
else
  cat "$build/lintr.log"
  add 0 1
fi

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
add_counts "$counts" "testthat did not finish"

echo "== fits across MPI processes (mpiexec, 1 to 3 processes)"
# The checks of tests/mpi/cases.R on every process, and one test per fault of
# tests/mpi/faults.R; all skipped when mpiexec or an MPI build of Tamsel is missing.
mpi_counts="$build/mpi.counts"
rm -f "$mpi_counts"
TAMSEL_MPI_LOG="$build/mpi.log" bash tests/mpi/run.sh "$mpi_counts"
add_counts "$mpi_counts" "the runner of the fits across processes did not finish"

echo "== fuzz harness"
# Generated calls of the routines and the exported functions, in child processes; each
# batch of calls counts as one test.
fuzz_counts="$build/fuzz.counts"
rm -f "$fuzz_counts"
Rscript tests/fuzz/run.R --seed=1 --counts="$fuzz_counts" >"$build/fuzz.log" 2>&1
grep -E "^(CRASH|FAULT|HARNESS)" -A 3 "$build/fuzz.log" | head -40
tail -1 "$build/fuzz.log"
if [ -s "$fuzz_counts" ]; then
  read -r p f <"$fuzz_counts"
  add "$p" "$f"
else
  tail -20 "$build/fuzz.log"
  echo "the fuzz harness did not finish"
  add 0 1
fi

echo "== sanitizers (AddressSanitizer, UndefinedBehaviorSanitizer)"
# One test: an instrumented build runs the R tests and a reduced fuzz run, and fails on any
# test failure or sanitizer report.
if make -s -C tests/sanitize asan WORK="$build/sanitize" >"$build/sanitize.log" 2>&1; then
  add 1 0
else
  add 0 1
fi
grep -E "^(testthat|fuzz|sanitizer|[0-9]+% tests|CRASH|FAULT)" "$build/sanitize.log"

echo "== R CMD check --as-cran on the built tarball"
# Counts as one test: it fails on any ERROR or WARNING, and on any NOTE other than the one
# that every new CRAN submission gets. Checks that need the network (the CRAN incoming
# lookups, the clock for file timestamps) or tools this machine lacks (LaTeX for the PDF
# manual, HTML Tidy) are switched off, so that the result does not depend on them. The
# check installs the package with its shared library stripped of debugging information
# only (R's own switch, as `R CMD INSTALL --strip` uses it, with a strip that keeps the
# symbols the check of the compiled code reads): the library's code is half a megabyte,
# the debugging information of its templates some megabytes more.
check_ok=0
rm -rf "$build/check" && mkdir -p "$build/check"
if (cd "$build/check" && R CMD build "$root" >"$build/check/build.log" 2>&1); then
  tarballs=("$build"/check/Tamsel_*.tar.gz)
  tarball=${tarballs[0]}
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
    _R_CHECK_RD_VALIDATE_RD2HTML_=false _R_SHLIB_STRIP_=true \
    R_STRIP_SHARED_LIB="strip --strip-debug" \
    R CMD check --as-cran --no-manual -o "$build/check" "$tarball" >"$build/check/check.log" 2>&1
  log="$build/check/Tamsel.Rcheck/00check.log"
  if [ -f "$log" ]; then
    grep -E "^Status:" "$log"
    # One NOTE is allowed, and only the incoming-feasibility one that says no more than
    # that this is a new submission.
    incoming=$(awk '/^\* checking CRAN incoming feasibility .*NOTE$/ {on=1; next}
                    on && /^\* / {on=0} on' "$log" |
               grep -vE "^Maintainer: |^New submission|^ *$" || true)
    if grep -qE "^Status: OK" "$log" ||
       { grep -qE "^Status: 1 NOTE$" "$log" &&
         grep -qE "^\* checking CRAN incoming feasibility .*NOTE$" "$log" &&
         [ -z "$incoming" ]; }; then
      check_ok=1
    else
      sed -n '/\(ERROR\|WARNING\|NOTE\)$/,/^\* /p' "$log" | head -80
    fi
  else
    tail -40 "$build/check/check.log"
  fi
else
  tail -40 "$build/check/build.log"
  echo "R CMD build failed"
fi
if [ "$check_ok" -eq 1 ]; then add 1 0; else echo "R CMD check found problems"; add 0 1; fi

echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
