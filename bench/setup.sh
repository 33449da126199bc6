#!/usr/bin/env bash
# Installs what the benchmarks need besides the build and test tools of
# scripts/setup.sh: wrk as the load generator, slowhttptest for slow
# clients, and nginx as the yardstick for local serving. nginx is only ever started by the benchmark, on its
# own configuration; the packaged service is left stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh wrk nginx-light slowhttptest
