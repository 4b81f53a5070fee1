#!/usr/bin/env bash
# The include order of the libraries. Every folder of src/ and app/src/ is one library, and the
# folders form the one order below, lowest first: a file may include headers of its own folder
# and of the folders before it, never of one after it. A folder's headers are named by the
# folder's last part ("scan/folder_scan.h", "jobs/scan_job.h"), so an include's first part names
# the folder it reaches into. tests/, bench/ and fuzz/ may include anything.
#
# Prints each include that breaks the order as file:line, and each folder that has no place in
# the order; exits 1 when there is any, 0 otherwise.
#
# Usage: check_layers.sh [SOURCE_ROOT]   (default: the repository holding this script)
set -euo pipefail

layers=(
  src/base src/platform src/net src/tools src/schedule
  src/hashdb src/ndb src/clamav src/yara src/report src/scan
  src/quarantine src/clamd src/ai src/update src/watch
  app/src/state app/src/jobs app/src/commands app/src/shell app/src/main app/src/test_shell
)

cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}"

declare -A rank  # a folder's last part -> its place in the order
for i in "${!layers[@]}"; do rank[${layers[i]##*/}]=$i; done

status=0
for folder in src/*/ app/src/*/; do
  folder=${folder%/}
  if [[ ! -v rank[${folder##*/}] ]]; then
    echo "$folder: not in the include order of scripts/check_layers.sh"
    status=1
  fi
done

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)/[^"]*"'
for i in "${!layers[@]}"; do
  folder=${layers[i]}
  [[ -d $folder ]] || continue
  while IFS=: read -r file line text; do
    [[ $text =~ $include ]] || continue
    target=${BASH_REMATCH[1]}
    if [[ -v rank[$target] ]] && ((rank[$target] > i)); then
      echo "$file:$line: ${folder} includes $target/, which comes after it in the order"
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' "$include" "$folder" || true)
done
exit $status
