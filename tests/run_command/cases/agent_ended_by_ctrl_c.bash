# Ctrl-C ends the README's agent (`scripts/run-actuator --agent` on a terminal of its own), its
# processes as the user included, as soon as they are there. Asks the run rerun_after_kill left
# serving, whose service stands stopped until the agent has been looked at: the agent waits for its
# answers, so it is still there when Ctrl-C comes however fast it would be done.
case_agent_ended_by_ctrl_c() {
  local agent="$work/agent" agent_holder agent_processes agent_runner agent_status left held_service
  [ "$(id -u)" -eq 0 ] || return 0
  held_service=$(service_of "$third")
  kill -STOP "$held_service" || fail "the service the agent asks could not be held"
  agent_fails() { kill -CONT "$held_service" 2>/dev/null || true; fail "$@"; }
  : >"$agent.log"
  /usr/bin/python3 "$probes/hold-terminal.py" "$agent.log" "$agent.queued" scripts/run-actuator --agent &
  agent_holder=$!
  runners+=("$agent_holder")
  agent_processes=
  for _ in $(seq 600); do
    agent_processes=$(pgrep -d ' ' -u "$user" -f -- first-request-agent) && break
    kill -0 "$agent_holder" 2>/dev/null || break
    sleep 0.02
  done
  shown="$agent.log"
  [ -n "$agent_processes" ] || agent_fails "no process of the README's agent was there"
  # The terminal's foreground process group: the run command's, which leads the terminal's session.
  agent_runner=$(pgrep -P "$agent_holder" -f 'run-actuator --agent') || agent_fails "the README's agent ended before Ctrl-C"
  kill -INT -- "-$agent_runner"
  agent_status=0
  wait "$agent_holder" || agent_status=$?
  for _ in $(seq 100); do
    left=$(pgrep -u "$user" -f -- 'first-request-agent|--requester-controller-stdio' | tr '\n' ' ') || true
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || agent_fails "Ctrl-C left the README's agent running: $(ps -o pid,ppid,user,cmd -p "${left// /,}")"
  kill -CONT "$held_service"
  shown=$third
  echo "Ctrl-C ended the README's agent (processes $agent_processes; the run command's status $agent_status)"
}
