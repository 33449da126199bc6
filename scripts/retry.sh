# Sourced by test.sh and tsan.sh: runs tests with one retry of each test
# that fails, and notes in the array `retried` every test that failed a try
# but passed its retry, so that flaky tests are shown at the end and fixed.
# Needs `jobs` (parallel test processes) set by the caller. The unit tests
# go through run_ctest (one process per test) or run_unit_suites (one
# process per test suite, run in parallel: every test puts back what it
# changed, so any of them may share a process) and once more all in one
# process in a shuffled order (start_unit_shuffled, finish_unit_shuffled),
# the end-to-end tests through run_e2e, so that only the failed ones run
# again and are named.
retried=()

# Runs ctest in build folder $1 with the further ctest arguments given (a
# failed test is tried once more).
run_ctest() {
  local dir=$1 log=$1/ctest-run.log rc
  shift
  set +e
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2 "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  local name
  while read -r name; do
    if ! sed -n '/The following tests FAILED/,$p' "$log" | grep -qF -- " $name "; then
      retried+=("$dir: $name")
    fi
  done < <(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)|Test +#[0-9]+: .* (Failed|Not Run)' "$log" \
             | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u)
  return "$rc"
}

# The tests of gtest binary $1 that filter $2 selects, one a line.
gtest_tests() {
  "$1" --gtest_list_tests --gtest_filter="$2" | awk '/^[^ ]/ { s = $1 } /^  / { print s $1 }'
}

