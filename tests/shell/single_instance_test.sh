#!/usr/bin/env bash
# One window per user. With a session bus (a private dbus-daemon): a second start of the program
# ends at once with 0 and brings the first one's window forward (the test hides that window, and
# the second start shows it again); the first keeps running with its one window. Without a bus:
# the second start says that Brackwen is already running and ends with 101. In both, the
# command-line scan still runs beside the window.
#   single_instance_test.sh PROGRAM
set -euo pipefail
program=$1

work=$(mktemp -d)
xvfb_pid=""
bus_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "single instance: $*" >&2; [ -f "$work/first.log" ] && cat "$work/first.log" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "single instance: skipped: no dbus-daemon"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/virtual_display.sh"
start_virtual_display "$work"
user_home=$work/user
mkdir -p "$user_home"
printf 'nothing here\n' >"$work/clean.txt"
# A signature of the user's own, so the command-line scan has one to scan with.
mkdir -p "$user_home/.local/share/Hollowmarch/Brackwen/db/clamav"
echo "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature" \
  >"$user_home/.local/share/Hollowmarch/Brackwen/db/clamav/test.hdb"

# As the user, on the display; the session bus is added to each command. (env runs the program in
# its own process, so a command started in the background has the program's process id.)
as_user=(env -u BRACKWEN_HOME -u LOCALAPPDATA -u XDG_DATA_HOME DISPLAY="$display" HOME="$user_home")
# start_first BUS: the first start, in the background.
start_first() {
  "${as_user[@]}" DBUS_SESSION_BUS_ADDRESS="$1" "$program" >"$work/first.log" 2>&1 &
  app_pid=$!
}
visible_windows() {
  DISPLAY="$display" xdotool search --onlyvisible --name '^Brackwen$' 2>/dev/null | wc -l
}
# wait_for_windows COUNT: until COUNT windows of the program are visible, the first still running.
wait_for_windows() {
  for _ in $(seq 1 600); do
    kill -0 "$app_pid" 2>/dev/null || fail "the first start ended"
    [ "$(visible_windows)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "not $1 visible windows but $(visible_windows)"
}
# second_start BUS EXPECTED_STATUS: a second start ends by itself within 30 s with that status.
second_start() {
  local status=0
  "${as_user[@]}" DBUS_SESSION_BUS_ADDRESS="$1" timeout 30 "$program" >"$work/second.log" 2>&1 ||
    status=$?
  [ "$status" = "$2" ] || { cat "$work/second.log"; fail "the second start ended with $status, not $2"; }
}
scan_beside() {
  local status=0
  "${as_user[@]}" DBUS_SESSION_BUS_ADDRESS="$1" "$program" --scan-json "$work/clean.txt" \
    >"$work/scan.log" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$work/scan.log"; fail "the command-line scan beside the window ended with $status"; }
}

# With a session bus.
mapfile -t bus < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
bus_pid=${bus[1]}
start_first "${bus[0]}"
wait_for_windows 1
window_id=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Brackwen$')
DISPLAY="$display" xdotool windowunmap --sync "$window_id"
[ "$(visible_windows)" = 0 ] || fail "the window could not be hidden"
second_start "${bus[0]}" 0
wait_for_windows 1
[ "$(DISPLAY="$display" xdotool search --onlyvisible --name '^Brackwen$')" = "$window_id" ] ||
  fail "the window shown is not the first one's"
scan_beside "${bus[0]}"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
kill "$bus_pid"; bus_pid=""

# Without one.
no_bus="unix:path=$work/no-bus"
start_first "$no_bus"
wait_for_windows 1
second_start "$no_bus" 101
grep -qx 'Brackwen failed to start: Brackwen is already running' "$work/second.log" ||
  { cat "$work/second.log"; fail "the second start did not say that Brackwen is already running"; }
[ "$(visible_windows)" = 1 ] || fail "$(visible_windows) windows after the second start"
scan_beside "$no_bus"
echo "single instance: every check passed"
