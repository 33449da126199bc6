# Sourced by test.sh and tsan.sh: runs tests with one retry of each test
# that fails, and notes in the array `retried` every test that failed a try
# but passed its retry, so that flaky tests are shown at the end and fixed.
# Needs `jobs` (parallel test processes) set by the caller. The unit tests
# go through run_ctest (one process per test), the end-to-end tests through
# run_e2e, so that only the failed ones run again and are named.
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

# Runs the end-to-end tests with the hub and the simulator of build folder
# $1 (absolute or from the repository's top), pytest's further arguments
# given (the whole suite when none).
run_e2e() {
  local label=$1/e2e dir
  dir=$(cd "$1" && pwd)
  shift
  [ $# -gt 0 ] || set -- tests/e2e
  NODEHARBOR_BIN=$dir/nodeharbor USBSIM_BIN=$dir/usbsim NODEHARBOR_BUILD_DIR=$dir \
    PYTEST_RETRY_CACHE=$dir/pytest-cache run_pytest "$label" -n auto --timeout=300 "$@"
}

# Prints the tests that passed only on their retry, if any.
print_retried() {
  if [ ${#retried[@]} -gt 0 ]; then
    echo "Tests that passed only when retried (flaky, to be fixed):"
    printf '  %s\n' "${retried[@]}"
  fi
}
