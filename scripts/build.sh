#!/usr/bin/env bash
# Builds the hub and the simulator into build/ (and, with --sanitize, the
# AddressSanitizer build into build-asan/; with --tsan, the ThreadSanitizer
# build into build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
for option in "$@"; do
  case "$option" in
    --sanitize)
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEHARBOR_SANITIZE=ON >/dev/null
      cmake --build build-asan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
      ;;
    --tsan)
      cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODEHARBOR_TSAN=ON >/dev/null
      cmake --build build-tsan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
      ;;
    *)
      echo "usage: $0 [--sanitize] [--tsan]" >&2
      exit 2
      ;;
  esac
done
