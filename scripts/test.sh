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

# behind NAME COMMAND...: runs `timed NAME COMMAND...` in the background at the lowest CPU priority,
# its output kept in a file until `finish` prints it; the job's id is left in behind_pid and the
# file's name in behind_log. The sanitizer tree builds behind the normal tree's tests, and the fuzz
# targets behind the sanitizer tree's: many tests wait on processes, sockets and timers and leave
# cores idle, which the build takes, while a test that wants a core gets it as if nothing else ran.
# The job has a session of its own whose scheduling group is niced too: the kernel shares the CPU
# between sessions first, and a browser that a page test starts has its own.
behind() {
  behind_log=$(mktemp)
  export -f timed build_tree tree_has_options
  export repo_root
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
    renice -n 19 -p $$ >/dev/null
    timed "$@"' behind "$@" >"$behind_log" 2>&1 &
  behind_pid=$!
}

# finish PID LOG: waits for the job that `behind` started, prints its output, and fails as it did.
finish() {
  local status=0
  wait "$1" || status=$?
  cat "$2"
  rm -f "$2"
  return $status
}

# end_behind: ends the jobs still running when the script ends early (their sessions would
# outlive it).
end_behind() {
  local pid
  for pid in "$sanitizer_build_pid" "$fuzz_build_pid"; do
    if [ "$pid" -gt 0 ]; then kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; fi
  done
}
sanitizer_build_pid=0 fuzz_build_pid=0
trap end_behind EXIT

# Both trees compile the heavy headers once (BRACKWEN_PCH) and the product's libraries in unity
# batches (BRACKWEN_UNITY); the sanitizer tree builds only what its tests need: no window, no
# benchmarks. The normal tree keeps the build type's optimisation but only line tables for
# debugging (-g1, as the sanitizer tree has): a failure or a crash still names its file and line,
# the code is the same (debug information never changes it), and the package made from this tree
# is stripped of it anyway. A tree that package.sh makes itself keeps the full debug information.
timed "normal build" build_tree build -DBRACKWEN_TESTS=ON -DBRACKWEN_BENCH=ON -DBRACKWEN_PCH=ON \
  -DBRACKWEN_UNITY=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

behind "sanitizer build" build_tree build-sanitize -DBRACKWEN_SANITIZE=ON -DBRACKWEN_WITH_WINDOW=OFF \
  -DBRACKWEN_TESTS=ON -DBRACKWEN_BENCH=OFF -DBRACKWEN_PCH=ON -DBRACKWEN_UNITY=ON
sanitizer_build_pid=$behind_pid sanitizer_build_log=$behind_log

status=0
timed "tests (normal build)" ctest --test-dir "$repo_root/build" -j "$jobs" --output-on-failure ||
  status=1
finish "$sanitizer_build_pid" "$sanitizer_build_log"
sanitizer_build_pid=0
behind "fuzz build" bash "$repo_root/scripts/fuzz.sh" --build-only
fuzz_build_pid=$behind_pid fuzz_build_log=$behind_log
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  timed "tests (sanitizer build)" ctest --test-dir "$repo_root/build-sanitize" -j "$jobs" \
  --output-on-failure -LE window || status=1
finish "$fuzz_build_pid" "$fuzz_build_log"
fuzz_build_pid=0
timed "fuzz targets (short run)" bash "$repo_root/scripts/fuzz.sh" 10 || status=1
exit $status
