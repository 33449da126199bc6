#!/usr/bin/env bash
# Installs the Debian packages that are missing, and the extra packages
# named as arguments (bench/setup.sh names its own).
#
#   scripts/setup.sh [--hub] [package...]
#
# --hub: only what building and running the hub needs (scripts/run-hub.sh).
# Without it: that, and every tool and peer the tests need
# (scripts/test.sh).
#
# A peer package whose service would start with the machine is installed
# with that service left off (see leave_off below): the hub's own ports
# (111, 4443, 4444, 4445) must stay free for the hub.
set -euo pipefail
hub_only=0
if [ "${1:-}" = "--hub" ]; then
  hub_only=1
  shift
fi
# Compiler, build system, the TLS library, python3 for the web image's
# build step, and the CA bundle the callbacks' TLS client checks servers
# with.
hub_packages=(build-essential cmake ninja-build libmbedtls-dev python3 ca-certificates)
test_packages=(
  pkg-config libgtest-dev googletest
  clang libclang-rt-14-dev clang-format clang-tidy git
  python3-pytest python3-pytest-xdist python3-pytest-timeout python3-websockets
  curl openssl iproute2 util-linux procps systemd
  mosquitto mosquitto-clients
  chromium chromium-driver python3-selenium
  tshark gupnp-tools
  python3-pyvisa-py rpcbind
  e2fsprogs slowhttptest
)
# e2fsprogs is there for chattr (the storage tests' folder that takes no new
# file); a minimal root lacks it. rpcbind is there for its rpcinfo only:
# the tests run rpcinfo against the hub, never rpcbind's daemon.
packages=("${hub_packages[@]}")
[ $hub_only -eq 1 ] || packages+=("${test_packages[@]}")
packages+=("$@")

# Services of peer packages that Debian enables and starts on install, and
# how each is left once this script installed its package: rpcbind's
# portmapper (TCP and UDP 111, the hub's portmapper port) masked, so that
# nothing starts it; mosquitto's broker (1883) and nginx (80) disabled and
# stopped: the tests and benchmarks start their own on ports of their own;
# avahi-daemon (mDNS, which the peers' packages bring along) likewise, as
# nothing here needs it. A package that was there before is left as it was.
declare -A leave_off=(
  [rpcbind]="mask:rpcbind.socket rpcbind.service"
  [mosquitto]="disable:mosquitto.service"
  [nginx]="disable:nginx.service"
  [avahi-daemon]="disable:avahi-daemon.socket avahi-daemon.service"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
new_services=()
for p in "${!leave_off[@]}"; do
  installed "$p" || new_services+=("$p")
done
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
for p in "${new_services[@]}"; do
  installed "$p" || continue
  if ! command -v systemctl >/dev/null; then
    echo "setup: $p installed; no systemctl here to leave its service off" >&2
    continue
  fi
  how=${leave_off[$p]%%:*}
  read -ra units <<<"${leave_off[$p]#*:}"
  # Without a running systemd (a container, a chroot) nothing was started
  # and only the links that would start it at boot are removed.
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl stop "${units[@]}" || true
  fi
  $SUDO systemctl disable --quiet "${units[@]}"
  if [ "$how" = mask ]; then
    $SUDO systemctl mask --quiet "${units[@]}"
  fi
  echo "setup: $p installed with ${units[*]} left off ($how)" >&2
done
