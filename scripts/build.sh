#!/usr/bin/env bash
# Builds into build/ the targets named (default: everything, the unit tests
# and tools included), and, with --sanitize, the AddressSanitizer build into
# build-asan/; with --tsan, the ThreadSanitizer build into build-tsan/.
# --no-main leaves build/ alone (only the sanitizer trees asked for are
# built), for a build that runs while tests use the binaries in build/.
#
#   scripts/build.sh [--sanitize] [--tsan] [--no-main] [target...]
#
# e.g. `scripts/build.sh nodeharbor usbsim` builds only the hub and the
# simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
sanitize=0
tsan=0
main=1
targets=()
for option in "$@"; do
  case "$option" in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    --no-main) main=0 ;;
    -*)
      echo "usage: $0 [--sanitize] [--tsan] [--no-main] [target...]" >&2
      exit 2
      ;;
    *) targets+=("$option") ;;
  esac
done
if [ $main -eq 1 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" ${targets[@]+--target "${targets[@]}"}
fi
if [ $sanitize -eq 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNODEHARBOR_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
fi
if [ $tsan -eq 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODEHARBOR_TSAN=ON >/dev/null
  cmake --build build-tsan -j "$jobs" --target unit_tests nodeharbor usbsim ssdp_probe hubclient hubreq_probe
fi
