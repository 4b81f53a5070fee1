# What the package adds to Debian's AppArmor profile for freshclam, shared by postinst and postrm.
#
# Each user's Brackwen runs /usr/bin/freshclam with a configuration of its own, and freshclam
# writes the ClamAV databases and its log in that user's data folder under the home, which the
# profile that clamav-freshclam ships does not let it do. The profile includes
# /etc/apparmor.d/local/usr.bin.freshclam for site additions; the rules below go there, between
# two marker lines, and the removal takes out exactly those lines again. The profile itself and
# everything else in the local file stay as they are. Paths are under $DPKG_ROOT when it is set;
# the running profile is reloaded only on the running system, and only when AppArmor is on.

brackwen_profile=/etc/apparmor.d/usr.bin.freshclam
brackwen_local_rules=/etc/apparmor.d/local/usr.bin.freshclam
brackwen_rules_begin="# Brackwen: each user's own updater, on that user's data folder (removed with brackwen)"
brackwen_rules_end="# End of Brackwen's rules"

# The rules: the updater reads the configuration Brackwen writes for it, writes its log beside it,
# and keeps the databases in db/clamav, as it does in /var/lib/clamav for the system.
brackwen_rules() {
  cat <<EOF
$brackwen_rules_begin
owner @{HOME}/.local/share/Hollowmarch/Brackwen/engine/freshclam.conf r,
owner @{HOME}/.local/share/Hollowmarch/Brackwen/engine/freshclam.log rwk,
owner @{HOME}/.local/share/Hollowmarch/Brackwen/db/clamav/ rw,
owner @{HOME}/.local/share/Hollowmarch/Brackwen/db/clamav/** rwk,
$brackwen_rules_end
EOF
}

brackwen_reload_profile() {
  [ -z "${DPKG_ROOT:-}" ] && [ -f "$brackwen_profile" ] || return 0
  if aa-enabled --quiet 2>/dev/null; then
    apparmor_parser -r -T -W "$brackwen_profile" || true
  fi
}

# Takes Brackwen's lines out of the local file, when it has them.
brackwen_remove_rules() {
  local_file=${DPKG_ROOT:-}$brackwen_local_rules
  [ -f "$local_file" ] || return 0
  grep -qxF "$brackwen_rules_begin" "$local_file" || return 0
  kept=$(mktemp "$local_file.brackwen.XXXXXX")
  awk -v begin="$brackwen_rules_begin" -v end="$brackwen_rules_end" '
    $0 == begin { inside = 1; next }
    inside && $0 == end { inside = 0; next }
    !inside { print }' "$local_file" >"$kept"
  # The local file keeps its owner and mode: only its lines change.
  chmod --reference="$local_file" "$kept"
  chown --reference="$local_file" "$kept"
  mv "$kept" "$local_file"
}

# Puts this version's lines into the local file (an earlier version's lines make way), when
# freshclam's profile is installed. A missing local file is made as clamav-freshclam makes it.
brackwen_add_rules() {
  [ -f "${DPKG_ROOT:-}$brackwen_profile" ] || return 0
  local_file=${DPKG_ROOT:-}$brackwen_local_rules
  if [ -e "$local_file" ]; then
    brackwen_remove_rules
  else
    mkdir -p "${local_file%/*}"
    install --mode 644 /dev/null "$local_file"
  fi
  # A last line without its line feed would run into the first marker.
  if [ -s "$local_file" ] && [ "$(tail -c 1 "$local_file" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo >>"$local_file"
  fi
  brackwen_rules >>"$local_file"
}
