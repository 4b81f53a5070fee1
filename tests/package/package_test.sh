#!/usr/bin/env bash
# Makes the Debian package from a built tree and checks it as a user's machine would have it: the
# package's name, version, architecture and dependencies, no lintian error, a valid desktop entry,
# the files it holds, and the unpacked program itself (dpkg-deb -x into a scratch folder): its
# command-line scan, run as an ordinary user, finds the EICAR test file with a signature in that
# user's data folder, and its window loads the window module from the unpacked tree and draws.
#   package_test.sh CPACK BUILD_DIR WINDOW_SMOKE_TEST SCREENSHOT_DIR
set -euo pipefail
cpack=$1
build=$2
window_smoke_test=$3
screenshot_dir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

arch=$(dpkg --print-architecture)
"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/brackwen_0.1.7_${arch}.deb"
[ -f "$deb" ] || { ls "$work"; fail "cpack made no $(basename "$deb")"; }
echo "package: $(basename "$deb")"

# The control fields: library dependencies from dpkg-shlibdeps, the ClamAV tools the program runs,
# and nothing that only builds or tests need.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brackwen ] || fail "Package is $(field Package)"
[ "$(field Version)" = 0.1.7 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for needed in clamav-daemon clamav-freshclam ca-certificates libc6 libstdc++6 libgtk-3-0 \
              libwebkit2gtk-4.1-0 libhyperscan5 libyara9 libcurl4; do
  grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done
if grep -E -x '.*-dev|chromium|xvfb|xauth|imagemagick|xdotool|clang.*|nodejs|npm|lintian|clamav' \
    <<<"$depends"; then
  fail "Depends names what only builds or tests need: $(field Depends)"
fi

lintian --fail-on error "$deb" 2>/dev/null || fail "lintian reports an error"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
root=$work/root/usr
desktop_entry=$root/share/applications/brackwen.desktop
desktop-file-validate "$desktop_entry" || fail "desktop-file-validate rejects the desktop entry"
grep -qx 'Exec=brackwen' "$desktop_entry" || fail "the desktop entry does not start brackwen"
grep -qx 'Icon=brackwen' "$desktop_entry" || fail "the desktop entry does not name the icon"
[ -x "$root/bin/brackwen" ] || fail "no program in usr/bin"
[ "$(ls "$root/bin")" = brackwen ] || fail "usr/bin holds more than the program: $(ls "$root/bin")"
module=$(find "$root/lib" -name brackwen-window.so)
[ -n "$module" ] || fail "no window module in usr/lib"
for size in 32 48 64 128 256; do
  icon=$root/share/icons/hicolor/${size}x${size}/apps/brackwen.png
  file "$icon" | grep -q "PNG image data, $size x $size," || fail "icon $icon: $(file "$icon")"
done

# The command-line scan as an ordinary user (nobody, when the test runs as root), whose data
# folder comes from HOME alone.
chmod 755 "$work"
user_home=$work/home
signatures=$user_home/.local/share/Hollowmarch/Brackwen/db/clamav
mkdir -p "$signatures"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/eicar.com"
echo "$(md5sum <"$work/eicar.com" | cut -d' ' -f1):68:Eicar-Test-Signature" >"$signatures/test.hdb"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$user_home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
status=0
output=$(cd "$work" && env -i HOME="$user_home" PATH=/usr/bin:/bin "${as_user[@]}" \
  "$root/bin/brackwen" --scan-json eicar.com) || status=$?
echo "scan: $output"
[ "$status" = 1 ] || fail "the scan exited with $status, not 1 (a detection)"
grep -q '"infected":1,' <<<"$output" || fail "the scan counts no infected file"
grep -q '"name":"Eicar-Test-Signature","detail":"ClamAV test.hdb"' <<<"$output" ||
  fail "the scan did not find the test file with the user's signature"
[ -d "$user_home/.local/share/Hollowmarch/Brackwen/db/index" ] ||
  fail "the scan did not build its index in the user's data folder"

# The window from the unpacked tree: nothing beside the program, so the module it loads is the
# package's own.
bash "$window_smoke_test" "$root/bin/brackwen" "$screenshot_dir" --page-only ||
  fail "the unpacked program's window did not draw its page"
echo "package: every check passed"
