#!/usr/bin/env bash
# Sets up a Debian 12 machine (packages installed only when missing), builds, and runs every
# test: once in the normal build and once in the address + undefined-behaviour sanitizer build;
# then a short run of the fuzz targets.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_machine build run package test
jobs=$(nproc)

# timed NAME COMMAND...: runs COMMAND, then says how long NAME took.
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  echo "== $name: $((SECONDS - start)) s"
  return $status
}

# Both trees compile the heavy headers once (BRACKWEN_PCH); the sanitizer tree builds only what
# its tests need: no window, no benchmarks. The normal tree keeps the build type's optimisation
# but only line tables for debugging (-g1, as the sanitizer tree has): a failure or a crash still
# names its file and line, the code is the same (debug information never changes it), and the
# package made from this tree is stripped of it anyway. A tree that package.sh makes itself keeps
# the full debug information.
timed "normal build" build_tree build -DBRACKWEN_TESTS=ON -DBRACKWEN_BENCH=ON -DBRACKWEN_PCH=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
timed "sanitizer build" build_tree build-sanitize -DBRACKWEN_SANITIZE=ON -DBRACKWEN_WITH_WINDOW=OFF \
  -DBRACKWEN_TESTS=ON -DBRACKWEN_BENCH=OFF -DBRACKWEN_PCH=ON

status=0
timed "tests (normal build)" ctest --test-dir "$repo_root/build" -j "$jobs" --output-on-failure ||
  status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timed "tests (sanitizer build)" ctest --test-dir "$repo_root/build-sanitize" -j "$jobs" \
  --output-on-failure -LE window || status=1
timed "fuzz targets (short run)" bash "$repo_root/scripts/fuzz.sh" 10 || status=1
exit $status
