# The actuator service's own cgroup, handed to its user where this machine has a writable cgroup v2
# hierarchy: the service then runs each job in a cgroup of its own beneath it and ends that cgroup
# whole (cgroup.kill), whatever the job's processes did to their session, environment or image. A
# service killed while a job ran leaves the job's cgroup there, and the next service started there
# ends it. Sourced by scripts/run-actuator, which runs as root.
#   enter_service_cgroup USER   makes (once; kept across runs, so that the next service finds what a
#                               killed one left) the cgroup corvane-requester-USER at the top of the
#                               cgroup v2 hierarchy, delegates it to USER as a service manager does
#                               (the directory, its cgroup.procs, cgroup.subtree_control and
#                               cgroup.threads owned by USER), and moves the calling shell into it, so
#                               that the service it then execs starts there. Where no cgroup can be
#                               had it says so and changes nothing: the service then finds a cut-off
#                               job's processes by the variable that names the job.

# The top of this machine's cgroup v2 hierarchy (a pure cgroup v2 machine mounts it at
# /sys/fs/cgroup, a hybrid one beside its v1 controllers, e.g. at /sys/fs/cgroup/unified), or nothing.
cgroup2_mount() {
  awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts
}

enter_service_cgroup() { # USER
  local mount group
  mount=$(cgroup2_mount)
  if [ -z "$mount" ] || [ ! -w "$mount" ]; then
    echo "no writable cgroup v2 hierarchy here: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  group="$mount/corvane-requester-$1"
  if ! { mkdir -p "$group" &&
    chown "$1:" "$group" "$group/cgroup.procs" "$group/cgroup.subtree_control" "$group/cgroup.threads" &&
    echo "$BASHPID" >"$group/cgroup.procs"; } 2>/dev/null; then
    echo "the cgroup $group could not be delegated to $1: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  echo "the actuator service runs in the cgroup $group, delegated to $1: each job gets one of its own beneath it"
}
