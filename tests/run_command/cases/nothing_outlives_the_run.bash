# Nothing of the user's that a run served outlives it, and nothing reaches the second shell after
# the README's agent returned. While a run serves (on a terminal of its own, started as root only):
#   - a process of the user moves itself to the delegated cgroup's top (as a job's command can, and
#     a job's keeper, which ends a job's processes, never sees it), takes the README's agent's
#     standard output and error and writes into them once the agent has ended, and runs on;
#   - `scripts/run-actuator --agent` runs to its end, its output a file: nothing reaches the file
#     after the command returned;
#   - a second job is still running (`sleep` of a length of its own) when Ctrl-C ends the run.
# Once the run has ended, both are gone. Meanwhile a process of the user tries PTRACE_SEIZE on
# every process of the user from the instant it appears, spinning on its exec, and
# `scripts/run-actuator ARGS` asks the pin status: the orchestrator root starts as the user, and
# what it starts (the actuator: the service, its pin status, ARGS; the development core and the
# run's Node steps) refuse it every time, but the administration program that enrolls the machine
# (the actuator's exact use reads the process behind the controller, which it is, so it stays
# dumpable). What a step of the user's starts in
# turn (the controllers below the user's shells, the commands of the user's shell scripts) execs as
# the user, which leaves it dumpable: those are counted, not failed. No run may serve.
case_nothing_outlives_the_run() {
  [ "$(id -u)" -eq 0 ] || return 0
  # This check's own agents start below a launcher that waits for them as the user, so that the
  # seizing process counts them among what the user's processes start.
  local log="$work/outlived.log" holder outliving pid seizer won others sleeper nap agent_log size left
  [ -n "$group" ] && [ -d "$group" ] || { echo "no delegated cgroup here: the case needs one"; return 0; }
  "${as_user[@]}" /usr/bin/python3 -c "$(cat "$probes/seize-at-exec.py")" >"$work/seized" 2>&1 &
  seizer=$!
  runners+=("$seizer")
  : >"$log"
  /usr/bin/python3 "$probes/hold-terminal.py" "$log" "$work/outlived.queued" scripts/run-actuator &
  holder=$!
  runners+=("$holder")
  runner=$holder
  shown=$log
  wait_for_lines "$log"
  # A job that keeps running, its command in the background: the process that moves to the top.
  "${as_user[@]:0:${#as_user[@]}-1}" --wait -- /bin/bash "$making/scripts/first-request-agent" \
    "$making/distribution/builds/current/corvane-requester-controller" newcomer-agent actor-development demo-api-token \
    api_token "$(job_command "/usr/bin/python3 -c" "$probes/outlive-the-run.py" "$group" top) &
      $(job_command "/usr/bin/python3 -c" "$probes/outlive-the-run.py" "$group" take) & exec sleep $((RANDOM + 700000))" \
    >"$work/taker" 2>&1 &
  runners+=($!)
  outliving=
  for _ in $(seq 600); do
    for pid in $(pgrep -u "$user" python3); do
      grep -qx "0::/${group#*/unified/}\|0::/${group##*/}" "/proc/$pid/cgroup" 2>/dev/null && outliving=$pid && break 2
    done
    sleep 0.05
  done
  [ -n "$outliving" ] || fail "no process of a job moved to the delegated group's top: $(cat "$work/taker")"
  scripts/run-actuator --requester-runtime-pin-status >"$work/seized-pin-status" 2>&1 ||
    fail "the pin status while the run served failed: $(cat "$work/seized-pin-status")"
  agent_log="$work/outlived-agent.log"
  timeout 60 scripts/run-actuator --agent >"$agent_log" 2>&1 || fail "the README's agent failed: $(cat "$agent_log")"
  size=$(stat -c %s "$agent_log")
  # The taker writes for five seconds after the agent ended; two of them are looked at.
  sleep 2
  # Lines the taker wrote between the agent's end and the run command's return come before the
  # prompt; after it, nothing.
  [ "$(stat -c %s "$agent_log")" -eq "$size" ] ||
    fail "a process that took the README's agent's output wrote into the second shell after the agent returned (${size} bytes at its return, $(stat -c %s "$agent_log") now)"
  nap=$((600000 + RANDOM))
  "${as_user[@]:0:${#as_user[@]}-1}" --wait -- /bin/bash "$making/scripts/first-request-agent" \
    "$making/distribution/builds/current/corvane-requester-controller" newcomer-agent actor-development demo-api-token \
    api_token "sleep $nap" >/dev/null 2>&1 &
  runners+=($!)
  for _ in $(seq 600); do
    sleeper=$(pgrep -u "$user" -x -f "sleep $nap") && break
    sleep 0.05
  done
  [ -n "$sleeper" ] || fail "the job that sleeps did not start"
  kill -0 "$outliving" 2>/dev/null || fail "the process that moved to the delegated group's top (pid $outliving) was gone before the run ended: $(head -c 2000 "$work/taker")"
  # Ctrl-C: SIGINT to the terminal's foreground process group, the run's.
  kill -INT -- "-$(pgrep -P "$holder" -f 'scripts/run-actuator$')"
  run_ends_within 60 "after Ctrl-C"
  wait "$holder" || true
  # What the run ended is gone once it has ended: reaped by init at most a moment later.
  for _ in $(seq 20); do
    left=
    for pid in "$outliving" "$sleeper"; do
      ! kill -0 "$pid" 2>/dev/null || [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] || left+="$pid "
    done
    [ -z "$left" ] && break
    sleep 0.1
  done
  [ -z "$left" ] || {
    kill -KILL "$outliving" "$sleeper" 2>/dev/null || true
    fail "processes of jobs outlived the run (pids $left: the one at the delegated group's top $outliving, the running job $sleeper)"
  }
  kill -TERM "$seizer"
  wait "$seizer" || true
  grep -q '^tried [1-9]' "$work/seized" || fail "the seizing process saw no process of the user: $(tail -n 3 "$work/seized")"
  # Won: a program root started (its parent root's), the actuator or the core, wherever it stood.
  won=$(awk '$1 == "seized" && $4 !~ /corvane-development-administrator$/ && ($3 == "0" ||
    $4 ~ /corvane-requester-actuator$/ || $4 ~ /\/node$/)' "$work/seized" | awk '{ print $4 " (parent uid " $3 ")" }' |
    sort | uniq -c) || true
  [ -z "$won" ] || fail "a process of the user attached to programs the run started: $(tr -s ' \n' ' ' <<<"$won")"
  others=$(awk '$1 == "seized" { print $4 }' "$work/seized" | sort | uniq -c | tr -s ' \n' ' ') || true
  echo "a process of the user seizing every new process of the user ($(grep '^tried' "$work/seized")) won none of the run's actuator, core or steps; of what the user's steps started in turn: ${others:-none}"
  echo "after the README's agent returned nothing reached its output ($(grep -c 'a late line of a job' "$agent_log") of the taker's lines came before its return); once Ctrl-C had ended the run, the job running then and the process at the delegated group's top were gone"
}
