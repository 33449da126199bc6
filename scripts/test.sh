#!/usr/bin/env bash
# Installs what is missing, builds, lints (scripts/lint.sh), and runs the
# whole test suite: unit tests (a process per suite, then all in one
# process in a shuffled order) and end-to-end tests, then both again under
# AddressSanitizer and UndefinedBehaviorSanitizer (the end-to-end tests
# with the sanitizer build of the hub and the simulator), then the fuzz
# targets briefly, then the threaded tests under ThreadSanitizer
# (scripts/tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/setup-web-checks.sh
scripts/build.sh --sanitize
jobs=$(nproc)
status=0
# The end-to-end stages mostly wait for peers and time-outs: the fuzz and
# ThreadSanitizer builds take that idle time, nice'd so that the tests come
# first, instead of running after them (on 2 cores this saves most of the
# two builds' time).
nice -n 19 scripts/fuzz.sh --build-only >/dev/null 2>&1 &
fuzz_build=$!
mkdir -p build-tsan
nice -n 19 scripts/build.sh --no-main --tsan >build-tsan/build.log 2>&1 &
tsan_build=$!
# run_unit_suites, start_unit_shuffled, run_e2e and the list of retried
# tests.
source scripts/retry.sh

scripts/lint.sh || status=1
run_unit_suites build || status=1
# The unit tests again in one process, shuffled, beside the end-to-end
# tests: they compute while those mostly wait.
start_unit_shuffled build
run_e2e build || status=1
finish_unit_shuffled build || status=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A process per suite, not per test (in both builds): a process start,
# above all a sanitizer's, costs more than most tests take.
run_unit_suites build-asan || status=1
run_e2e build-asan || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS
# One target per core (at most 4, each may take 1 GB): every target still
# gets its whole time, and the stage no longer grows with each new one. A
# missing or broken fuzz script fails the run rather than skipping it.
fuzz_jobs=$(( jobs < 4 ? jobs : 4 ))
# Its build's verdict is the run's own (it builds again, as a no-op or to
# say what failed).
wait $fuzz_build || true
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh --jobs "$fuzz_jobs" || status=1
else
  echo "scripts/fuzz.sh is missing or not executable" >&2
  status=1
fi
# The threaded tests under ThreadSanitizer (its own build, build-tsan/):
# the races found last were found only there. Its retries are listed by
# itself.
if wait $tsan_build; then
  scripts/tsan.sh --no-build || status=1
else
  echo "ThreadSanitizer build FAILED:"
  tail -n 50 build-tsan/build.log
  status=1
fi
print_retried
exit $status
