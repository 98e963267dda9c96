# Through every run since watch_the_user, serving, enrolling (the administrator) and starting: no
# process of the user held a descriptor of root's but what the launcher gave it.
case_descriptor_audit() {
  local program
  [ "$(id -u)" -eq 0 ] || return 0
  kill -TERM "$auditor"
  wait "$auditor" || true
  shown="$work/audit-found"
  [ ! -s "$work/audit-found" ] || fail "a process of the user held a descriptor of root's"
  for program in corvane-development-administrator corvane-requester-actuator node; do
    grep -qx "$program" "$work/audit-seen" || fail "the audit never saw $program run as the user"
  done
  shown=
  echo "no process of the user held a descriptor of root's ($(wc -l <"$work/audit-seen") programs seen, the administrator among them)"
}
