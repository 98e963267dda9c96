# The actuator service's own cgroup, handed to its user where this machine has a writable cgroup v2
# hierarchy: the service then runs each job in a cgroup of its own beneath it and ends that cgroup
# whole (cgroup.kill), whatever the job's processes did to their session, environment or image. A
# service killed while a job ran leaves the job's cgroup there, and the next service started there
# ends it. Sourced by scripts/run-actuator, which runs as root.
#   prepare_service_cgroup USER makes (once; kept across runs, so that the next service finds what a
#                               killed one left) the cgroup corvane-requester-USER at the top of the
#                               cgroup v2 hierarchy, delegates it to USER as a service manager does
#                               (the directory, its cgroup.procs, cgroup.subtree_control and
#                               cgroup.threads owned by USER; the directory marked user.delegate=1,
#                               as systemd marks a group it delegates), and sets `service_cgroup` to
#                               it. The service's launcher enters it once it is the user's: no
#                               process of root's ever stands in it. Says whether jobs get cgroups of their own
#                               there: the group is the user's to divide, and a job may have left
#                               it in a state where they cannot. Where no cgroup can be had it says
#                               so, changes nothing and leaves `service_cgroup` empty: the service
#                               then finds a cut-off job's processes by the variable that names the
#                               job.

# The top of this machine's cgroup v2 hierarchy (a pure cgroup v2 machine mounts it at
# /sys/fs/cgroup, a hybrid one beside its v1 controllers, e.g. at /sys/fs/cgroup/unified), or nothing.
cgroup2_mount() {
  awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts
}

# What keeps jobs from cgroups of their own beneath GROUP, or nothing: a job's group beneath it and
# its end (cgroup.kill) need a plain domain group.
cgroup_unfit_for_jobs() { # GROUP
  local type
  type=$(cat "$1/cgroup.type" 2>/dev/null) || type=unknown
  if [ "$type" != domain ]; then
    echo "its type is \"$type\", not \"domain\""
  elif [ ! -e "$1/cgroup.kill" ]; then
    echo "this kernel has no cgroup.kill"
  fi
}

# The controllers enabled beneath GROUP disabled, as root in cgroupfs alone (the kernel's groups and
# files: no link can stand there): the empty groups beneath it go first (deepest first), then each
# group left disables its controllers, deepest first (a group's controllers go only once no group
# beneath it enables them). What fails (a group still holding processes that use one) stays.
disable_cgroup_controllers() { # GROUP
  local beneath controller
  find "$1" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null || true
  while IFS= read -r beneath; do
    for controller in $(cat "$beneath/cgroup.subtree_control" 2>/dev/null); do
      echo "-$controller" >"$beneath/cgroup.subtree_control" 2>/dev/null || true
    done
  done < <(find "$1" -depth -type d 2>/dev/null)
}

service_cgroup=
prepare_service_cgroup() { # USER
  local mount group unfit
  mount=$(cgroup2_mount)
  if [ -z "$mount" ] || [ ! -w "$mount" ]; then
    echo "no writable cgroup v2 hierarchy here: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  group="$mount/corvane-requester-$1"
  if ! { mkdir -p "$group" &&
    chown "$1:" "$group" "$group/cgroup.procs" "$group/cgroup.subtree_control" "$group/cgroup.threads"; } 2>/dev/null; then
    echo "the cgroup $group could not be delegated to $1: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  # Marked as given to the service, as systemd marks a group it delegates: the service takes its
  # cgroup for its own only when it was given one, never because its user owns it.
  if ! /usr/bin/python3 -I -c 'import os, sys; os.setxattr(sys.argv[1], "user.delegate", b"1")' "$group" 2>/dev/null; then
    echo "the cgroup $group could not be marked as delegated to $1: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  service_cgroup=$group
  # A group with controllers enabled for the groups beneath it takes no process of its own (a job
  # may enable one): the service's launcher could not enter it.
  local controllers
  controllers=$(cat "$group/cgroup.subtree_control" 2>/dev/null) || controllers=
  if [ -n "$controllers" ]; then
    disable_cgroup_controllers "$group"
    if [ -n "$(cat "$group/cgroup.subtree_control" 2>/dev/null)" ]; then
      echo "the cgroup $group, delegated to $1, has controllers enabled for the groups beneath it ($controllers), which"
      echo "groups holding processes keep: the actuator service runs outside it, and its jobs run without cgroups of their own"
      service_cgroup=
      return 0
    fi
    echo "the cgroup $group, delegated to $1, had controllers enabled for the groups beneath it ($controllers): the empty"
    echo "groups beneath it were removed and the controllers disabled, so that the service can enter it"
  fi
  unfit=$(cgroup_unfit_for_jobs "$group")
  if [ -n "$unfit" ]; then
    # A threaded group beneath it (a job may make one) turns it into a threaded domain, which holds
    # no domain groups beneath it. What no process holds is removed, deepest first: cgroupfs has
    # nothing but the kernel's groups and files, a group that holds a process (a cut-off job's the
    # service ends) cannot be removed, and the group is a plain one again once no threaded group
    # is left beneath it.
    find "$group" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null || true
    if [ -z "$(cgroup_unfit_for_jobs "$group")" ]; then
      echo "the cgroup $group, delegated to $1, was unfit for jobs ($unfit): the empty groups beneath it were removed"
    fi
    unfit=$(cgroup_unfit_for_jobs "$group")
  fi
  if [ -n "$unfit" ]; then
    echo "the actuator service runs in the cgroup $group, delegated to $1, but $unfit: its jobs run without cgroups of their own"
    return 0
  fi
  echo "the actuator service runs in the cgroup $group, delegated to $1: each job gets one of its own beneath it"
}
