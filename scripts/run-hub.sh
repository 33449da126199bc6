#!/usr/bin/env bash
# Installs what is missing, builds, and runs the hub in the foreground
# (the web interface of web/ is built into it).
# Arguments are passed to the hub (try -h).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# Uploaded files are kept across restarts in a container beside the
# hub's settings file, unless -F names another (or the hub is only asked
# to install, uninstall or flash).
keep=(-F "${APPDATA:-${XDG_CONFIG_HOME:-$HOME/.config}}/Tessaline/NodeharborV2/.nodeharbor.tar")
for arg in "$@"; do
    case "$arg" in -F*|-i*|-u*|-f*|-h*|-v*) keep=() ;; esac
done
if [ ${#keep[@]} -gt 0 ]; then
    mkdir -p -m 0700 "$(dirname "${keep[1]}")"
fi
exec build/nodeharbor "${keep[@]}" "$@"