# Runs the tests of gtest binary $1 that filter $2 selects into log file
# $3 and writes the ones that failed into $3.failed. Tests that never ran
# because an earlier one took the process down (a sanitizer's abort) go on
# in a further process, as often as that takes. For xargs -P.
run_gtest_group() {
  local bin=$1 filter=$2 log=$3 rc name pending
  : >"$log"
  : >"$log.failed"
  while :; do
    rc=0
    timeout -k 10 "${UNIT_SUITE_TIMEOUT:-600}" "$bin" --gtest_filter="$filter" >>"$log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || return 0
    pending=()
    while read -r name; do
      if grep -qE -- "^\[ +(OK|SKIPPED) +\] $(sed 's/[][\.*^$/]/\\&/g' <<<"$name") \(" "$log"; then
        continue
      elif grep -qxF -- "[ RUN      ] $name" "$log"; then
        echo "$name" >>"$log.failed"
      else
        pending+=("$name")
      fi
    done < <(gtest_tests "$bin" "$filter")
    if [ ${#pending[@]} -eq 0 ]; then
      # Every test passed, but the process did not (a leak found at exit):
      # the group as a whole is what failed.
      [ -s "$log.failed" ] || echo "$filter" >>"$log.failed"
      return 0
    fi
    filter=$(IFS=:; echo "${pending[*]}")
  done
}

# Runs the unit tests of build folder $1 one process per test suite,
# $jobs at a time, the longest first by the last run's times. Each test
# that failed is run once more in a process of its own: the ones that pass
# then are named in `retried`, the others fail the run (with their
# output). The logs stay in $1/unit-suites.
run_unit_suites() {
  local dir=$1 bin=$1/tests/unit_tests logs=$1/unit-suites times=$1/unit-suite-times rc=0 name failed log
  local started=$SECONDS total still=0
  export -f run_gtest_group gtest_tests
  rm -rf "$logs"
  mkdir -p "$logs"
  gtest_tests "$bin" "*" >"$logs/tests" || return 1
  # The groups, new ones first (their time is unknown), then by last time.
  /usr/bin/python3 - "$logs/tests" "$times" >"$logs/order" <<'PY'
import os, sys
tests = open(sys.argv[1]).read().split()
groups = []
for t in tests:
    g = t[:t.index(".") + 1] + "*"
    if g not in groups:
        groups.append(g)
last = {}
if os.path.exists(sys.argv[2]):
    for line in open(sys.argv[2]):
        name, _, secs = line.strip().rpartition(" ")
        last[name] = float(secs)
print("\n".join(sorted(groups, key=lambda g: -last.get(g, 1e9))))
PY
  # shellcheck disable=SC2016
  xargs -P "$jobs" -I{} bash -c \
    't=$SECONDS; f=$2/$(tr "/*" "__" <<<"$1").log; run_gtest_group "$0" "$1" "$f"; echo "$1 $((SECONDS - t))" >"$f.time"' \
    "$bin" {} "$logs" <"$logs/order"
  cat "$logs"/*.time >"$times" 2>/dev/null || true
  failed=$(cat "$logs"/*.failed 2>/dev/null | sort -u)
  total=$(wc -l <"$logs/tests")
  echo "Unit tests of $dir: $total tests in $(wc -l <"$logs/order") processes, $((SECONDS - started)) s"
  if [ -z "$failed" ]; then
    echo "unit: $total passed, 0 failed"
    return 0
  fi
  echo "Retrying the unit tests that failed, each in its own process:"
  while read -r name; do
    echo "== $name, first try:"
    if [ "${name%\*}" != "$name" ]; then
      # A group that failed as a whole: the end of its log.
      tail -100 "$logs/$(tr '/*' '__' <<<"$name").log"
    else
      log=$(grep -lxF -- "[ RUN      ] $name" "$logs"/*.log | head -1)
      awk -v n="$name" '/^\[ RUN      \] / { on = $0 == "[ RUN      ] " n } on { print }
        on && /^\[ +(OK|FAILED) +\]/ && index($0, "] " n " (") { on = 0 }' "$log" | tail -200
    fi
    log=$logs/retry-$(tr '/*' '__' <<<"$name").log
    if timeout -k 10 600 "$bin" --gtest_filter="$name" >"$log" 2>&1; then
      retried+=("$dir: $name")
      echo "== $name passed on its retry"
    else
      echo "== $name failed again:"
      tail -200 "$log"
      still=$((still + 1))
      rc=1
    fi
  done <<<"$failed"
  # The closing line CI reads; a group that failed as a whole counts once.
  echo "unit: $((total - still)) passed, $still failed"
  return "$rc"
}

# The unit tests of build folder $1 once more, all in one process and in
# an order shuffled by a seed (UNIT_SHUFFLE_SEED, else a new one each
# run, printed: --gtest_random_seed runs that order again), so
# that a test that leaves behind in a module what the next one trips on
# fails here, where a process per suite may hide it. Started in the
# background (it mostly computes, beside tests that mostly wait);
# finish_unit_shuffled waits for it and gives its verdict.
start_unit_shuffled() {
  local dir=$1
  # A new order each run (gtest takes 1..99999): every run tries another.
  unit_shuffle_seed=${UNIT_SHUFFLE_SEED:-$(shuf -i 1-99999 -n 1)}
  echo "Unit tests of $dir in one process, shuffled: --gtest_shuffle --gtest_random_seed=$unit_shuffle_seed"
  timeout -k 10 "${UNIT_SHUFFLE_TIMEOUT:-1800}" "$dir/tests/unit_tests" --gtest_shuffle \
    --gtest_random_seed="$unit_shuffle_seed" >"$dir/unit-shuffled.log" 2>&1 &
  unit_shuffle_pid=$!
}

# Waits for start_unit_shuffled's run in build folder $1. A failed run goes
# again in the same order: when that passes, the failure is named in
# `retried` (a test that fails now and then, not because of the order);
# when it fails again, the run fails, with the failed tests' output and the
# seed that gives their order.
finish_unit_shuffled() {
  local dir=$1 bin=$1/tests/unit_tests log=$1/unit-shuffled.log started=$SECONDS failed
  local args=(--gtest_shuffle --gtest_random_seed="$unit_shuffle_seed")
  if wait "$unit_shuffle_pid"; then
    echo "unit, one process shuffled (seed $unit_shuffle_seed): passed"
    return 0
  fi
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' "$log" | sort -u)
  echo "== The unit tests in one process (seed $unit_shuffle_seed) failed:"
  if [ -n "$failed" ]; then
    while read -r name; do
      # The tests that ran just before it (what one may have left behind),
      # then its output.
      echo "== $name, after:"
      grep -xF -B 1000000 -- "[ RUN      ] $name" "$log" | grep '^\[ RUN      \] ' | head -n -1 | tail -3 |
        sed 's/^\[ RUN      \]/ /'
      awk -v n="$name" '/^\[ RUN      \] / { on = $0 == "[ RUN      ] " n } on { print }
        on && /^\[ +(OK|FAILED) +\]/ && index($0, "] " n " (") { on = 0 }' "$log" | tail -200
    done <<<"$failed"
  else
    # The process ended before gtest's summary (a crash or the time limit).
    tail -100 "$log"
  fi
  echo "Running them again in the same order:"
  if timeout -k 10 "${UNIT_SHUFFLE_TIMEOUT:-1800}" "$bin" "${args[@]}" >"$log.retry" 2>&1; then
    echo "== passed on its retry ($((SECONDS - started)) s)"
    retried+=("$dir: one process shuffled, seed $unit_shuffle_seed: $(tr '\n' ' ' <<<"${failed:-the process}")")
    return 0
  fi
  echo "== failed again:"
  if grep -q '^\[==========\] .* ran\.' "$log.retry"; then
    sed -n '/^\[==========\] .* ran\./,$p' "$log.retry"
  else
    tail -100 "$log.retry"
  fi
  echo "unit, one process shuffled: FAILED (run them again: $bin ${args[*]})"
  return 1
}

# The node ids pytest's cache in folder $1 holds as failed, one a line.
pytest_failed_ids() {
  /usr/bin/python3 - "$1/v/cache/lastfailed" <<'PY'
import json, os, sys
path = sys.argv[1]
if os.path.exists(path):
    with open(path) as f:
        print("\n".join(sorted(json.load(f))))
PY
}

# Runs pytest with the arguments given (label $1 names the run in the list
# of retries), then once more only the tests that failed; the cache that
# remembers them lives in $PYTEST_RETRY_CACHE (a fresh folder each run).
run_pytest() {
  local label=$1 cache=${PYTEST_RETRY_CACHE:?} first still id rc=0
  shift
  rm -rf "$cache"
  if /usr/bin/python3 -m pytest -q -o cache_dir="$cache" "$@"; then
    return 0
  fi
  first=$(pytest_failed_ids "$cache")
  echo "Retrying the failed tests once:"
  sed 's/^/  /' <<<"$first"
  /usr/bin/python3 -m pytest -q -o cache_dir="$cache" --last-failed "$@" || rc=$?
  still=$(pytest_failed_ids "$cache")
  while read -r id; do
    if [ -n "$id" ] && ! grep -qxF -- "$id" <<<"$still"; then
      retried+=("$label: $id")
    fi
  done <<<"$first"
  return "$rc"
}

# How many end-to-end tests run at once: most of a test's time is spent
# waiting on a hub, a device or a peer, so a small machine still runs four.
e2e_workers() {
  echo "${E2E_WORKERS:-$(( jobs < 4 ? 4 : jobs ))}"
}

# Runs the end-to-end tests with the hub and the simulator of build folder
# $1 (absolute or from the repository's top), pytest's further arguments
# given (the whole suite when none).
run_e2e() {
  local label=$1/e2e dir
  dir=$(cd "$1" && pwd)
  shift
  [ $# -gt 0 ] || set -- tests/e2e
  NODEHARBOR_BIN=$dir/nodeharbor USBSIM_BIN=$dir/usbsim NODEHARBOR_BUILD_DIR=$dir \
    PYTEST_RETRY_CACHE=$dir/pytest-cache run_pytest "$label" -n "$(e2e_workers)" --timeout=300 "$@"
}

# Prints the tests that passed only on their retry, if any.
print_retried() {
  if [ ${#retried[@]} -gt 0 ]; then
    echo "Tests that passed only when retried (flaky, to be fixed):"
    printf '  %s\n' "${retried[@]}"
  fi
}
