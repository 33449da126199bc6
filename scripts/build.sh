#!/usr/bin/env bash
# Builds into build/ the targets named (default: everything, the unit tests
# and tools included), and, with --sanitize, the AddressSanitizer build into
# build-asan/; with --tsan, the ThreadSanitizer build into build-tsan/.
#
#   scripts/build.sh [--sanitize] [--tsan] [target...]
#
# e.g. `scripts/build.sh nodeharbor usbsim` builds only the hub and the
# simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
sanitize=0
tsan=0
targets=()
for option in "$@"; do
  case "$option" in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    -*)
      echo "usage: $0 [--sanitize] [--tsan] [target...]" >&2
      exit 2
      ;;
    *) targets+=("$option") ;;
  esac
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" ${targets[@]+--target "${targets[@]}"}
if [ $sanitize -eq 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEHARBOR_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
fi
if [ $tsan -eq 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODEHARBOR_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
fi
