#!/usr/bin/env bash
# Tries the project as a new user would: builds a fresh minimal Debian 12
# root (apt, ca-certificates, git and sudo only) with mmdebstrap from this
# machine's own apt sources, clones this checkout's committed HEAD into it
# and runs a command there, by default scripts/test.sh, under `env -i` with
# a plain PATH. The exit status is the command's.
#
#   scripts/fresh-root.sh [--keep] [command line...]
#
# The command line (one shell command, the arguments joined by blanks) runs
# by bash in the clone, e.g.
#   scripts/fresh-root.sh 'scripts/setup.sh && scripts/build.sh'
# --keep leaves the root in place (its folder is printed) instead of
# removing it. FRESH_ROOT_PARENT names the folder the root is made in
# (default /var/tmp). Needs root or sudo; slow (minutes to build the root,
# the whole suite after that), so it is not part of scripts/test.sh.
set -euo pipefail
# Read whole before it runs: a checkout that changes this file meanwhile
# must not change what the running copy does.
{
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
command_line=${*:-scripts/test.sh}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" $([ $keep -eq 1 ] && echo --keep) "$@"
fi

if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap
fi

head=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "fresh-root: uncommitted changes are not in the root: it gets HEAD $head" >&2
fi

# The machine's own sources, as apt reads them (*.list and *.sources only),
# and the keyrings they name, so that apt inside the root trusts them too.
sources=()
keyrings=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -qE '^[[:space:]]*(deb|Types:)' "$f" || continue
  sources+=("$f")
  while read -r keyring; do
    [ -f "$keyring" ] && keyrings+=("$keyring")
  done < <(grep -ohE '(Signed-By:[[:space:]]*|signed-by=)/[^] ,]+' "$f" | sed -E 's/^(Signed-By:[[:space:]]*|signed-by=)//')
done
hooks=()
while read -r keyring; do
  [ -n "$keyring" ] || continue
  hooks+=("--setup-hook=mkdir -p \"\$1$(dirname "$keyring")\"" "--setup-hook=copy-in $keyring $(dirname "$keyring")")
done < <(printf '%s\n' "${keyrings[@]}" | sort -u)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fresh-root: no apt sources found in /etc/apt" >&2
  exit 1
fi

root=$(mktemp -d "${FRESH_ROOT_PARENT:-/var/tmp}/fresh-root.XXXXXX")

# Leaves nothing mounted under the root, then removes it (unless --keep);
# never removes a root that still has something mounted in it.
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if grep -qF " $root" /proc/self/mounts; then
    umount -R "$root" 2>/dev/null || umount -R -l "$root" || true
  fi
  if grep -qF " $root" /proc/self/mounts; then
    echo "fresh-root: $root still has mounts, left in place" >&2
  elif [ $keep -eq 1 ]; then
    echo "fresh-root: root kept in $root" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "fresh-root: building a Debian 12 root in $root" >&2
mmdebstrap --quiet --variant=apt --include=ca-certificates,git,sudo "${hooks[@]}" \
  bookworm "$root" "${sources[@]}"
# A real installation has these; mmdebstrap leaves them to the installer.
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
[ -s "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
# Certificate authorities this machine added to its own store (a network
# that inspects TLS needs its CA trusted): the root trusts them too, or
# package registries reached over TLS (npm's) refuse it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi

work=/root/nodeharbor
git clone --quiet --no-checkout "$repo" "$root$work"
git -C "$root$work" checkout --quiet --detach "$head"

# Private mounts: nothing mounted in the root shows outside it or spreads
# back to the machine's own /dev, /proc or /sys. `ip netns` needs / to be a
# mount point, hence the bind of the root onto itself.
mount --bind "$root" "$root"
mount --make-private "$root"
for d in dev dev/pts proc sys; do
  mkdir -p "$root/$d"
  mount --bind "/$d" "$root/$d"
  mount --make-private "$root/$d"
done
mkdir -p "$root/dev/shm" "$root/run" "$root/tmp"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"

echo "fresh-root: running '$command_line' in $work (HEAD $head)" >&2
start=$(date +%s)
set +e
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd "$0" && eval "$1"' "$work" "$command_line"
status=$?
set -e
echo "fresh-root: '$command_line' ended with status $status after $(( $(date +%s) - start )) s" >&2
exit $status
}
