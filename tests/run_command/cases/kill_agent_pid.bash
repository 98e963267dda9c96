# The README's way to end the pasted agent, in an interactive shell (where the coprocess leads a
# process group of its own): `kill $agent_PID` ends the agent's shell and its controller, while the
# shell that pasted the lines stays. Pastes the lines of the run rerun_after_kill left serving.
case_kill_agent_pid() {
  local agent="$work/agent" agent_shell agent_processes left
  [ "$(id -u)" -eq 0 ] || return 0
  sed -n '/^----- paste into bash -----$/,/^----- end -----$/p' "$third" | sed '1d;$d' | head -n 4 >"$agent.sh"
  cat "$probes/end-the-agent.bash" >>"$agent.sh"
  mkfifo "$agent.done"
  : >"$agent.log"
  AGENT_USER=$user AGENT_DONE="$agent.done" /usr/bin/python3 "$probes/hold-terminal.py" "$agent.log" "$agent.queued" \
    bash --norc --noprofile -i "$agent.sh" &
  agent_shell=$!
  runners+=("$agent_shell")
  wait_for_line "$agent.log" '^killed$' "" 60
  shown="$agent.log"
  grep -q '^killed$' "$agent.log" || fail "the pasted agent did not connect"
  agent_processes=$(sed -n 's/^agent: //p' "$agent.log")
  [ -n "$agent_processes" ] || fail "no process of the pasted agent was there"
  for _ in $(seq 100); do
    left=$(ps -o pid= -p "${agent_processes// /,}" | tr -d ' ' | tr '\n' ' ') || true
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || fail "kill \$agent_PID left the agent running: $(ps -o pid,ppid,user,cmd -p "${agent_processes// /,}")"
  echo >"$agent.done"
  wait "$agent_shell" || true
  shown=$third
  echo "kill \$agent_PID ended the pasted agent (processes $agent_processes)"
}
