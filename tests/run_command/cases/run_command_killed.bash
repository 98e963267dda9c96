# The first run command killed: its service stays, without a core. Then a process of the user makes
# a threaded group in the cgroup delegated to it, which makes that a threaded domain: no job's group
# can be made beneath it any more (threaded_cgroup_repaired). The core's kept state is made as one
# from before approvals were recorded.
case_run_command_killed() {
  kill -KILL "$first_runner"
  for _ in $(seq 100); do core_listens || break; sleep 0.1; done
  core_listens && fail "the development core outlived its run command"
  kill -0 "$service" || fail "the service did not outlive its run command"
  if [ -n "$group" ] && [ -d "$group" ]; then
    "${as_user[@]}" sh -c 'mkdir -p "$1/threaded" && echo threaded >"$1/threaded/cgroup.type"' threaded "$group" ||
      fail "the user could not make a threaded group in the cgroup delegated to it"
    [ "$(cat "$group/cgroup.type")" = "domain threaded" ] || fail "the delegated cgroup is $(cat "$group/cgroup.type"), not a threaded domain"
  fi
  "${as_user[@]}" cat "$core_state/machine.json" | node "$probes/without-approvals.cjs" |
    "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' machine "$core_state/machine.json"
}
