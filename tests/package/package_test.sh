#!/usr/bin/env bash
# Makes the Debian package from a built tree and checks it as a user's machine would have it: the
# package's name, version, architecture, dependencies and suggestions, no lintian error or warning
# (and none of the hardening and section notes), Debian's hardening in the installed binaries, the
# copyright file in Debian's machine-readable form, a valid desktop entry and metainfo, the
# manual page's sections, the maintainer scripts, the files it holds and its engine links, and
# the unpacked program itself (dpkg-deb -x into a scratch folder): its command-line scan, run as
# an ordinary user, finds the EICAR test file with a signature in that user's data folder, and its
# window loads the window module from the unpacked tree, draws, and runs the updater that its
# engine folder leads to.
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

# Reproducible: a second package of the same tree, a second later, is the same bytes, and every
# member carries the time of the tree's last commit.
sleep 1
mkdir "$work/again"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/again" >"$work/cpack-again.log" 2>&1 ||
  { cat "$work/cpack-again.log"; fail "the second cpack failed"; }
cmp "$deb" "$work/again/$(basename "$deb")" || fail "two packages of one tree differ"
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if commit_time=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null); then
  stamp=$(date -u -d "@$commit_time" '+%Y-%m-%d %H:%M')
  times=$(dpkg-deb -c "$deb" | awk '{print $4, $5}' | sort -u)
  [ "$times" = "$stamp" ] || fail "the members' times are not the last commit's ($stamp): $times"
fi

