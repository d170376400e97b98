#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into a private
# library, then runs the R tests, the core tests and a reduced fuzz run against it. R
# itself is not instrumented, so the ASan runtime is preloaded into every R process (the
# fuzz harness's children inherit it). Fails on any test failure and on any sanitizer
# report; reports are written to $WORK/reports and shown.
#
# Environment: WORK (work directory), FUZZ_BATCHES, FUZZ_CALLS (fuzz budget), CORE (1: also
# build and run the core tests instrumented; slow to compile, so not by default).
set -uo pipefail
work=${WORK:-/tmp/tamsel-sanitize/asan}
# shellcheck source=tests/sanitize/private-build.sh
. "$(dirname "$0")/private-build.sh"
reports=$work/reports
rm -rf "$reports"
mkdir -p "$reports"

fail=0
echo "== sanitizer build"
private_build "$here/Makevars.asan"

libasan=$(gcc -print-file-name=libasan.so)
export LD_PRELOAD=$libasan
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

echo "== R tests under the sanitizers"
counts=$work/testthat.counts
rm -f "$counts"
(cd "$src" && Rscript scripts/run-testthat.R "$counts") >"$work/testthat.log" 2>&1
if [ -s "$counts" ]; then
  read -r p f s <"$counts"
  echo "testthat: $p passed, $f failed, $s skipped"
  [ "$f" -eq 0 ] || { grep -E "^── (Failure|Error)" -A 8 "$work/testthat.log" | head -60; fail=1; }
else
  tail -40 "$work/testthat.log"
  echo "testthat did not finish"
  fail=1
fi

echo "== fuzz run under the sanitizers"
Rscript "$src/tests/fuzz/run.R" --seed="${FUZZ_SEED:-7}" --batches="${FUZZ_BATCHES:-6}" \
  --calls="${FUZZ_CALLS:-60}" --limit=4 >"$work/fuzz.log" 2>&1 || fail=1
tail -1 "$work/fuzz.log"
grep -E "^(CRASH|FAULT|HARNESS)" -A 3 "$work/fuzz.log" | head -40

unset LD_PRELOAD
if [ "${CORE:-0}" = 1 ]; then
  echo "== core tests under the sanitizers"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g -O0"
  if cmake -S "$src/tests/cpp" -B "$work/core" -DCMAKE_BUILD_TYPE=Debug \
       -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
       >"$work/core.log" 2>&1 && cmake --build "$work/core" -j 2 >>"$work/core.log" 2>&1; then
    ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan-core" \
      ctest --test-dir "$work/core" -j 2 >>"$work/core.log" 2>&1 || fail=1
    grep -E "tests passed|tests failed" "$work/core.log"
  else
    tail -20 "$work/core.log"
    echo "core test build failed"
    fail=1
  fi
fi

n_reports=$(find "$reports" -type f | wc -l)
if [ "$n_reports" -gt 0 ]; then
  echo "$n_reports sanitizer report(s):"
  for r in "$reports"/*; do echo "--- $r"; head -40 "$r"; done
  fail=1
fi
echo "sanitizer reports: $n_reports"
[ "$fail" -eq 0 ] && echo "sanitizers: OK in ${SECONDS}s" || echo "sanitizers: FAILED in ${SECONDS}s"
exit "$fail"
