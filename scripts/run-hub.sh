#!/usr/bin/env bash
# Installs what is missing, builds, and runs the hub in the foreground
# (the web interface of web/ is built into it).
# Arguments are passed to the hub (try -h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/nodeharbor "$@"
