#!/usr/bin/env bash
# Starts the real window on a virtual display of its own, as a user whose home holds nothing yet.
# From the moment the window shows, every picture of it must be dark (the page's background, never
# the theme's light one), until the page has run and called the backend (its first `overview`
# creates the vault folder in the data folder) and drawn; then it saves a screenshot, opens the
# five screens by their number keys (each must draw a title of its own), checks that the engine
# draws the theme's link style, ends the program and the display, and checks that the home holds
# no data folder but the program's own. With --page-only it ends once the page has drawn.
#   window_smoke_test.sh PROGRAM SCREENSHOT_DIR [--page-only]
set -euo pipefail
source "$(dirname "$0")/virtual_display.sh"
program=$1
screenshot_dir=$2
page_only=${3:-}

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

# The user's data folder comes from HOME alone, as on a desktop. No session bus: a Brackwen of
# the caller's session must not take this start for a second one of its own.
user_home=$work/user
data=$user_home/.local/share/Hollowmarch/Brackwen
mkdir -p "$user_home"
env -u BRACKWEN_HOME -u LOCALAPPDATA -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME \
  -u XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" DISPLAY="$display" \
  HOME="$user_home" "$program" >"$work/app.log" 2>&1 &
app_pid=$!
running() {
  kill -0 "$app_pid" 2>/dev/null && return 0
  echo "the program ended early:"; cat "$work/app.log"
  echo "the display's log:"; cat "$work/xvfb.log"; exit 1
}

for _ in $(seq 1 600); do
  running
  DISPLAY="$display" xdotool search --onlyvisible --name '^Brackwen$' >/dev/null 2>&1 && break
  sleep 0.1
done

# Until the page has drawn, pictures follow each other as fast as they can be taken: a point of
# the rail is dark in each (the page's background or the page itself), and the page has drawn
# once the picture holds the theme's green, which nothing else draws.
mkdir -p "$screenshot_dir"
shot="$screenshot_dir/window.png"
painted=""
for _ in $(seq 1 300); do
  running
  DISPLAY="$display" import -window root "$shot"
  red=$(convert "$shot" -crop 1x1+100+400 -format '%[fx:int(255*r)]' info:)
  if [ "$red" -ge 64 ]; then
    cp "$shot" "$screenshot_dir/window-light.png"
    echo "the window showed a light background before the page (red $red at 100,400):" \
      "$screenshot_dir/window-light.png"
    exit 1
  fi
  green=$(convert "$shot" -fill black +opaque '#39FF88' -fill white -opaque '#39FF88' \
    -format '%[fx:int(mean*w*h)]' info:)
  if [ -d "$data/quarantine" ] && [ "$green" -ge 200 ]; then painted=yes; break; fi
  sleep 0.1
done
if [ -z "$painted" ]; then
  [ -d "$data/quarantine" ] || { echo "the page never called overview"; cat "$work/app.log"; }
  echo "the page was never painted"; exit 1
fi
# Once more, so that the first poll results are on it.
sleep 2
DISPLAY="$display" import -window root "$shot"
echo "screenshot: $shot"

# What the run left in the home: the data folder and the folders above it, and at most the empty
# standard cache and configuration folders; the web view keeps no folder of its own.
no_other_folders() {
  local left
  left=$(cd "$user_home" && find . -mindepth 1 \
    ! -path ./.local ! -path ./.local/share ! -path ./.local/share/Hollowmarch \
    ! -path ./.local/share/Hollowmarch/Brackwen ! -path './.local/share/Hollowmarch/Brackwen/*' \
    ! \( -type d -empty \( -path ./.cache -o -path ./.config \) \) -print)
  [ -z "$left" ] || { echo "the run left more than the data folder in the home:"; echo "$left"; exit 1; }
}
end_program() {
  kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
if [ "$page_only" = --page-only ]; then
  end_program
  no_other_folders
  exit 0
fi

# The number keys go to the window as a user's key presses would. Each screen's title is drawn in
# the same place: the part of the picture that holds it must differ from every screen before.
window_id=$(DISPLAY="$display" xdotool search --sync --onlyvisible --name '^Brackwen$' | head -n 1)
DISPLAY="$display" xdotool windowfocus --sync "$window_id"
titles=()
for screen in 2:watch 3:vault 4:signatures 5:models 1:scan; do
  key=${screen%%:*}
  name=${screen#*:}
  DISPLAY="$display" xdotool key --clearmodifiers "$key"
  sleep 1.5
  picture="$screenshot_dir/window-$name.png"
  DISPLAY="$display" import -window root "$picture"
  title="$work/title-$name.png"
  convert "$picture" -crop 420x60+250+10 +repage "$title"
  for before in "${titles[@]}"; do
    difference=$(compare -metric AE "$before" "$title" null: 2>&1 || true)
    if [ "${difference%% *}" = 0 ]; then
      echo "key $key did not open the ${name} screen (its title looks like $before)"; exit 1
    fi
  done
  titles+=("$title")
  echo "screenshot: $picture"
done

# The test-files link on the SCAN screen is underlined with green dashes: some row of the main
# area holds at least 30 short runs of the exact theme green with short gaps between them, which
# no text or border draws.
dashes=$(convert "$screenshot_dir/window-scan.png" -crop 930x700+250+0 +repage -depth 8 txt:- | awk -F'[,: ]+' '
  NR == 1 { next }
  $2 != row { row = $2; on = 0; off = 0; streak = 0 }
  /#39FF88/ {
    if (off > 0) { streak = (on >= 1 && on <= 4 && off <= 4) ? streak + 1 : 0; on = 0; off = 0 }
    on += 1
    next
  }
  {
    off += 1
    if (on > 4 || off > 4) streak = 0
    if (streak > best) best = streak
  }
  END { print best + 0 }')
if [ "$dashes" -lt 30 ]; then
  echo "the link on the SCAN screen has no dashed green underline (longest dash row: $dashes)"; exit 1
fi
end_program
no_other_folders
