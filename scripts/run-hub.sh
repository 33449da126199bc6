#!/usr/bin/env bash
# Installs what building and running the hub needs (only that: the test
# tools are left to scripts/test.sh), builds the hub, and runs the
# hub in the foreground (the web interface of web/ is built into it).
# Arguments are passed to the hub (try -h).
#
# Only the hub is built; with NODEHARBOR_USB_SIM set (simulated devices
# asked for: the hub then takes its devices from that folder instead of
# /dev/hidraw*) the device simulator build/usbsim is built too. The unit
# tests and the other tools are left to scripts/build.sh and
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --hub
targets=(nodeharbor)
[ -z "${NODEHARBOR_USB_SIM:-}" ] || targets+=(usbsim)
scripts/build.sh "${targets[@]}"
# Uploaded files are kept across restarts in a container beside the
# hub's settings file, unless -F names another (or the hub is only asked
# to install, uninstall or flash). The hub makes the folders it needs,
# each for its owner only (a mkdir here would leave the parents it makes
# open to everyone).
keep=(-F "${APPDATA:-${XDG_CONFIG_HOME:-$HOME/.config}}/Tessaline/NodeharborV2/.nodeharbor.tar")
for arg in "$@"; do
    case "$arg" in -F*|-i*|-u*|-f*|-h*|-v*) keep=() ;; esac
done
exec build/nodeharbor "${keep[@]}" "$@"
