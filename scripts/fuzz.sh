#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, address + undefined-behaviour sanitizers) in
# build-fuzz and runs each for SECONDS (default 60); `fuzz.sh --build-only` only builds them.
# Seeds: the small fixtures in fuzz/corpus/ and, when ../shared/data is there, its small
# containers and the first KiB of its signature files. Exits non-zero when a target finds a
# crash, a leak, undefined behaviour or a failed check, naming the target; the input is kept in
# build-fuzz/findings/.
set -euo pipefail
build_only=false
if [ "${1:-}" = --build-only ]; then build_only=true; fi
seconds=${1:-60}
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo_root/build-fuzz"
data="$repo_root/../shared/data"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo_root" -B "$build" -G Ninja -DBRACKWEN_FUZZ=ON -DBRACKWEN_WITH_WINDOW=OFF \
    -DBRACKWEN_UNITY=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
build_start=$SECONDS
cmake --build "$build" -j "$(nproc)" --target fuzz_targets
echo "fuzz: targets built in $((SECONDS - build_start)) s"
if $build_only; then exit 0; fi

# seed_folder TARGET: the run's corpus, fixtures first, then seeds taken from the data folder.
seed_folder() {
  local target=$1 corpus="$build/corpus/$1"
  mkdir -p "$corpus"
  if [ -d "$repo_root/fuzz/corpus/$target" ]; then cp -n "$repo_root/fuzz/corpus/$target"/* "$corpus/"; fi
  [ -d "$data" ] || { echo "fuzz: $data absent, fixtures only" >&2; echo "$corpus"; return; }
  local file
  case $target in
    fuzz_body_signature) find "$data" -name '*.ndb' -o -name '*.ndu' ;;
    fuzz_hash_list) find "$data" -name '*.hdb' -o -name '*.hsb' -o -name '*.fp' -o -name '*.mdb' ;;
    fuzz_container) find "$data" \( -name '*.cvd' -o -name '*.cld' \) -size -256k ;;
    fuzz_rule_filter) find "$data" -name '*.yara' -o -name '*.yar' ;;
  esac | while read -r file; do
    if [ "$target" = fuzz_container ]; then
      cp "$file" "$corpus/data-$(basename "$file")"
    else
      head -c 4096 "$file" > "$corpus/data-$(basename "$file")"
    fi
  done
  echo "$corpus"
}

findings="$build/findings"
mkdir -p "$findings"
# The targets whose readers take a path write each input to a scratch folder under TMPDIR; the
# run gives them one of its own, in memory when /dev/shm is there (the writers force files to
# disk), removed at the end.
scratch_parent=/dev/shm
[ -d "$scratch_parent" ] && [ -w "$scratch_parent" ] || scratch_parent=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_parent/brackwen-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# run_target BINARY: one target's run, fixtures and seeds first. TARGET.failed stays in the build
# folder unless the run ended without a finding.
run_target() {
  local binary=$1 target corpus
  target=$(basename "$binary")
  touch "$build/$target.failed"
  : > "$build/$target.log"
  corpus=$(seed_folder "$target")
  # The index target writes its own seed (an index of about 1 MiB) into the corpus at start.
  local max_len=()
  [ "$target" = fuzz_index ] && max_len=(-max_len=2000000)
  if TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$binary" "$corpus" "${max_len[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/$target-" -print_final_stats=1 > "$build/$target.log" 2>&1; then
    rm -f "$build/$target.failed"
  fi
}

# Each target runs on one core: as many run at a time as there are cores.
parallel=$(nproc)
for binary in "$build"/bin/fuzz_*; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "== $(basename "$binary") (${seconds}s)"
  run_target "$binary" &
done
wait
failed=()
for binary in "$build"/bin/fuzz_*; do
  target=$(basename "$binary")
  if [ -e "$build/$target.failed" ]; then
    tail -n 40 "$build/$target.log"
    echo "fuzz: $target FAILED; input kept as $findings/$target-*" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
