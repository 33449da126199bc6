#!/usr/bin/env bash
# Installs the browser tests' accessibility checker: Node.js with npm (the
# packages that are missing, through scripts/setup.sh), then axe-core at
# the version tests/package-lock.json pins, into tests/node_modules (not
# in git). The test command runs it after scripts/setup.sh.
#
#   scripts/setup-web-checks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's nodejs comes without npm; another build of nodejs may bring its own.
extra=(nodejs)
command -v npm >/dev/null || extra+=(npm)
scripts/setup.sh "${extra[@]}"
# npm trusts what the machine trusts (Debian's store, with any CA the
# machine added), not only the authorities built into Node.js.
ca=()
[ -s /etc/ssl/certs/ca-certificates.crt ] && ca=(--cafile=/etc/ssl/certs/ca-certificates.crt)
(cd tests && npm ci --no-audit --no-fund --loglevel=error "${ca[@]}")
