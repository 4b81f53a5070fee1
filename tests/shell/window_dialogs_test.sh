#!/usr/bin/env bash
# The real window under a virtual display, as a user meets its dialogs and its attention request:
# a file the watch catches while the window is not focused sets the window's urgency hint (and
# focusing the window clears it); ADD FOLDER opens the folder picker with its title, a path
# typed after Ctrl+L adds that folder, and the picker opens there the next time; RESTORE's
# confirmation box closes on Escape and restores nothing. Screenshots of each step go to
# SCREENSHOT_DIR.
#   window_dialogs_test.sh PROGRAM SCREENSHOT_DIR
set -euo pipefail
program=$1
shots=$2
mkdir -p "$shots"

source "$(dirname "$0")/virtual_display.sh"
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_virtual_display "$work"
fail() { echo "$*"; [ -f "$work/app.log" ] && cat "$work/app.log"; exit 1; }
export DISPLAY=$display

# A user whose own hash list knows the EICAR file, with the watch on Downloads moving what it
# catches into the vault; no updater and no daemon from the machine.
EICAR='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
user_home=$work/user
data=$user_home/.local/share/Hollowmarch/Brackwen
picked="$work/picked folder"
mkdir -p "$user_home/Downloads" "$data/db/hashes" "$picked"
printf '%s Window.Test.Eicar\n' "$(printf '%s' "$EICAR" | sha256sum | cut -d' ' -f1)" \
  >"$data/db/hashes/window-test.txt"
printf '{"watch_on": true, "watch_quarantine": true}\n' >"$data/app-settings.json"
env -u BRACKWEN_HOME -u XDG_DATA_HOME HOME="$user_home" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  BRACKWEN_FRESHCLAM="$work/no-freshclam" \
  BRACKWEN_CLAMD="$work/no-clamd" "$program" >"$work/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 1 600); do
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
  window=$(xdotool search --onlyvisible --name '^Brackwen$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the window never showed"
# The pointer stays off the window, so that nothing focuses it.
xdotool mousemove 1279 799
urgent() { (( $(xprop -id "$window" -f WM_HINTS 32c WM_HINTS | sed 's/.*= \([0-9]*\),.*/\1/') & 256 )); }
sleep 3
import -window root "$shots/window-watch-before-catch.png"
! urgent || fail "the window asked for attention before anything was caught"

# The watch starts once the signatures are in and adds its folder watches after that: the test
# file is written again until the window asks for attention.
for attempt in $(seq 1 30); do
  printf '%s' "$EICAR" >"$user_home/Downloads/caught-$attempt.com"
  for _ in $(seq 1 20); do urgent && break 2; sleep 0.1; done
done
urgent || fail "a catch of the watch never asked for the window's attention"
sleep 2.5  # the overview's next poll draws the pill and the toast
import -window root "$shots/window-watch-caught.png"
xdotool windowfocus --sync "$window"
sleep 0.5
! urgent || fail "focusing the window did not clear its attention request"

# click X Y: a press of the left button at a point of the window.
click() { xdotool mousemove --sync "$1" "$2" click 1; }
picker() { xdotool search --onlyvisible --name '^Choose a folder$' 2>/dev/null | head -n 1; }
wait_picker() {
  for _ in $(seq 1 100); do [ -n "$(picker)" ] && return 0; sleep 0.1; done
  fail "the folder picker never showed with its title"
}

xdotool key --clearmodifiers 2
sleep 1.5
click 1087 325  # ADD FOLDER
wait_picker
sleep 1
import -window root "$shots/window-picker-opens.png"
xdotool key --clearmodifiers ctrl+l
sleep 0.3
xdotool type --delay 5 "$picked"
sleep 0.5
xdotool key --clearmodifiers Return
for _ in $(seq 1 50); do [ -z "$(picker)" ] && break; sleep 0.1; done
[ -z "$(picker)" ] || { import -window root "$shots/window-picker-stuck.png"; fail "a typed path did not choose its folder"; }
for _ in $(seq 1 50); do grep -qF "$picked" "$data/app-settings.json" && break; sleep 0.1; done
grep -qF "$picked" "$data/app-settings.json" || fail "the typed folder was not added to the watch"
sleep 1.5
import -window root "$shots/window-picker-added.png"
click 1087 325
wait_picker
sleep 1
import -window root "$shots/window-picker-opens-on-last.png"
xdotool key --clearmodifiers Escape
for _ in $(seq 1 50); do [ -z "$(picker)" ] && break; sleep 0.1; done
[ -z "$(picker)" ] || fail "Escape did not close the folder picker"

xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers 3
sleep 1.5
import -window root "$shots/window-vault.png"
click 1088 228  # RESTORE of the first item
sleep 1
import -window root "$shots/window-restore-box.png"
xdotool key --clearmodifiers Escape
sleep 1
import -window root "$shots/window-restore-box-escaped.png"
# The box drew over the whole window; after Escape the vault shows as before it opened.
opened=$(compare -metric AE -crop 900x600+250+100 "$shots/window-vault.png" "$shots/window-restore-box.png" null: 2>&1 || true)
closed=$(compare -metric AE -fuzz 10% -crop 900x600+250+100 "$shots/window-vault.png" "$shots/window-restore-box-escaped.png" null: 2>&1 || true)
[ "${opened%% *}" -gt 10000 ] || fail "RESTORE opened no confirmation box ($opened pixels differ)"
[ "${closed%% *}" -lt 2000 ] || fail "Escape did not close the confirmation box ($closed pixels differ)"
ls "$user_home/Downloads" | grep -q '\.com$' && fail "Escape restored a file"
echo "screenshots in $shots"
