#!/usr/bin/env bash
# Checks the package's AppArmor profiles, brackwen-freshclam and brackwen-clamd, against every
# path the program hands freshclam and clamd to read, write or create: each must be one the
# profile allows in a user's home, and the deep scan's daemon must read folders outside the home
# (a stick under /media, /srv, /mnt, /opt) while writing nowhere but its run folder. Also: the
# parser accepts both profiles (as apparmor_parser -Q -K does), the maintainer scripts take out
# the rules an earlier version added to freshclam's local include (an administrator's own lines
# stay), a second configure (an upgrade) is harmless, and a purge leaves /etc/apparmor.d as it
# was before the installation, byte for byte, with Debian's own profiles never touched.
#
# The paths come from the program itself: the test shell runs as a user whose home lies under
# /home in a scratch copy of the system's root, with a fake freshclam and a fake clamd that record
# what they were handed (their configuration, and where their standard streams lead); the start-up
# update runs the one, a deep scan the other. AppArmor's own parser then expands @{HOME} from the
# tunables and turns each rule's globs into the expressions that it enforces (-D rule-exprs), for
# the profiles, abstractions and tunables of the scratch root; no kernel support is needed. The
# files a tool creates inside a folder it is handed are checked by names of the kinds it uses.
#   apparmor_test.sh PROFILE_DIR POSTINST POSTRM TEST_SHELL
set -euo pipefail
profile_dir=$1
postinst=$2
postrm=$3
test_shell=$4

skip() { echo "apparmor: skipped: $*"; exit 77; }
fail() { echo "apparmor: $*" >&2; exit 1; }
command -v apparmor_parser >/dev/null || skip "apparmor_parser is not installed (package apparmor)"
for file in usr.bin.freshclam tunables/home abstractions/base; do
  [ -e "/etc/apparmor.d/$file" ] ||
    skip "/etc/apparmor.d/$file is missing (packages apparmor, clamav-freshclam)"
done
command -v curl >/dev/null || skip "curl is not installed"

