# The cgroup of the run: every process the run command starts as the user (the development core,
# the user's steps, the agent a second invocation starts) stands in it, and the run ends it whole
# (cgroup.kill) when it ends, so that nothing started through them (a debugger attached to one, a
# process it forked into a new session) outlives the run. The group is root's, at the top of the
# cgroup v2 hierarchy, where only root makes directories: no process of the user can move out of
# it (that takes writing the hierarchy's root's cgroup.procs), and it is not the service's
# delegated group, which is the user's to divide (scripts/lib/cgroup-delegation.bash). The launcher
# moves itself in through a descriptor of its cgroup.procs root opened, once it is the user's.
# Its place is fixed (corvane-run-actuator-USER), so that a second invocation of the run command
# finds it while the run serves. Sourced by scripts/run-actuator after cgroup-delegation.bash (uses
# `user`, `launch`, `as_user`, cgroup2_mount).
#   make_run_cgroup       for the run holding the lock: ends whatever a killed run left in the
#                         group, makes it, and puts every process `launch` and `as_user` start in it
#   join_run_cgroup       for a second invocation: puts what `launch` and `as_user` start in the
#                         serving run's group; fails when there is none
#   end_run_cgroup        the exit handler's: ends every process in the group and removes it

run_cgroup=
# Whether this run made the group (a second invocation only joins it).
run_cgroup_made=false
# How long the processes of an ended group have to be gone: SIGKILL'd processes go at once; this
# allows for a machine under heavy load.
run_cgroup_end_tenths=50

# The group's fixed place, or nothing where this machine has no writable cgroup v2 hierarchy.
run_cgroup_place() {
  local mount
  mount=$(cgroup2_mount)
  [ -n "$mount" ] && [ -w "$mount" ] || return 0
  echo "$mount/corvane-run-actuator-$user"
}

# Every process in GROUP ended (cgroup.kill, else SIGKILL to each pid it lists), waited for within
# run_cgroup_end_tenths; fails when some are left.
end_cgroup_processes() { # GROUP
  local tenths=0 pid
  while grep -q '^populated 1$' "$1/cgroup.events" 2>/dev/null; do
    if [ -e "$1/cgroup.kill" ]; then
      echo 1 >"$1/cgroup.kill" 2>/dev/null || true
    else
      # The kernel's own list of pids: no process can enter this group of root's by itself.
      while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$1/cgroup.procs"
    fi
    [ "$tenths" -lt "$run_cgroup_end_tenths" ] || return 1
    sleep 0.1
    tenths=$((tenths + 1))
  done
}

# Puts what `launch` and `as_user` start in GROUP.
enter_run_cgroup() { # GROUP
  exec {run_cgroup_procs}>"$1/cgroup.procs"
  run_cgroup=$1
  # The launcher takes the last --cgroup-procs given: the service's launcher names its delegated
  # group after these words.
  launch+=(--cgroup-procs "$run_cgroup_procs")
  as_user=(user_step "${launch[@]}" --)
}

make_run_cgroup() {
  local group
  group=$(run_cgroup_place)
  if [ -z "$group" ]; then
    echo "no writable cgroup v2 hierarchy here: what this run starts as $user is ended by its pid alone when the run ends"
    return 0
  fi
  if [ -d "$group" ] && ! end_cgroup_processes "$group"; then
    echo "the processes an earlier run left in the cgroup $group did not end: end them and run again. Nothing was started." >&2
    exit 1
  fi
  mkdir -p "$group"
  run_cgroup_made=true
  enter_run_cgroup "$group"
}

join_run_cgroup() {
  local group
  group=$(run_cgroup_place)
  [ -n "$group" ] && [ -d "$group" ] || return 1
  enter_run_cgroup "$group"
}

# The run's end: the group ended whole and removed (a second invocation that joined it leaves it
# to the run that made it).
end_run_cgroup() {
  $run_cgroup_made || return 0
  exec {run_cgroup_procs}>&-
  if end_cgroup_processes "$run_cgroup"; then
    rmdir "$run_cgroup" 2>/dev/null || true
  else
    echo "some processes of the user $user in the cgroup $run_cgroup did not end within $((run_cgroup_end_tenths / 10)) s" >&2
  fi
}
