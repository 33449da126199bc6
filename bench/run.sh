#!/usr/bin/env bash
# Runs the hub's benchmarks: relay, serve, files, notify, ws, callback, idle
# and arrivals, in that order, then prints a summary table. Not in the test
# suite: run it on demand, as root (the hub runs in its own network
# namespace).
#
#   bench/run.sh                  every benchmark, full length (about 8 min:
#                                 494 s on 2026-12-17, docs/PERFORMANCE.md)
#   bench/run.sh --quick          short runs, to check that everything works
#   bench/run.sh serve files      only these
#   bench/run.sh --json out.json  also write every figure to out.json
#
# NODEHARBOR_BIN and USBSIM_BIN name other binaries than build/'s.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  bench/setup.sh
fi
if [ -z "${NODEHARBOR_BIN:-}" ]; then
  scripts/build.sh >/dev/null
fi
exec /usr/bin/python3 bench/nhbench.py "$@"
