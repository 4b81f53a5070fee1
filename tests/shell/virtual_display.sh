# Sourced by the window tests: a temporary folder `work` and a virtual display of their own, both
# gone when the test ends, with the program the test starts (its pid in `app_pid`) ended first.
# Sets `display` (":N") and exports XAUTHORITY; the display admits only holders of its cookie.
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses: neither a lock file nor a socket exists for it.
display=""
for number in $(seq 90 199); do
  if [ ! -e "/tmp/.X${number}-lock" ] && [ ! -e "/tmp/.X11-unix/X${number}" ]; then
    display=":${number}"
    break
  fi
done
[ -n "$display" ] || { echo "no free display number"; exit 1; }

export XAUTHORITY="$work/xauthority"
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# A loaded machine can take many seconds to bring the display up.
for _ in $(seq 1 600); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "the virtual display never came up"; cat "$work/xvfb.log"; exit 1; }
