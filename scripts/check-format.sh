#!/usr/bin/env bash
# Checks that the C++ of the tree is laid out as .clang-format says; prints each file that is not
# and fails. With --fix it rewrites those files instead. Only files git knows are looked at, so
# build folders and fetched dependencies are left alone.
#
#   bash scripts/check-format.sh          # the check CI runs
#   bash scripts/check-format.sh --fix    # format the tree
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format-14}
command -v "$formatter" >/dev/null || formatter=clang-format

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 "$formatter" -i --style=file
  exit 0
fi

# --dry-run -Werror reports each place that would change and exits non-zero.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 "$formatter" --dry-run -Werror --style=file \
  --ferror-limit=3 >"$report" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  sed -n '1,60p' "$report"
  echo "not formatted: $(grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$report" | cut -d: -f1 | sort -u | wc -l) files;" \
    "run: bash scripts/check-format.sh --fix"
fi
exit "$status"
