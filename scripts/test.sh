#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the package's tarball and installs the
# package from it into a project-local library, checks the layout of the C++ (clang-format),
# the shell scripts (shellcheck) and the R code (lintr), then runs the standalone core tests
# (CTest), the R tests (testthat), the fits across MPI processes, the fuzz harness, the
# sanitizers and R CMD check. Ends with one line that sums all runners.
#
# Three chains of work run side by side, as none needs another's results: the package's
# (tarball and install, lintr, testthat, MPI, fuzz, then R CMD check alone at the end), the
# core tests' and the sanitizers'. Each spends long stretches on one core (R is single-threaded), so one after
# the other they would leave a two-core machine half idle for most of the run. Every section
# writes its output to a file of its own, and the sections are shown in the fixed order
# below, each once it has ended, with its time.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
started=$(date +%s)

bash scripts/install-deps.sh || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }

lib=${TAMSEL_LIB:-$root/.lib}
build=${TAMSEL_BUILD:-$root/build}
mkdir -p "$lib" "$build"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
sections=$build/sections
rm -rf "$sections"
mkdir -p "$sections"

# count PASSED FAILED [SKIPPED]: adds to the counts of the running section ($section).
count() { echo "$1 $2 ${3:-0}" >>"$sections/$section.counts"; }
# Adds the "passed failed [skipped]" that a runner wrote to file $1, or, when it wrote
# nothing, says $2 and counts one failure.
count_file() {
  local p f s
  if [ -s "$1" ]; then
    read -r p f s <"$1"
    count "$p" "$f" "${s:-0}"
  else
    echo "$2"
    count 0 1
  fi
}
# run NAME FUNCTION: runs one section, its output and times in files named after it.
run() {
  section=$1
  date +%s >"$sections/$1.start"
  "$2" >"$sections/$1.out" 2>&1
  date +%s >"$sections/$1.end"
}

# ---- The package's chain -------------------------------------------------------------

# The package is compiled once for the tarball, the tests and R CMD check. R CMD build
# installs the package to build the vignette, and that compile fills a cache private to this
# run (ccache, in $build) that the install from the tarball then reads back: the same
# sources with the same flags, so the same objects, and the same compiler warnings, which
# the cache keeps with them. R CMD check then checks that installation instead of making its
# own (--install=check:LOG), which is how CRAN checks packages that it has installed before.
cache_env=(PATH="/usr/lib/ccache:$PATH" CCACHE_DIR="$build/ccache" CCACHE_NOHASHDIR=true
           CCACHE_MAXSIZE=2G R_MAKEVARS_USER="$root/scripts/Makevars.strict")
tarball=""

