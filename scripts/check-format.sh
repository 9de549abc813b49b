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

# Each file alone, in parallel, printing only its name when it is not formatted (one short write,
# so the names of parallel runs never mix).
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 1 sh -c \
  '"$0" --dry-run -Werror --style=file "$1" >/dev/null 2>&1 || echo "$1"' "$formatter" | sort)
[ "${#bad[@]}" -eq 0 ] && exit 0
printf 'not formatted: %s\n' "${bad[@]}"
# The first places that would change in the first of them.
"$formatter" --dry-run --style=file --ferror-limit=5 "${bad[0]}" 2>&1 | sed -n '1,15p'
echo "${#bad[@]} files are not formatted; run: bash scripts/check-format.sh --fix"
exit 1
