# The first run command killed, and its orchestrator with it (as a machine's kill of everything it
# can reach would): its service stays, without a core, which ends with the run's pipe to it. Then a process of the user makes
# a threaded group in the cgroup delegated to it, which makes that a threaded domain: no job's group
# can be made beneath it any more (threaded_cgroup_repaired). The core's kept state is made as one
# from before approvals were recorded.
case_run_command_killed() {
  local core
  core=$(starting_core)
  kill -KILL "$first_runner" "$(orchestrator_of "$first_runner")"
  # What the next steps need is the core gone (its kept state is rewritten below), not its port
  # closed: the port is the run's keeper's, which lets it go with the run, before the core ends.
  for _ in $(seq 100); do [ -n "$(starting_core)" ] || core_listens || break; sleep 0.1; done
  [ -z "$(starting_core)" ] || fail "the development core (pid $core) outlived its run command"
  core_listens && fail "port 8443 is still held after its run command was killed"
  kill -0 "$service" || fail "the service did not outlive its run command"
  if [ -n "$group" ] && [ -d "$group" ]; then
    "${as_user[@]}" sh -c 'mkdir -p "$1/threaded" && echo threaded >"$1/threaded/cgroup.type"' threaded "$group" ||
      fail "the user could not make a threaded group in the cgroup delegated to it"
    [ "$(cat "$group/cgroup.type")" = "domain threaded" ] || fail "the delegated cgroup is $(cat "$group/cgroup.type"), not a threaded domain"
  fi
  "${as_user[@]}" cat "$core_state/machine.json" | node "$probes/without-approvals.cjs" |
    "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' machine "$core_state/machine.json"
}
