# Sourced by the window tests: a virtual display of the test's own.
#
# start_virtual_display WORK: starts Xvfb on a display number it chooses itself, admitting only
# holders of a cookie in WORK/xauthority, and waits until it accepts clients. Sets `display` and
# `xvfb_pid` and exports XAUTHORITY; the caller ends xvfb_pid.
# Xvfb takes the first number no other server holds and writes it to WORK/display-number once it
# is ready (-displayfd), so that window tests side by side never meet on one number and none
# connects before its server listens. The server reads every cookie of its -auth file whatever
# display the entry names; the entry for the chosen number is added for the clients.
start_virtual_display() {
  local work=$1 cookie number
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  export XAUTHORITY="$work/xauthority"
  # (xauth says on standard error that the file it is about to make does not exist yet.)
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie" 2>/dev/null ||
    { echo "xauth could not write $XAUTHORITY"; exit 1; }
  : >"$work/display-number"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" \
    3>"$work/display-number" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # A loaded machine can take many seconds to bring the display up.
  for _ in $(seq 1 600); do
    # The number is whole once its line has ended.
    if [ "$(tail -c 1 "$work/display-number" | wc -l)" = 1 ]; then
      number=$(cat "$work/display-number")
      display=":$number"
      xauth -q -f "$XAUTHORITY" add "$display" . "$cookie"
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the virtual display never came up"; cat "$work/xvfb.log"; exit 1
}