# The control fields: library dependencies from dpkg-shlibdeps, the updater the program runs, and
# nothing that only builds or tests need. The deep scan's daemon is only suggested, so that
# installing the package does not bring the system's ClamAV daemon.
field() { dpkg-deb -f "$deb" "$1"; }
names() { field "$1" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | sed '/^$/d'; }
[ "$(field Package)" = brackwen ] || fail "Package is $(field Package)"
[ "$(field Version)" = 0.1.7 ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
depends=$(names Depends)
for needed in clamav-freshclam ca-certificates libapparmor1 libc6 libstdc++6 libgtk-3-0 \
              libwebkit2gtk-4.1-0 libhyperscan5 libyara9 libcurl4; do
  grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done
if grep -E -x '.*-dev|chromium|xvfb|xauth|imagemagick|xdotool|clang.*|nodejs|npm|lintian|clamav|clamav-daemon|apparmor|appstream|curl' \
    <<<"$depends"; then
  fail "Depends names what the program does not need to run: $(field Depends)"
fi
[ "$(names Suggests)" = clamav-daemon ] || fail "Suggests is not clamav-daemon: $(field Suggests)"
[ -z "$(field Recommends)" ] || fail "the package recommends $(field Recommends)"

# No error or warning; and the notes on missing hardening and on the compilers' sections are gone.
lintian --fail-on error,warning "$deb" 2>/dev/null || fail "lintian reports an error or a warning"
notes=$(lintian --display-info "$deb" 2>/dev/null |
  grep -E 'hardening-no-|binary-has-unneeded-section' || true)
[ -z "$notes" ] || fail "lintian notes: $notes"

# The maintainer scripts are the ones the build configured (their AppArmor rules have a test of
# their own).
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "the package has no executable $script"
  cmp -s "$work/control/$script" "$build/package/$script" || fail "$script is not the built one"
done

# The AppArmor profiles, as conffiles, and nothing else outside /usr.
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/apparmor.d/brackwen-freshclam\n/etc/apparmor.d/brackwen-clamd')" ] ||
  fail "the conffiles are not the two AppArmor profiles: $(cat "$work/control/conffiles")"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
[ "$(cd "$work/root" && find etc -type f | sort)" = \
  "$(printf 'etc/apparmor.d/brackwen-clamd\netc/apparmor.d/brackwen-freshclam')" ] ||
  fail "the package holds under /etc: $(cd "$work/root" && find etc -type f)"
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

# The binaries as Debian hardens them: relro with bindnow, fortified calls, the stack protector,
# and no .comment section.
for elf in "$root/bin/brackwen" "$module"; do
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$elf has no relro"
  readelf -dW "$elf" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || fail "$elf is not bound now"
  ! readelf -SW "$elf" | grep -q ' \.comment ' || fail "$elf keeps its .comment section"
done
symbols=$(readelf --dyn-syms -W "$root/bin/brackwen")
grep -q '__[a-z0-9_]*_chk@' <<<"$symbols" || fail "the program calls no fortified function"
grep -q '__stack_chk_fail@' <<<"$symbols" || fail "the program has no stack protector"

# The copyright file in Debian's machine-readable form: Brackwen under the Apache licence, the
# font under the OFL, each licence with its text or the place of its text.
copyright=$root/share/doc/brackwen/copyright
[ "$(head -n 1 "$copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in Debian's machine-readable form"
grep -Pzq '\nFiles: \*\nCopyright: [^\n]*Hollowmarch\nLicense: Apache-2\.0\n' "$copyright" ||
  fail "the copyright file does not put Brackwen's files under Apache-2.0"
grep -Pzq '\nFiles: [^\n]*BigShouldersDisplay_700Bold\.ttf\n(?: [^\n]*\n)*Copyright: [^\n]*\nLicense: OFL-1\.1\n' \
  "$copyright" || fail "the copyright file does not put the font under OFL-1.1"
grep -q '^ On Debian systems, the complete text of the Apache License' "$copyright" ||
  fail "the copyright file does not say where the Apache licence's text is"
grep -Fxq ' SIL OPEN FONT LICENSE' "$copyright" || fail "the copyright file lacks the OFL's text"

# What software centres read.
metainfo=$(find "$root/share/metainfo" -name '*.metainfo.xml')
[ "$(wc -l <<<"$metainfo")" = 1 ] || fail "not one metainfo file: $metainfo"
validation=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli: $validation"
! grep -E '^[EW]: ' <<<"$validation" || fail "appstreamcli warns: $validation"
grep -q '<launchable type="desktop-id">brackwen.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not lead to the desktop entry"
grep -q '<release version="0.1.7" date="[0-9-]*"/>' "$metainfo" || fail "the metainfo has no release"

# The manual page: a date, the exit status of a window that cannot open, the data folder's layout.
manual=$(zcat "$root/share/man/man1/brackwen.1.gz")
grep -Eq '^\.TH BRACKWEN 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" ' <<<"$manual" || fail "the manual page has no date"
grep -A12 '^\.SH EXIT STATUS' <<<"$manual" | grep -q 'Without arguments: 0 when the window has been closed, and at once' ||
  fail "the manual page does not give the window's exit status"
files_section=$(sed -n '/^\.SH FILES/,/^\.SH SEE ALSO/p' <<<"$manual")
for entry in db/clamav db/yara db/index quarantine engine app-settings.json /usr/share/brackwen/engine \
             /etc/apparmor.d/brackwen-freshclam /etc/apparmor.d/brackwen-clamd; do
  grep -qF "$entry" <<<"$files_section" || fail "the manual page's FILES section lacks $entry"
done

# The system services the package leaves alone, and how to switch them off; each user's data
# folder, which a purge leaves, and how to remove it.
readme=$root/share/doc/brackwen/README.Debian
grep -qF 'sudo systemctl disable --now clamav-freshclam.service clamav-daemon.service clamav-daemon.socket' \
  "$readme" || fail "README.Debian does not say how to switch off the system's ClamAV services"
grep -qF 'rm -rf ~/.local/share/Hollowmarch/Brackwen' "$readme" ||
  fail "README.Debian does not say how to remove a user's data folder"

# The engine folder: links to the tools of Debian's ClamAV packages, relative within /usr.
engine=$root/share/brackwen/engine
[ "$(ls "$engine")" = "$(printf 'clamd\nfreshclam')" ] || fail "the engine folder holds $(ls "$engine")"
for entry in clamd:../../../sbin/clamd:clamav-daemon freshclam:../../../bin/freshclam:clamav-freshclam; do
  IFS=: read -r tool target package <<<"$entry"
  [ "$(readlink "$engine/$tool")" = "$target" ] ||
    fail "engine/$tool leads to $(readlink "$engine/$tool"), not $target"
  installed=$(realpath -m "/usr/share/brackwen/engine/$target")
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    dpkg-query -L "$package" | grep -qx "$installed" || fail "$package does not hold $installed"
  fi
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
# package's own. Where the engine link leads to the updater, in the unpacked tree, stands a fake
# one that no search reaches: the window's start-up update can run it only through its engine
# folder (without it, the system's updater would run).
printf '#!/bin/sh\necho "$0" >"%s"\nexit 1\n' "$work/updater-run" >"$root/bin/freshclam"
chmod 755 "$root/bin/freshclam"
bash "$window_smoke_test" "$root/bin/brackwen" "$screenshot_dir" --page-only ||
  fail "the unpacked program's window did not draw its page"
[ -f "$work/updater-run" ] || fail "the window's update did not run the engine folder's freshclam"
[ "$(cat "$work/updater-run")" = "$engine/freshclam" ] ||
  fail "the window ran the updater as $(cat "$work/updater-run"), not through its engine folder"
echo "package: every check passed"
