#!/usr/bin/env bash
# Installs what the benchmarks need besides the build and test tools of
# scripts/setup.sh: wrk as the load generator and nginx as the yardstick
# for local serving. nginx is only ever started by the benchmark, on its
# own configuration; the packaged service is left stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
packages=(wrk nginx-light procps iproute2 util-linux curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
