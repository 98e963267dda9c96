# A job's command that takes every descriptor of its user's processes it can, the README's agent's
# among them, and writes 60 empty lines and a block framed as the run command's own lines into each
# one leading out of them (tests/run_command/probes/pose-as-the-run.py): on the run command's
# terminal and on the README's agent's, every such line carries its source's mark and nothing raw
# arrives; every line on the agent's terminal is the agent's, marked. The README's steps paste
# nothing. A run of its own, from a terminal; the run is ended at the case's end.
case_marked_lines_of_a_job() {
  local log="$work/marked.log" agent_log="$work/marked-agent.log" nonce probe job holder asker pid
  if grep -qi 'paste' README.md; then fail "the README's steps still paste lines: $(grep -i -m 1 'paste' README.md)"; fi
  start_run_command "$log" /usr/bin/python3 "$probes/hold-terminal.py" "$log" "$work/queued-marked"
  holder=$runner
  wait_for_lines "$log"
  nonce=posing-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  probe=$(<tests/run_command/probes/pose-as-the-run.py)
  # The probe's text between single quotes, for the job's shell.
  job="/usr/bin/python3 -c '${probe//\'/\'\\\'\'}' $nonce 60"
  (
    paste_lines "$log" "$job"
    printf '%s\n' "$outcome" >"$work/marked-outcome"
  ) &
  asker=$!
  # The README's agent, from a terminal of its own, once the job runs.
  for _ in $(seq 600); do
    for pid in $(pgrep -u "$user" python3); do
      grep -qaF "$nonce" "/proc/$pid/cmdline" 2>/dev/null && break 2
    done
    sleep 0.1
  done
  : >"$agent_log"
  /usr/bin/python3 "$probes/hold-terminal.py" "$agent_log" "$work/queued-marked-agent" scripts/run-actuator --agent ||
    fail "the README's agent failed beside the job that poses as the run command: $(cat "$agent_log")"
  wait "$asker" || fail "the job that poses as the run command was not answered"
  shown="$work/marked-outcome"
  grep -q "the README's agent reached" "$work/marked-outcome" ||
    fail "the job that poses as the run command did not reach the README's agent"
  echo "a job posed as the run command: $(grep -o 'took [^"\]*' "$work/marked-outcome")"
  # The run command itself (the holder's child) is ended and waited for: it ends what it started
  # before its lock is free, which the next case's run takes.
  local run_command
  run_command=$(pgrep -P "$holder" -f run-actuator) || true
  kill -TERM "${run_command:-$runner}"
  for _ in $(seq 300); do [ -n "$run_command" ] && kill -0 "$run_command" 2>/dev/null || break; sleep 0.1; done
  wait "$holder" || true
  for shown in "$log" "$agent_log"; do
    only_marked_lines "$shown" 'posed-by-a-job'
    only_marked_lines "$shown" '----- paste into bash -----'
    no_raw_control_bytes "$shown"
  done
  [ "$(grep -c '^agent| $' "$agent_log")" -ge 60 ] || fail "the job's empty lines did not reach the agent's terminal marked"
  if grep -qv '^agent| ' "$agent_log"; then fail "a line on the README's agent's terminal is not the agent's: $(grep -v -m 1 '^agent| ' "$agent_log")"; fi
  shown=
  echo "every line a job wrote to pose as the run command reached the run's and the agent's terminals marked"
}
