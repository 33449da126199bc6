#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the
# extra packages named as arguments (bench/setup.sh names its own).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libmbedtls-dev libgtest-dev googletest
  clang libclang-rt-14-dev clang-format clang-tidy git
  python3 python3-pytest python3-pytest-xdist python3-pytest-timeout python3-websockets
  curl openssl iproute2 util-linux procps systemd
  mosquitto mosquitto-clients
  chromium chromium-driver python3-selenium
  tshark gupnp-tools
  python3-pyvisa-py rpcbind
  e2fsprogs
  "$@"
)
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
# e2fsprogs is there for chattr (the storage tests' folder that takes no new
# file); a minimal root lacks it. rpcbind is there for its rpcinfo. A
# running rpcbind holds port 111 only in the host's network namespace;
# every test hub runs in its own, where it binds 111 itself, and rpcinfo
# there asks the hub over TCP, not a local rpcbind.
