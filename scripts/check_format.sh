#!/usr/bin/env bash
# The C++ sources keep the layout of the repository's .clang-format. Prints each file that
# clang-format would change (with the first lines it would change) and exits 1 when there is
# any, 0 otherwise. Run `clang-format-14 -i FILE` to lay a file out.
#
# Usage: check_format.sh [SOURCE_ROOT]   (default: the repository holding this script)
set -euo pipefail
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}"

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "check_format: clang-format-14 is not installed (Debian package clang-format-14)" >&2
  exit 1
fi

folders=(src app/src tests bench fuzz)
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || { echo "check_format: $PWD/$folder is missing" >&2; exit 1; }
done

mapfile -d '' files < <(find "${folders[@]}" \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z)
# One run over every file answers the common case; only a tree that is off is read file by file.
"$formatter" --style=file --dry-run --Werror "${files[@]}" >/dev/null 2>&1 && exit 0
for file in "${files[@]}"; do
  if ! "$formatter" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file: not laid out as .clang-format says"
    "$formatter" --style=file "$file" | diff -u "$file" - | sed -n '3,12p' || true
  fi
done
exit 1
