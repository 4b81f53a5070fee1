#!/usr/bin/env bash
# The order of the libraries. Every folder of src/ and app/src/ is one library (or a few, declared
# in its CMakeLists.txt), and the folders form the one order below, lowest first: a file may
# include headers of its own folder and of the folders before it, never of one after it. A
# folder's headers are named by the folder's last part ("scan/folder_scan.h", "jobs/scan_job.h"),
# so an include's first part names the folder it reaches into; an include in angle brackets counts
# when the header it names is one of the tree's ("<scan/folder_scan.h>"), not a system header of
# the same first part ("<net/if.h>"). tests/, bench/ and fuzz/ may include anything.
#
# The link graph follows the same order: the targets a folder's CMakeLists.txt declares link only
# the targets of their own folder and of the folders before it, and the folder links, directly,
# the library of every folder whose headers it includes.
#
# Prints each include and each link that breaks the order as file:line, each folder that includes
# headers of a folder it does not link, and each folder that has no place in the order; exits 1
# when there is any, 0 otherwise.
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

# The targets each folder declares: target name -> place of its folder in the order.
declare -A owner
declare_target='(add_library|add_executable)\(([^ )]+)'
for i in "${!layers[@]}"; do
  list=${layers[i]}/CMakeLists.txt
  [[ -f $list ]] || continue
  while read -r declared; do
    [[ $declared =~ $declare_target ]] && owner[${BASH_REMATCH[2]}]=$i
  done < <(grep -oE "$declare_target" "$list" || true)
done

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*("([^"/]+)/[^"]*"|<([^>/]+)/([^>]*)>)'
for i in "${!layers[@]}"; do
  folder=${layers[i]}
  [[ -d $folder ]] || continue
  declare -A included=()
  while IFS=: read -r file line text; do
    [[ $text =~ $include ]] || continue
    target=${BASH_REMATCH[2]}
    if [[ -z $target ]]; then
      target=${BASH_REMATCH[3]}
      [[ -v rank[$target] && -f ${layers[rank[$target]]}/${BASH_REMATCH[4]} ]] || continue
    fi
    [[ -v rank[$target] ]] || continue
    if ((rank[$target] > i)); then
      echo "$file:$line: ${folder} includes $target/, which comes after it in the order"
      status=1
    elif ((rank[$target] < i)); then
      included[$target]=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' "$include" "$folder" || true)

  list=$folder/CMakeLists.txt
  [[ -f $list ]] || { unset included; continue; }
  # Each target_link_libraries(...) call, joined onto one line, with the line it starts on.
  declare -A linked=()
  while IFS=: read -r line call; do
    for name in $call; do
      [[ -v owner[$name] ]] || continue
      linked[${layers[owner[$name]]##*/}]=1
      if ((owner[$name] > i)); then
        echo "$list:$line: ${folder} links $name, which comes after it in the order"
        status=1
      fi
    done
  done < <(awk '{ sub(/#.*/, "") }
                !open && /target_link_libraries\(/ { open = 1; start = NR; call = "" }
                open { call = call " " $0 }
                open && /\)/ { open = 0; gsub(/[()]/, " ", call); print start ":" call }' "$list")
  for target in "${!included[@]}"; do
    if [[ ! -v linked[$target] ]]; then
      echo "$list: ${folder} includes headers of $target/ but does not link its library"
      status=1
    fi
  done
  unset included linked
done
exit $status