section_build() {
  # One test: the tarball builds, and the package builds from it with src/Makevars'
  # STRICT_R_HEADERS and scripts/Makevars.strict's -Wall -Wextra, without a compiler warning.
  local ok=1 copy=$build/package/Tamsel
  rm -rf "$build/check" "$build/ccache" "$build/package" && mkdir -p "$build/check" "$copy"
  # R CMD build copies the whole folder that it is given, build/ too, which the other chains
  # are filling meanwhile; it is given a copy of the sources instead.
  local skip=(--exclude=./.git --exclude='*.o' --exclude='*.so') d
  for d in "$build" "$lib"; do
    case $d in "$root"/*) skip+=(--exclude="./${d#"$root"/}") ;; esac
  done
  (cd "$root" && tar "${skip[@]}" -cf - .) | tar -C "$copy" -xf -
  if ! (cd "$build/check" && env "${cache_env[@]}" R CMD build "$copy" >"$build/check/build.log" 2>&1); then
    tail -40 "$build/check/build.log"
    echo "R CMD build failed"
    count 0 1
    return
  fi
  env "${cache_env[@]}" ccache --zero-stats >/dev/null
  local tarballs=("$build"/check/Tamsel_*.tar.gz)
  tarball=${tarballs[0]}
  # A tarball carries sources only (see .Rbuildignore); R CMD check looks for objects in the
  # sources it unpacks only when it installs them itself.
  if tar -tzf "$tarball" | grep -E '\.(o|so|a|dll)$'; then
    echo "the tarball holds compiled files"
    ok=0
  fi
  # Installed as R CMD check --as-cran would: test-loaded with only the declared
  # dependencies, the objects' symbol tables kept for the check of the compiled code, and
  # the shared library stripped of its debugging information and of its local symbols (R's
  # own switch, as `R CMD INSTALL --strip` uses it, with a strip that keeps the global and
  # undefined symbols that the check reads with nm): its code is under three megabytes, the
  # names of its hidden template symbols one more and their debugging information some
  # more, which the check of the installed size would report.
  if ! env "${cache_env[@]}" _R_CHECK_INSTALL_DEPENDS_=true _R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=true \
      _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug --discard-all" \
      R CMD INSTALL --library="$lib" "$tarball" >"$build/install.log" 2>&1; then
    cat "$build/install.log"
    echo "package build failed"
    ok=0
  fi
  # How many of the install's compiles the cache answered (all, unless the flags differ).
  env "${cache_env[@]}" ccache --print-stats |
    awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ {hit += $2} $1 == "cache_miss" {miss = $2}
         END {printf "compiled once: %d of %d compiles of the install read from the cache\n",
              hit, hit + miss}'
  # Rcpp's own headers cast between function types when they look up its callables; those
  # warnings are theirs. Any other warning fails the build.
  grep -E "warning:" "$build/install.log" | grep -v "/Rcpp/include/" &&
    { echo "compiler warnings in the package build"; ok=0; }
  count "$ok" $((1 - ok))
}

section_lintr() {
  # One test. It reads the package installed above, so that calls between the files of R/
  # are known to it.
  if Rscript -e 'l <- lintr::lint_dir("R"); print(l); quit(status = as.integer(length(l) > 0))' \
      >"$build/lintr.log" 2>&1; then
    count 1 0
  else
    cat "$build/lintr.log"
    count 0 1
  fi
}

section_testthat() {
  rm -f "$build/testthat.counts"
  Rscript scripts/run-testthat.R "$build/testthat.counts"
  count_file "$build/testthat.counts" "testthat did not finish"
}

section_mpi() {
  # The checks of tests/mpi/cases.R on every process, and one test per fault of
  # tests/mpi/faults.R; all skipped when mpiexec or an MPI build of Tamsel is missing.
  rm -f "$build/mpi.counts"
  TAMSEL_MPI_LOG="$build/mpi.log" bash tests/mpi/run.sh "$build/mpi.counts"
  count_file "$build/mpi.counts" "the runner of the fits across processes did not finish"
}

section_fuzz() {
  # Generated calls of the routines and the exported functions, in child processes; each
  # batch of calls counts as one test.
  rm -f "$build/fuzz.counts"
  Rscript tests/fuzz/run.R --seed=1 --counts="$build/fuzz.counts" >"$build/fuzz.log" 2>&1
  grep -E "^(CRASH|FAULT|HARNESS)" -A 3 "$build/fuzz.log" | head -40
  tail -1 "$build/fuzz.log"
  if [ -s "$build/fuzz.counts" ]; then
    local p f
    read -r p f <"$build/fuzz.counts"
    count "$p" "$f"
  else
    tail -20 "$build/fuzz.log"
    echo "the fuzz harness did not finish"
    count 0 1
  fi
}

section_check() {
  # Counts as one test: it fails on any ERROR or WARNING, and on any NOTE other than the one
  # that every new CRAN submission gets. Checks that need the network (the CRAN incoming
  # lookups, the clock for file timestamps) or tools this machine lacks (LaTeX for the PDF
  # manual, HTML Tidy) are switched off, so that the result does not depend on them. The
  # check reads the installation of section_build and its log, which it scans for the
  # warnings of its own install; it runs the examples, tests and vignettes against it.
  local ok=0 log="$build/check/Tamsel.Rcheck/00check.log"
  if [ -z "$tarball" ] || [ ! -s "$build/install.log" ]; then
    echo "no tarball or installation to check"
    count 0 1
    return
  fi
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
    _R_CHECK_RD_VALIDATE_RD2HTML_=false \
    R CMD check --as-cran --no-manual --install="check:$build/install.log" --library="$lib" \
    -o "$build/check" "$tarball" >"$build/check/check.log" 2>&1
  if [ -f "$log" ]; then
    grep -E "^Status:" "$log"
    # One NOTE is allowed, and only the incoming-feasibility one that says no more than
    # that this is a new submission.
    local incoming
    incoming=$(awk '/^\* checking CRAN incoming feasibility .*NOTE$/ {on=1; next}
                    on && /^\* / {on=0} on' "$log" |
               grep -vE "^Maintainer: |^New submission|^ *$" || true)
    if grep -qE "^Status: OK" "$log" ||
       { grep -qE "^Status: 1 NOTE$" "$log" &&
         grep -qE "^\* checking CRAN incoming feasibility .*NOTE$" "$log" &&
         [ -z "$incoming" ]; }; then
      ok=1
    else
      sed -n '/\(ERROR\|WARNING\|NOTE\)$/,/^\* /p' "$log" | head -80
    fi
  else
    tail -40 "$build/check/check.log"
  fi
  if [ "$ok" -eq 1 ]; then count 1 0; else echo "R CMD check found problems"; count 0 1; fi
}

# ---- The other two chains ------------------------------------------------------------

section_format() {
  # One test: every C++ file of the core and of its tests as .clang-format lays it out.
  if bash scripts/format.sh --dry-run --Werror >"$build/format.log" 2>&1; then
    count 1 0
  else
    local flagged
    flagged=$(sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p' \
                "$build/format.log" | sort -u)
    if [ -n "$flagged" ]; then
      echo "$(echo "$flagged" | wc -l) files are laid out otherwise (bash scripts/format.sh fixes them):"
      echo "$flagged" | paste -sd ' ' | fold -s -w 100
    else
      tail -20 "$build/format.log"
    fi
    count 0 1
  fi
}

section_shellcheck() {
  # One test: every shell script in the repository, by name (*.sh, sourced ones included) or
  # by its first line; sourced files are followed from the top folder, as their directives
  # say.
  local scripts
  mapfile -t scripts < <(
    find . \( -name .git -o -name .lib -o -name build -o -name .peers-lib -o -name '*.Rcheck' \) \
      -prune -o -type f ! -name '*.o' ! -name '*.so' -print0 |
      xargs -0 awk 'FNR == 1 { if (FILENAME ~ /\.sh$/ || /^#!.*[\/ ](ba)?sh( |$)/) print FILENAME
                               nextfile }' | sort)
  if shellcheck -x "${scripts[@]}" >"$build/shellcheck.log" 2>&1; then
    echo "${#scripts[@]} scripts clean"
    count 1 0
  else
    cat "$build/shellcheck.log"
    count 0 1
  fi
}

section_core() {
  if cmake -S tests/cpp -B "$build/core" -DCMAKE_BUILD_TYPE=Release >"$build/cmake.log" 2>&1 &&
     cmake --build "$build/core" -j 2 >>"$build/cmake.log" 2>&1; then
    ctest --test-dir "$build/core" --output-on-failure -j 2 >"$build/ctest.log" 2>&1
    grep -E "tests passed|Failed|\*\*\*" "$build/ctest.log" | tail -20
    local n_total n_failed
    n_total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$build/ctest.log")
    n_failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$build/ctest.log")
    if [ -n "$n_total" ]; then
      count $((n_total - n_failed)) "$n_failed"
    else
      cat "$build/ctest.log"
      count 0 1
    fi
  else
    cat "$build/cmake.log"
    echo "core test build failed"
    count 0 1
  fi
}

section_sanitizers() {
  # One test: an instrumented build runs the R tests and a reduced fuzz run, and fails on any
  # test failure or sanitizer report.
  if make -s -C tests/sanitize asan WORK="$build/sanitize" >"$build/sanitize.log" 2>&1; then
    count 1 0
  else
    count 0 1
  fi
  grep -E "^(testthat|fuzz|sanitizer|[0-9]+% tests|CRASH|FAULT)" "$build/sanitize.log"
}

# ---- Running and showing them ----------------------------------------------------------

# The two checks of the tree take a second; the chains start after them.
run format section_format
run shellcheck section_shellcheck
# Without MAKEFLAGS, R's builds compile one file at a time.
export MAKEFLAGS=${MAKEFLAGS:--j$(nproc)}
# R CMD check flags any example that takes more than five seconds by the clock, and on two
# busy cores its examples took from three to thirty times as long as alone, whatever else
# ran (compilers of the lowest priority, CTest, R tests) and failed on it. So it runs last,
# alone, once the other two chains have ended; the package's chain meanwhile runs its tests,
# and the core tests' build gives way to the other two, as it keeps both cores busy
# whenever they leave it any.
(run sanitizers section_sanitizers) &
sanitizers_chain=$!
(
  renice -n 15 -p "$BASHPID" >/dev/null
  run core section_core
) &
core_chain=$!
(
  run build section_build
  run lintr section_lintr
  run testthat section_testthat
  run mpi section_mpi
  run fuzz section_fuzz
  # A chain that dies without its end is shown as such below; the check waits no longer.
  while { [ ! -f "$sections/sanitizers.end" ] && kill -0 "$sanitizers_chain" 2>/dev/null; } ||
        { [ ! -f "$sections/core.end" ] && kill -0 "$core_chain" 2>/dev/null; }; do
    sleep 1
  done
  run check section_check
) &
package_chain=$!

# Each section with the chain that runs it (format and shellcheck ran above).
titles=(
  "build:building the package from its tarball (-Wall -Wextra, R's headers strict)"
  "format:C++ layout (clang-format-14 --dry-run --Werror, as scripts/format.sh lays it out)"
  "shellcheck:shell scripts (shellcheck)"
  "lintr:R code (lintr over R/, settings in .lintr)"
  "core:core tests (CTest)"
  "testthat:R tests (testthat)"
  "mpi:fits across MPI processes (mpiexec, 1 to 3 processes)"
  "fuzz:fuzz harness"
  "sanitizers:sanitizers (AddressSanitizer, UndefinedBehaviorSanitizer)"
  "check:R CMD check --as-cran on the built tarball"
)
chain_of() {
  case $1 in
    core) echo "$core_chain" ;;
    sanitizers) echo "$sanitizers_chain" ;;
    format | shellcheck) echo "" ;;
    *) echo "$package_chain" ;;
  esac
}
total_passed=0
total_failed=0
total_skipped=0
for entry in "${titles[@]}"; do
  name=${entry%%:*}
  echo "== ${entry#*:}"
  chain=$(chain_of "$name")
  # Waits for the section, or for its chain to end without it (killed, say).
  while [ ! -f "$sections/$name.end" ] && [ -n "$chain" ] && kill -0 "$chain" 2>/dev/null; do
    sleep 1
  done
  if [ ! -f "$sections/$name.end" ]; then
    echo "the section $name did not end"
    date +%s >"$sections/$name.end"
    [ -f "$sections/$name.start" ] || cp "$sections/$name.end" "$sections/$name.start"
  fi
  [ -f "$sections/$name.out" ] && cat "$sections/$name.out"
  if [ -s "$sections/$name.counts" ]; then
    while read -r p f s; do
      total_passed=$((total_passed + p))
      total_failed=$((total_failed + f))
      total_skipped=$((total_skipped + s))
    done <"$sections/$name.counts"
  else
    echo "the section $name counted nothing"
    total_failed=$((total_failed + 1))
  fi
  echo "-- $name: $(($(cat "$sections/$name.end") - $(cat "$sections/$name.start"))) s, ended $(($(cat "$sections/$name.end") - started)) s into the run"
done
wait

echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
