#!/usr/bin/env bash
# Builds the hub and the simulator into build/ (and, with --sanitize, the
# sanitizer build into build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEHARBOR_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
fi
