#!/usr/bin/env bash
# Runs the unit tests and the end-to-end tests where threads meet (relay,
# WebSocket, notification stream, devices, HTTP, VXI-11, uploads) under
# ThreadSanitizer (build-tsan/). Every report fails the run: the reports
# of the hub and the simulator go to build-tsan/tsan-reports/ and are
# printed at the end; a unit test with a report fails by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-build" ] || scripts/build.sh --tsan
jobs=$(nproc)
root=$PWD
reports=$root/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
export TSAN_OPTIONS="second_deadlock_stack=1:exitcode=66:log_path=$reports/tsan"

(cd build-tsan && ctest --output-on-failure -j "$jobs" -L unit --repeat until-pass:2) || status=1

NODEHARBOR_BIN=$root/build-tsan/nodeharbor USBSIM_BIN=$root/build-tsan/usbsim NODEHARBOR_BUILD_DIR=$root/build-tsan \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n auto --timeout=300 \
  tests/e2e/test_relay.py tests/e2e/test_websocket.py tests/e2e/test_notification_stream.py \
  tests/e2e/test_devices_online.py tests/e2e/test_http.py tests/e2e/test_vxi11.py tests/e2e/test_upload.py \
  || status=1

shopt -s nullglob
found=("$reports"/tsan*)
if [ ${#found[@]} -gt 0 ]; then
  echo "ThreadSanitizer reports:"
  for f in "${found[@]}"; do
    echo "== $f"
    cat "$f"
  done
  status=1
fi
exit $status
