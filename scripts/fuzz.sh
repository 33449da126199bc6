#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan on)
# into build-fuzz/ and runs each for a short while over its seed corpus in
# tests/fuzz/corpus/. New inputs it finds go to build-fuzz/corpus-*, never
# into the committed corpus. FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
mkdir -p build-fuzz
if ! { CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja && cmake --build build-fuzz -j "$(nproc)"; } \
    >build-fuzz/build.log 2>&1; then
  echo "fuzz build FAILED"
  tail -n 50 build-fuzz/build.log
  exit 1
fi
status=0
for src in tests/fuzz/fuzz_*.cpp; do
  target=$(basename "$src" .cpp)
  target=${target#fuzz_}
  work=build-fuzz/corpus-$target
  log=build-fuzz/fuzz_$target.log
  mkdir -p "$work"
  if build-fuzz/fuzz_$target -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      "$work" $( [ -d "tests/fuzz/corpus/$target" ] && echo "tests/fuzz/corpus/$target" ) >"$log" 2>&1; then
    echo "fuzz_$target: ok ($(grep -c . "$log") log lines, $(ls "$work" | wc -l) new inputs)"
  else
    echo "fuzz_$target: FAILED, see $log"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
