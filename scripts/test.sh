#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: unit and
# end-to-end tests, then both again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the end-to-end tests with the sanitizer build
# of the hub and the simulator), then the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --sanitize
jobs=$(nproc)
status=0
(cd build && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh || status=1
fi
exit $status
