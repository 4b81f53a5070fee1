#!/usr/bin/env bash
# Sets up a Debian 12 machine (packages installed only when missing), builds, and runs every
# test: once in the normal build and once in the address + undefined-behaviour sanitizer build;
# then a short run of the fuzz targets.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
setup_machine build run package test
jobs=$(nproc)

build_tree build -DBRACKWEN_TESTS=ON -DBRACKWEN_BENCH=ON
build_tree build-sanitize -DBRACKWEN_SANITIZE=ON -DBRACKWEN_WITH_WINDOW=OFF -DBRACKWEN_TESTS=ON

status=0
echo "== tests (normal build)"
ctest --test-dir "$repo_root/build" -j "$jobs" --output-on-failure || status=1
echo "== tests (sanitizer build)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$repo_root/build-sanitize" -j "$jobs" --output-on-failure -LE window || status=1
echo "== fuzz targets (short run)"
bash "$repo_root/scripts/fuzz.sh" 10 || status=1
exit $status
