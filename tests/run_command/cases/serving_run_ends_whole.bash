# One serving run, three things a job of the user may do (started as root only):
#   - a controller enabled in the delegated cgroup's cgroup.subtree_control (where the hierarchy
#     offers one to it; root enables it at the top for the case where it does not yet, and takes it
#     back after): a group with controllers takes no process of its own, yet the next run serves,
#     saying what it did or that jobs get no cgroups of their own;
#   - a debugger attached to the development core (gdb -p, as the user where it may attach, else as
#     root in its place) makes the core start a process: it is gone once the run has ended;
#   - then the run ends (TERM).
# Uses the check's helpers and variables (as_user, work, user, group, start_run_command,
# wait_for_lines, run_ends_within, starting_core, fail, shown, runners) and tests/run_command/probes.

# How long the serving run has to end once TERM'd: it ends its service and core.
ended_run_seconds=30
# How long a process of the run's user has to be gone once the run has ended.
leftover_end_tenths=50
# The controller a job enables where this hierarchy offers it (any other offered one does as well).
preferred_controller=hugetlb

# The controller the case enabled, disabled again (in the delegated group as the user, then at the
# top where the case enabled it), so that the machine is left as it was whatever the run did.
take_back_controller() {
  [ -n "$controller" ] || return 0
  "${as_user[@]}" sh -c 'echo "-$2" >"$1/cgroup.subtree_control"' disable "$group" "$controller" 2>/dev/null || true
  ! $enabled_at_top || echo "-$controller" >"$mount/cgroup.subtree_control" 2>/dev/null || true
}

case_serving_run_ends_whole() {
  [ "$(id -u)" -eq 0 ] || return 0
  local probes="$PWD/tests/run_command/probes" mount controller= enabled_at_top=false log core nap leftover
  local attacher
  mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
  if [ -n "$group" ] && [ -d "$group" ]; then
    controller=$(tr ' ' '\n' <"$mount/cgroup.controllers" | grep -x "$preferred_controller") ||
      controller=$(tr ' ' '\n' <"$mount/cgroup.controllers" | head -n 1)
  fi
  if [ -n "$controller" ]; then
    if ! tr ' ' '\n' <"$mount/cgroup.subtree_control" | grep -qx "$controller"; then
      echo "+$controller" >"$mount/cgroup.subtree_control"
      enabled_at_top=true
    fi
    "${as_user[@]}" sh -c 'echo "+$2" >"$1/cgroup.subtree_control"' enable "$group" "$controller" ||
      fail "the user could not enable $controller in the cgroup delegated to it"
    echo "a job enabled $controller in $group: $(cat "$group/cgroup.subtree_control")"
  else
    echo "this hierarchy offers the delegated cgroup no controller: the run is not shown one"
  fi

  log="$work/serving-whole.log"
  start_run_command "$log"
  wait_for_lines "$log" take_back_controller
  if [ -n "$controller" ]; then
    [ -z "$(cat "$group/cgroup.subtree_control")" ] ||
      { take_back_controller; fail "$controller stays enabled in the delegated cgroup after the run"; }
    take_back_controller
    grep -q "had controllers enabled for the groups beneath it ($controller)\|its jobs run without cgroups of their own" "$log" ||
      fail "the run after a job enabled $controller in the delegated cgroup served without saying so"
    echo "the run after a job enabled $controller in the delegated cgroup served: $(grep -A1 "controllers enabled" "$log" | tr '\n' ' ')"
  fi

  # A process the core starts for a debugger attached to it: a sleep of a length of its own.
  core=$(starting_core)
  [ -n "$core" ] || fail "no development core runs"
  nap=$((600000 + RANDOM))
  attacher="the user"
  if ! "${as_user[@]}" gdb -p "$core" -batch -nx -ex "call (int)system(\"sleep $nap &\")" >"$work/gdb.log" 2>&1 ||
    ! grep -q '^\$1 = 0$' "$work/gdb.log"; then
    attacher="root, in place of the user (the user's debugger: $(grep -m 1 -i 'ptrace\|denied\|not permitted' "$work/gdb.log"))"
    gdb -p "$core" -batch -nx -ex "call (int)system(\"sleep $nap &\")" >"$work/gdb.log" 2>&1 ||
      fail "a debugger could not attach to the development core: $(tail -n 3 "$work/gdb.log")"
  fi
  leftover=$(pgrep -u "$user" -x -f "sleep $nap" | head -n 1)
  [ -n "$leftover" ] || fail "the development core started no process for the debugger attached by $attacher"
  echo "a debugger attached by $attacher made the development core start pid $leftover ($(cut -d: -f3 "/proc/$leftover/cgroup" | tail -n 1))"

  kill -TERM "$runner"
  run_ends_within "$ended_run_seconds" "serving after its TERM"
  wait "$runner" || true

  for _ in $(seq "$leftover_end_tenths"); do kill -0 "$leftover" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$leftover" 2>/dev/null; then
    kill -KILL "$leftover"
    fail "the process the development core started for a debugger (pid $leftover) outlived the run"
  fi
  echo "the process the development core started for a debugger ended with the run"
}
