# The package's AppArmor profiles, brackwen-freshclam and brackwen-clamd in /etc/apparmor.d,
# loaded and cleaned up by postinst and postrm as dh_apparmor does; shared by both scripts.
#
# The profiles are conffiles: dpkg puts them in place and takes them away on purge. The scripts
# load them into the running kernel after installation, unload them on removal, and on purge
# remove what AppArmor's tools keep for them (a disable or force-complain link, a local include,
# the compiled cache). Debian's profiles for freshclam and clamd, and their local includes, are
# not touched, except that an earlier version's rules go again from freshclam's local include.
# Paths are under $DPKG_ROOT when it is set; the kernel is asked only on the running system, and
# only when AppArmor is on.

brackwen_profiles="brackwen-freshclam brackwen-clamd"

brackwen_apparmor_on() {
  [ -z "${DPKG_ROOT:-}" ] && aa-enabled --quiet 2>/dev/null
}

# Loads (or replaces) each profile in the running kernel, writing its compiled cache.
brackwen_load_profiles() {
  brackwen_apparmor_on || return 0
  for brackwen_name in $brackwen_profiles; do
    if [ -f "/etc/apparmor.d/$brackwen_name" ]; then
      apparmor_parser -r -T -W "/etc/apparmor.d/$brackwen_name" || true
    fi
  done
}

# Takes each profile out of the running kernel (the conffiles still stand on removal).
brackwen_unload_profiles() {
  brackwen_apparmor_on || return 0
  for brackwen_name in $brackwen_profiles; do
    if [ -f "/etc/apparmor.d/$brackwen_name" ]; then
      apparmor_parser -R "/etc/apparmor.d/$brackwen_name" >/dev/null 2>&1 || true
    fi
  done
}

# On purge, once dpkg has removed a profile: what AppArmor's tools made for it.
brackwen_purge_profiles() {
  for brackwen_name in $brackwen_profiles; do
    [ -e "${DPKG_ROOT:-}/etc/apparmor.d/$brackwen_name" ] && continue
    rm -f "${DPKG_ROOT:-}/etc/apparmor.d/disable/$brackwen_name" \
          "${DPKG_ROOT:-}/etc/apparmor.d/force-complain/$brackwen_name" \
          "${DPKG_ROOT:-}/etc/apparmor.d/local/$brackwen_name"
    rm -f "${DPKG_ROOT:-}"/var/cache/apparmor/*/"$brackwen_name"
  done
}

# An earlier version of this package added rules to freshclam's local include between these two
# lines. They were this package's, and go on upgrade; the rest of the file stays as it is, owner and mode
# included, and Debian's profile for freshclam is reloaded without them.
brackwen_old_local=/etc/apparmor.d/local/usr.bin.freshclam
brackwen_old_begin="# Brackwen: each user's own updater, on that user's data folder (removed with brackwen)"
brackwen_old_end="# End of Brackwen's rules"

brackwen_remove_old_rules() {
  brackwen_file=${DPKG_ROOT:-}$brackwen_old_local
  [ -f "$brackwen_file" ] || return 0
  grep -qxF "$brackwen_old_begin" "$brackwen_file" || return 0
  brackwen_kept=$(mktemp "$brackwen_file.brackwen.XXXXXX")
  awk -v begin="$brackwen_old_begin" -v end="$brackwen_old_end" '
    $0 == begin { inside = 1; next }
    inside && $0 == end { inside = 0; next }
    !inside { print }' "$brackwen_file" >"$brackwen_kept"
  chmod --reference="$brackwen_file" "$brackwen_kept"
  chown --reference="$brackwen_file" "$brackwen_kept"
  mv "$brackwen_kept" "$brackwen_file"
  if brackwen_apparmor_on && [ -f /etc/apparmor.d/usr.bin.freshclam ]; then
    apparmor_parser -r -T -W /etc/apparmor.d/usr.bin.freshclam || true
  fi
}
