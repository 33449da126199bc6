#!/usr/bin/env bash
# Installs what is missing, builds, and runs the hub in the foreground,
# serving the web interface from web/ (until the hub carries it built in).
# Arguments are passed to the hub (try -h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/nodeharbor -r "$PWD/web" "$@"
