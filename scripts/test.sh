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
scripts/build.sh
jobs=$(nproc)
status=0
# The end-to-end stages mostly wait for peers and time-outs (on 2 cores
# they use a quarter of the CPU): the sanitizer and fuzz builds and lint
# take that idle time, nice'd so that the tests come first, instead of
# running before or after them. Two chains, so that no more than two
# builds run at once: the AddressSanitizer build (nice 10: its tests are
# the next to need a build) then lint; the fuzz build then the
# ThreadSanitizer one. Each step writes its status to a file as it ends;
# wait_step waits for that.
mkdir -p build-asan build-tsan build-fuzz
steps=(build-asan/build.status build/lint.status build-fuzz/build.status build-tsan/build.status)
rm -f "${steps[@]}"
(
  rc=0; nice -n 10 scripts/build.sh --no-main --sanitize >build-asan/build.log 2>&1 || rc=$?
  echo $rc >build-asan/build.status
  rc=0; nice -n 19 scripts/lint.sh >build/lint.log 2>&1 || rc=$?
  echo $rc >build/lint.status
) &
chain_asan=$!
(
  rc=0; nice -n 19 scripts/fuzz.sh --build-only >/dev/null 2>&1 || rc=$?
  echo $rc >build-fuzz/build.status
  rc=0; nice -n 19 scripts/build.sh --no-main --tsan >build-tsan/build.log 2>&1 || rc=$?
  echo $rc >build-tsan/build.status
) &
chain_tsan=$!

# The status of the background step whose status file is $1, once chain
# $2 has written it; a chain that ended without writing it failed.
wait_step() {
  while [ ! -s "$1" ]; do
    if ! kill -0 "$2" 2>/dev/null && [ ! -s "$1" ]; then
      return 1
    fi
    sleep 1
  done
  return "$(cat "$1")"
}
# run_unit_suites, start_unit_shuffled, run_e2e and the list of retried
# tests.
source scripts/retry.sh

run_unit_suites build || status=1
# The unit tests again in one process, shuffled, beside the end-to-end
# tests: they compute while those mostly wait.
start_unit_shuffled build
run_e2e build || status=1
finish_unit_shuffled build || status=1
if wait_step build-asan/build.status $chain_asan; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # A process per suite, not per test (in both builds): a process start,
  # above all a sanitizer's, costs more than most tests take.
  run_unit_suites build-asan || status=1
  # The hubs and simulators the end-to-end tests run write their reports
  # to files: on their stderr, which most tests never look at, a leak found
  # as a hub ends would pass unseen.
  reports=$PWD/build-asan/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS=$ASAN_OPTIONS:log_path=$reports/asan UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan \
    run_e2e build-asan || status=1
  if [ -n "$(ls -A "$reports")" ]; then
    echo "Sanitizer reports of processes the end-to-end tests started:"
    for f in "$reports"/*; do
      echo "== $f"
      head -n 80 "$f"
    done
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
else
  echo "AddressSanitizer build FAILED:"
  tail -n 50 build-asan/build.log
  status=1
fi
# Lint's output and verdict, now that it has ended.
lint_status=0
wait_step build/lint.status $chain_asan || lint_status=$?
cat build/lint.log
if [ $lint_status -ne 0 ]; then
  echo "lint FAILED"
  status=1
fi
# One target per core (at most 4, each may take 1 GB): every target still
# gets its whole time, and the stage no longer grows with each new one. A
# missing or broken fuzz script fails the run rather than skipping it.
fuzz_jobs=$(( jobs < 4 ? jobs : 4 ))
# Its build's verdict is the run's own (it builds again, as a no-op or to
# say what failed).
wait_step build-fuzz/build.status $chain_tsan || true
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh --jobs "$fuzz_jobs" || status=1
else
  echo "scripts/fuzz.sh is missing or not executable" >&2
  status=1
fi
# The threaded tests under ThreadSanitizer (its own build, build-tsan/):
# the races found last were found only there. Its retries are listed by
# itself.
if wait_step build-tsan/build.status $chain_tsan; then
  scripts/tsan.sh --no-build || status=1
else
  echo "ThreadSanitizer build FAILED:"
  tail -n 50 build-tsan/build.log
  status=1
fi
print_retried
exit $status
