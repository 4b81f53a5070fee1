# Sourced by the window tests: start_virtual_display WORK starts Xvfb on a display number nobody
# uses (neither a lock file nor a socket exists for it), admitting only holders of a fresh cookie
# kept in WORK, and waits until it is up. It sets `display`, `xvfb_pid` and exports XAUTHORITY;
# it exits the script when no display can be had.
start_virtual_display() {
  local work=$1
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
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # A loaded machine can take many seconds to bring the display up.
  for _ in $(seq 1 600); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
  done
  [ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "the virtual display never came up"; cat "$work/xvfb.log"; exit 1; }
}
