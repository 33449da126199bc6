#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on)
# into build-fuzz/ and runs each for a short while over its seed corpus in
# tests/fuzz/corpus/. New inputs it finds go to build-fuzz/corpus-*, never
# into the committed corpus; an input that fails is left as
# build-fuzz/<target>-crash-* (or -timeout-*, -oom-*).
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--build-only] [target...]
#
# --seconds sets the time per target (default 20, or FUZZ_SECONDS), for long
# runs on demand; --jobs runs that many targets at once (default 1), each
# nice'd; --build-only builds them and runs none; targets are names without
# the fuzz_ prefix (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=1
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("${1#fuzz_}"); shift ;;
  esac
done
case "$seconds$jobs" in
  *[!0-9]*) echo "--seconds and --jobs take whole numbers" >&2; exit 2 ;;
esac
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -f "tests/fuzz/fuzz_$target.cpp" ]; then
    echo "no fuzz target $target" >&2
    exit 2
  fi
done

mkdir -p build-fuzz
if ! { CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja && cmake --build build-fuzz -j "$(nproc)"; } \
    >build-fuzz/build.log 2>&1; then
  echo "fuzz build FAILED"
  tail -n 50 build-fuzz/build.log
  exit 1
fi
[ $build_only -eq 0 ] || exit 0

# Runs one target; its verdict goes to build-fuzz/fuzz_<target>.result.
run_target() {
  local target=$1 work=build-fuzz/corpus-$1 log=build-fuzz/fuzz_$1.log
  mkdir -p "$work"
  if nice build-fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -artifact_prefix="build-fuzz/$target-" \
      "$work" $( [ -d "tests/fuzz/corpus/$target" ] && echo "tests/fuzz/corpus/$target" ) >"$log" 2>&1; then
    echo "fuzz_$target: ok ($(grep -c . "$log") log lines, $(ls "$work" | wc -l) new inputs," \
         "$(grep -o 'Done [0-9]* runs' "$log" | tail -n 1 | cut -d' ' -f2) runs in ${seconds} s)" \
         >"build-fuzz/fuzz_$target.result"
  else
    { echo "fuzz_$target: FAILED, see $log"; tail -n 40 "$log"; } >"build-fuzz/fuzz_$target.result"
  fi
}

running=0
for target in "${targets[@]}"; do
  rm -f "build-fuzz/fuzz_$target.result"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  result=build-fuzz/fuzz_$target.result
  if [ -f "$result" ]; then
    cat "$result"
    head -n 1 "$result" | grep -q ': ok (' || status=1
  else
    echo "fuzz_$target: no result"
    status=1
  fi
done
exit $status
