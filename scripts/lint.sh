#!/usr/bin/env bash
# Checks the tracked C++ sources: their format against .clang-format
# (clang-format --dry-run), that only tests and the seams' own files
# include the test-only headers, the commit subjects' length, then clang-tidy
# with .clang-tidy over the hub's own sources in build/'s compile commands
# (the unit tests and fuzz targets are left out: with gtest they took twice
# as long as the rest). Each check names what failed; any failure fails the
# script.
#
#   scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

mapfile -d '' sources < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint: git ls-files named no C++ sources (not a git checkout?)" >&2
  exit 1
fi
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "lint: format check failed: run clang-format -i on the files named above" >&2
  status=1
fi

# The layers' test seams stay out of the program: outside tests/ only the
# files that define a seam include a testseams.h.
for f in $(git grep -l -E '^#include "[a-z]+/testseams\.h"' -- ':!tests/'); do
  if [[ $f == *.h ]] || ! grep -qE '^[a-z].*(ForTest|TestHooks)\(' "$f"; then
    echo "lint: $f includes a test-only testseams.h but defines no seam" >&2
    status=1
  fi
done

# Commit subjects of at most 72 characters. The history before these two
# commits is kept as it was written (rewriting it would change every
# hash); a clone without them (a shallow one) skips the check.
subject_base=(8249c0f e81f51e)
if git rev-parse -q --verify "${subject_base[0]}^{commit}" >/dev/null &&
   git rev-parse -q --verify "${subject_base[1]}^{commit}" >/dev/null; then
  long=$(git log --format='%h %s' HEAD "${subject_base[@]/#/^}" | awk '{ s = $0; sub(/^[^ ]+ /, "", s); if (length(s) > 72) print }')
  if [ -n "$long" ]; then
    echo "$long" >&2
    echo "lint: commit subjects above are longer than 72 characters (the why goes in the body)" >&2
    status=1
  fi
else
  echo "lint: commit subjects not checked (the history is not in this clone)"
fi

# Only configures build/ (as scripts/build.sh does): the compile commands
# need no build. The strict layers carry GCC-only warning flags and their
# -Werror; the compiler's warnings are GCC's to judge, so clang-tidy drops
# both and reports its own checks only.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t units < <(/usr/bin/python3 - "$PWD" <<'PY'
import json, os, sys
root = sys.argv[1]
for entry in json.load(open(os.path.join(root, "build", "compile_commands.json"))):
    rel = os.path.relpath(entry["file"], root)
    if not rel.startswith(("tests/", "build/generated/")):
        print(entry["file"])
PY
)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
tidy_one() {
  clang-tidy -p build --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error "$1" \
    >"$2/$(echo "$1" | md5sum | cut -c1-16).log" 2>&1 || echo "$1" >>"$2/failed"
}
export -f tidy_one
printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -I{} bash -c 'tidy_one "$1" "$2"' _ {} "$logs"
if [ -s "$logs/failed" ]; then
  while read -r file; do
    grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' \
      "$logs/$(echo "$file" | md5sum | cut -c1-16).log" || true
  done < <(sort "$logs/failed")
  echo "lint: clang-tidy failed on:" >&2
  sort "$logs/failed" | sed 's/^/  /' >&2
  status=1
fi
[ $status -eq 0 ] && echo "lint: format, commit subjects and clang-tidy clean (${#sources[@]} files formatted, ${#units[@]} tidied)"
exit $status
