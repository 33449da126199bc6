#!/usr/bin/env bash
# Runs the abuse suite (bench/abuse.py): connection abuse, TLS, the
# authentication matrix, a soak, device faults and slow clients
# (slowhttptest), each against a hub in
# its own network namespace, loopback only. Not in the test suite: run it
# on demand, as root.
#
#   bench/abuse.sh                 every section, full size (about 40 min)
#   bench/abuse.sh --quick         small counts, to check that it all works
#   bench/abuse.sh conn tls        only these sections
#   bench/abuse.sh --soak 200000   a soak of another size
#   bench/abuse.sh --json out.json also write every figure to out.json
#
# NODEHARBOR_BIN and USBSIM_BIN name other binaries than build/'s (the
# sanitizer build works too: its reports are printed per section).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v wrk >/dev/null || ! command -v slowhttptest >/dev/null; then
  bench/setup.sh
fi
if [ -z "${NODEHARBOR_BIN:-}" ]; then
  scripts/build.sh >/dev/null
fi
exec nice /usr/bin/python3 bench/abuse.py "$@"
