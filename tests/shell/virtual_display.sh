# Sourced by the window tests: a virtual display of the test's own.
#
# start_virtual_display WORK: starts Xvfb on a display number nobody uses (neither a lock file
# nor a socket exists for it), admitting only holders of a cookie in WORK/xauthority, and waits
# until it is up. Sets `display` and `xvfb_pid` and exports XAUTHORITY; the caller ends xvfb_pid.
# Window tests run side by side: the choice of a number and the start are taken in turn (under a
# lock of this user's), so that two displays never try the same number.
start_virtual_display() {
  local work=$1 number turn
  exec {turn}>>"/tmp/brackwen-virtual-display-$(id -u).lock"
  flock "$turn"
  display=""
  for number in $(seq 90 199); do
    if [ ! -e "/tmp/.X${number}-lock" ] && [ ! -e "/tmp/.X11-unix/X${number}" ]; then
      display=":${number}"
      break
    fi
  done
  [ -n "$display" ] || { echo "no free display number"; exit 1; }
  export XAUTHORITY="$work/xauthority"
  xauth -q -f "$XAUTHORITY" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" >"$work/xvfb.log" 2>&1 {turn}>&- &
  xvfb_pid=$!
  # A loaded machine can take many seconds to bring the display up.
  for _ in $(seq 1 600); do
    if [ -e "/tmp/.X11-unix/X${display#:}" ]; then
      exec {turn}>&-
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the virtual display never came up"; cat "$work/xvfb.log"; exit 1
}