work=$(mktemp -d)
shell_pid=""
run_dir=""
cleanup() {
  [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null && wait "$shell_pid" 2>/dev/null || true
  # The daemon's run folder, which the program made for this test's data folder alone.
  [ -n "$run_dir" ] && rm -rf "$run_dir"
  rm -rf "$work"
}
trap cleanup EXIT

sys=$work/sys
profiles=$sys/etc/apparmor.d
mkdir -p "$sys/etc" "$work/pristine"
cp -a /etc/apparmor.d "$sys/etc/"
# A line of the administrator's own, which everything the package does must keep.
echo '  /srv/site-mirror/ r,' >>"$profiles/local/usr.bin.freshclam"
cp -a "$profiles" "$work/pristine/"
# What an earlier version of the package left in freshclam's local include, and its own profiles
# as dpkg unpacks them.
cat >>"$profiles/local/usr.bin.freshclam" <<'EOF'
# Brackwen: each user's own updater, on that user's data folder (removed with brackwen)
owner @{HOME}/.local/share/Hollowmarch/Brackwen/engine/freshclam.conf r,
# End of Brackwen's rules
EOF
install -m 644 "$profile_dir/brackwen-freshclam" "$profile_dir/brackwen-clamd" "$profiles/"

# compiled_rules PROFILE: one line "allow|deny MASK REGEX" for each rule of PROFILE as the parser
# compiles it, MASK being what the rule grants (or denies) the file's owner.
compiled_rules() {
  apparmor_parser --skip-kernel-load --skip-cache --base "$profiles" -D rule-exprs \
    "$profiles/$1" 2>&1 >/dev/null | awk '
    /^rule: / {
      line = substr($0, 7)
      split_at = index(line, "  ->  ")
      rest = substr(line, split_at + 6)
      if (!match(rest, /\(0x[0-9a-f]+\/[0-9a-f]+\)< 0x[0-9a-f]+>$/)) next
      tail = substr(rest, RSTART)
      mask = substr(tail, 4, index(tail, "/") - 4)
      kind = (substr(rest, RSTART - 5, 5) == "deny ") ? "deny" : "allow"
      print kind, mask, substr(line, 1, split_at - 1)
    }'
}

# refused PROFILE LIST: prints each "PERMS PATH" line of LIST (PERMS of r, w, k) whose
# permissions the profile does not grant the owner of PATH, with what it does grant: what the
# rules matching PATH allow, less what those matching it deny. Prints nothing when all are granted.
refused() {
  compiled_rules "$1" >"$work/rules"
  [ -s "$work/rules" ] || fail "apparmor_parser gave no rules for $1"
  perl -e '
    my %bits = (r => 0x4, w => 0x2, k => 0x20);
    open(my $rules, "<", $ARGV[0]) or die;
    my @rules = map {
      chomp;
      my ($kind, $mask, $re) = split(/ /, $_, 3);
      [$kind, hex($mask) & 0x3fff, qr/^(?:$re)$/]
    } <$rules>;
    open(my $list, "<", $ARGV[1]) or die;
    while (my $line = <$list>) {
      chomp $line;
      my ($perms, $path) = split(/ /, $line, 2);
      my ($allowed, $denied, $need) = (0, 0, 0);
      $need |= $bits{$_} for split(//, $perms);
      for my $rule (@rules) {
        next unless $path =~ $rule->[2];
        if ($rule->[0] eq "allow") { $allowed |= $rule->[1] } else { $denied |= $rule->[1] }
      }
      my $have = $allowed & ~$denied;
      next if ($need & $have) == $need;
      my $letters = join("", grep { $have & $bits{$_} } qw(r w k)) || "-";
      print "  $line (allowed: $letters)\n";
    }' "$work/rules" "$2"
}

# The program, with the fakes that stand in for Debian's tools.
record=$work/record
mkdir -p "$record" "$sys/home/alice/Documents"
echo 'a letter' >"$sys/home/alice/Documents/letter.txt"
for tool in freshclam clamd; do
  cat >"$work/fake-$tool" <<EOF
#!/bin/sh
# Records what it was handed: its configuration and where its standard streams lead.
streams=\$(for fd in 0 1 2; do echo "fd\$fd \$(readlink /proc/\$\$/fd/\$fd)"; done)
{
  for argument; do
    case \$argument in --config-file=*) echo "config \${argument#--config-file=}" ;; esac
  done
  echo "\$streams"
} >"$record/$tool.part"
mv "$record/$tool.part" "$record/$tool"
exit 1
EOF
  chmod 755 "$work/fake-$tool"
done
env -i HOME="$sys/home/alice" PATH=/usr/bin:/bin BRACKWEN_FRESHCLAM="$work/fake-freshclam" \
  BRACKWEN_CLAMD="$work/fake-clamd" \
  "$test_shell" --port 0 --rules-releases-url http://127.0.0.1:9/latest >"$work/shell.out" 2>&1 &
shell_pid=$!
wait_for() {
  local _
  for _ in $(seq 1 300); do
    [ -e "$1" ] && return 0
    kill -0 "$shell_pid" 2>/dev/null || { cat "$work/shell.out"; fail "the test shell ended"; }
    sleep 0.1
  done
  cat "$work/shell.out"
  fail "$2"
}
wait_for "$record/freshclam" "the start-up update never ran freshclam"
port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/shell.out")
[ -n "$port" ] || fail "the test shell did not say where it listens: $(cat "$work/shell.out")"
curl -sS --fail-with-body -H 'Content-Type: application/json' \
  -d "{\"kind\":\"folder\",\"folder\":\"$sys/home/alice/Documents\",\"quarantine\":false,\"official\":true}" \
  "http://127.0.0.1:$port/invoke/scan_start" >"$work/scan_start.out" ||
  fail "scan_start was refused: $(cat "$work/scan_start.out")"
wait_for "$record/clamd" "the deep scan never started clamd"
socket=$(sed -n 's/^LocalSocket //p' "$(sed -n 's/^config //p' "$record/clamd")")
[[ $socket == /tmp/brackwen-clamd-* ]] && run_dir=${socket%/*}
kill "$shell_pid"
wait "$shell_pid" 2>/dev/null || true
shell_pid=""

# A path in the scratch root stands for the same path on the system.
on_system() { local path=$1; echo "${path#"$sys"}"; }

# tool_paths TOOL: "PERMS PATH" for each path TOOL was handed, and for files of the kinds it makes
# in the folders it was handed.
tool_paths() {
  local tool=$1 config key value fd target
  config=$(sed -n 's/^config //p' "$record/$tool")
  [ -f "$config" ] || fail "$tool was handed no configuration file: $(cat "$record/$tool")"
  echo "r $(on_system "$config")"
  for fd in 0 1 2; do
    target=$(sed -n "s/^fd$fd //p" "$record/$tool")
    [[ $target == /* ]] || continue  # a pipe
    if [ "$fd" = 0 ]; then echo "r $(on_system "$target")"; else echo "w $(on_system "$target")"; fi
  done
  while read -r key value; do
    [[ $value == /* ]] || continue
    value=$(on_system "$value")
    case $tool:$key in
      freshclam:DatabaseDirectory)
        echo "r $value/"
        echo "rwk $value/daily.cld"
        echo "rwk $value/freshclam.dat"
        echo "rw $value/tmp.1f2e3d4c5b/"
        echo "rwk $value/tmp.1f2e3d4c5b/daily-27851.cdiff"
        ;;
      clamd:DatabaseDirectory)
        echo "r $value/"
        echo "r $value/main.cvd"
        echo "r $value/daily.cld"
        ;;
      freshclam:UpdateLogFile | clamd:LogFile) echo "rwk $value" ;;
      clamd:TemporaryDirectory)
        echo "rw $value/"
        echo "rwk $value/clamav-1f2e3d4c5b.tmp"
        echo "rw $value/clamav-1f2e3d4c5b/"
        echo "rwk $value/clamav-1f2e3d4c5b/part"
        ;;
      clamd:LocalSocket | clamd:PidFile) echo "rw $value" ;;
      *) fail "$tool's configuration names a path this check does not know: $key $value" ;;
    esac
  done <"$config"
}
tool_paths freshclam | awk '!seen[$0]++' >"$work/freshclam.paths"
tool_paths clamd | awk '!seen[$0]++' >"$work/clamd.paths"
for tool in freshclam clamd; do
  echo "apparmor: $tool is handed:"
  sed 's/^/  /' "$work/$tool.paths"
done

for profile in brackwen-freshclam brackwen-clamd; do
  apparmor_parser -Q -K --base "$profiles" "$profiles/$profile" 2>/dev/null ||
    fail "apparmor_parser rejects $profile"
done

# Beside what the tools are handed: what the deep scan reads (anywhere the user may read), and
# what neither tool may do.
cat >>"$work/clamd.paths" <<EOF
r /home/alice/Documents/letter.txt
r /media/alice/STICK/eicar.com
r /run/media/alice/STICK/sub/eicar.com
r /srv/www/upload.bin
r /mnt/disk/eicar.com
r /opt/tool/bin/tool
EOF
printf '%s\n' 'w /home/alice/Documents/letter.txt' 'w /media/alice/STICK/eicar.com' \
  'w /tmp/other.txt' 'w /home/alice/.local/share/Hollowmarch/Brackwen/engine/clamd.conf' \
  >"$work/clamd.forbidden"
printf '%s\n' 'w /home/alice/Documents/letter.txt' 'r /home/alice/Documents/letter.txt' \
  'w /home/alice/.local/share/Hollowmarch/Brackwen/app-settings.json' 'w /tmp/other.txt' \
  >"$work/freshclam.forbidden"

status=0
for tool in freshclam clamd; do
  denied=$(refused "brackwen-$tool" "$work/$tool.paths")
  if [ -n "$denied" ]; then
    echo "apparmor: brackwen-$tool refuses $tool:"
    echo "$denied"
    status=1
  fi
  refused "brackwen-$tool" "$work/$tool.forbidden" | sed 's/^  //; s/ (allowed: .*)$//' \
    >"$work/$tool.refused"
  allowed=$(grep -vxFf "$work/$tool.refused" "$work/$tool.forbidden" || true)
  if [ -n "$allowed" ]; then
    echo "apparmor: brackwen-$tool allows what $tool must not do:"
    sed 's/^/  /' <<<"$allowed"
    status=1
  fi
done
[ "$status" = 0 ] || fail "the profiles do not allow exactly what the tools need"

# Installed, and configured once more as an upgrade does: the earlier version's lines go, and
# nothing else under /etc/apparmor.d changes but the package's own two profiles.
DPKG_ROOT=$sys sh "$postinst" configure 0.1.6
DPKG_ROOT=$sys sh "$postinst" configure 0.1.7
cp -a "$profiles" "$work/installed"
rm "$work/installed/brackwen-freshclam" "$work/installed/brackwen-clamd"
diff -r "$work/pristine/apparmor.d" "$work/installed" ||
  fail "the package changes more than its own profiles"

# Removed, then purged: dpkg takes the conffiles away before postrm purge, which clears what
# AppArmor's tools made for the profiles (here a disabled profile and a compiled cache).
DPKG_ROOT=$sys sh "$postrm" remove
rm "$profiles/brackwen-freshclam" "$profiles/brackwen-clamd"
ln -s ../brackwen-clamd "$profiles/disable/brackwen-clamd"
mkdir -p "$sys/var/cache/apparmor/1a2b3c4d.0"
touch "$sys/var/cache/apparmor/1a2b3c4d.0/brackwen-clamd" "$sys/var/cache/apparmor/1a2b3c4d.0/usr.bin.man"
DPKG_ROOT=$sys sh "$postrm" purge
diff -r --no-dereference "$work/pristine/apparmor.d" "$profiles" ||
  fail "purging the package leaves /etc/apparmor.d changed"
[ "$(ls "$sys/var/cache/apparmor/1a2b3c4d.0")" = usr.bin.man ] ||
  fail "the purge left its cache or took another's: $(ls "$sys/var/cache/apparmor/1a2b3c4d.0")"
echo "apparmor: every check passed"
