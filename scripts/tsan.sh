#!/usr/bin/env bash
# Runs the unit tests and the end-to-end tests where threads meet (relay,
# WebSocket, notification stream, devices, HTTP, VXI-11, uploads, the
# callbacks, whose thread meets the HTTP server's, also through lo0, the
# TLS handshakes and crowds the network thread sorts, and stops taken
# during handshakes) under ThreadSanitizer (build-tsan/). Every report fails the run: the reports
# of the hub and the simulator go to build-tsan/tsan-reports/ and are
# printed at the end; a unit test with a report fails by itself. A failed
# test is run once more, and the tests that passed only on their retry are
# listed at the end (flaky, to be fixed).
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
# run_unit_suites, run_e2e and the list of retried tests.
source scripts/retry.sh

run_unit_suites build-tsan || status=1

run_e2e build-tsan \
  tests/e2e/test_relay.py tests/e2e/test_websocket.py tests/e2e/test_notification_stream.py \
  tests/e2e/test_devices_online.py tests/e2e/test_http.py tests/e2e/test_vxi11.py tests/e2e/test_upload.py \
  tests/e2e/test_callback.py tests/e2e/test_large_answers.py tests/e2e/test_network.py \
  tests/e2e/test_crowds.py || status=1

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
print_retried
exit $status
