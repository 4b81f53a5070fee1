#!/usr/bin/env bash
# Ends the real window with a signal, as `kill` and the end of a session do, after it started the
# local model runtime (the stand-in runtime, which starts a helper process of its own): for each
# of SIGTERM, SIGINT and SIGHUP the program must end as when its window is closed, taking the
# runtime and the runtime's helper with it.
#   window_signal_test.sh PROGRAM FAKE_OLLAMA
set -euo pipefail
source "$(dirname "$0")/virtual_display.sh"
program=$1
fake_ollama=$2

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  for file in "$work"/runtime.pid "$work"/runner.pid; do
    [ -s "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null || true
  done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_virtual_display "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
alive() { [ -d "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

for signal in TERM INT HUP; do
  echo "== SIG$signal"
  user_home=$work/home-$signal
  mkdir -p "$user_home"
  rm -f "$work/runner.pid" "$work/runtime.pid"
  env -u BRACKWEN_HOME -u LOCALAPPDATA -u XDG_DATA_HOME DISPLAY="$display" HOME="$user_home" \
    BRACKWEN_OLLAMA="$fake_ollama" BRACKWEN_PORT="$port" FAKE_OLLAMA_RUNNER_PID="$work/runner.pid" \
    "$program" >"$work/app-$signal.log" 2>&1 &
  app_pid=$!
  window=""
  for _ in $(seq 1 600); do
    window=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Brackwen$' 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && [ -d "$user_home/.local/share/Hollowmarch/Brackwen/quarantine" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "the window never showed"; cat "$work/app-$signal.log"; exit 1; }
  sleep 2

  # MODELS screen, scrolled to its end, where the runtime card's START button stands.
  DISPLAY="$display" xdotool windowfocus --sync "$window"
  DISPLAY="$display" xdotool key --clearmodifiers 5
  sleep 1.5
  DISPLAY="$display" xdotool mousemove 700 400
  for _ in $(seq 1 40); do DISPLAY="$display" xdotool click 5; done
  sleep 1
  DISPLAY="$display" xdotool mousemove 994 456 click 1
  for _ in $(seq 1 100); do
    [ -s "$work/runner.pid" ] && curl -fs "http://127.0.0.1:$port/api/version" >/dev/null && break
    sleep 0.1
  done
  [ -s "$work/runner.pid" ] || { echo "the runtime never started (START clicked at 994,456)"; exit 1; }
  runner=$(cat "$work/runner.pid")
  runtime=$(ps -o pid= -o ppid= -o comm= -e | awk -v app="$app_pid" '$2 == app && $3 ~ /fake_ollama/ {print $1}')
  [ -n "$runtime" ] || { echo "no runtime child of the program"; exit 1; }
  echo "$runtime" >"$work/runtime.pid"

  kill "-$signal" "$app_pid"
  ended=""
  for _ in $(seq 1 300); do
    alive "$app_pid" || { ended=yes; break; }
    sleep 0.1
  done
  [ -n "$ended" ] || { echo "the program did not end on SIG$signal"; exit 1; }
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 0 ] || { echo "the program ended with $status on SIG$signal"; cat "$work/app-$signal.log"; exit 1; }
  for _ in $(seq 1 50); do
    { alive "$runtime" || alive "$runner"; } || break
    sleep 0.1
  done
  for pid in "$runtime" "$runner"; do
    if alive "$pid"; then echo "process $pid ($(cat /proc/$pid/comm)) outlived the program"; exit 1; fi
  done
done
echo "every signal ended the program and what it started"
