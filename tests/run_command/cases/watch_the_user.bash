# Started as root, from before the first run on: every descriptor of every process of the user is
# audited (descriptor_audit reads what it found), and a process of the user watches the cgroup
# delegated to it (threaded_cgroup_repaired reads what it saw). Sets `auditor`, `group` (empty where
# there is no cgroup2 hierarchy or no root) and `cgroup_watcher`.
case_watch_the_user() {
  local cgroup_mount
  [ "$(id -u)" -eq 0 ] || return 0
  /usr/bin/python3 "$probes/audit-descriptors.py" "$(id -u "$user")" "$PWD/build-run/tools/corvane-development-user-launcher" \
    "$work/audit-found" "$work/audit-seen" &
  auditor=$!
  runners+=("$auditor")
  cgroup_mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
  if [ -n "$cgroup_mount" ]; then
    group="$cgroup_mount/corvane-requester-$user"
    "${as_user[@]}" /usr/bin/python3 - "$group" <"$probes/watch-cgroup.py" >"$work/cgroup-watch" &
    cgroup_watcher=$!
    runners+=("$cgroup_watcher")
  fi
}
