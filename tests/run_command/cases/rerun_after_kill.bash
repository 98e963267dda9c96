# The next run after the killed run command, from a terminal, with every canary the job linked to
# watched, while the user sends SIGUSR1 to each Node of theirs once it can take it, from the core's
# start on (core_took_sigusr1 reads the count): it ends the service the killed run left and serves
# with its own, the core's approvals recorded anew. Its time to its lines is printed. Leaves the
# run serving; sets `third` (its log), `third_runner` (its terminal's holder), `ports_before`,
# `signaller` and `watcher`.
case_rerun_after_kill() {
  local started_at
  third="$work/third.log"
  : >"$watched"
  watch_canaries "$work/watching"
  ports_before=$(listening_ports)
  "${as_user[@]}" /usr/bin/python3 - <"$probes/signal-node.py" >"$work/signals-sent" &
  signaller=$!
  runners+=("$signaller")
  started_at=$(date +%s.%N)
  start_run_command "$third" /usr/bin/python3 "$probes/hold-terminal.py" "$third" "$work/queued-third"
  third_runner=$runner
  wait_for_lines "$third" canaries_untouched
  echo "a re-run with nothing changed printed its lines after $(seconds_since "$started_at") s"
  # The run command itself, under the terminal's holder.
  runners+=("$(run_command_of "$(service_of "$third")")")
  grep -q "^ending the actuator service an earlier run command left running (pid $service)$" "$third" ||
    fail "the run did not name the service the killed run command left"
  kill -0 "$service" 2>/dev/null && fail "the service the killed run command left still runs"
  paste_lines "$third"
  echo "a run after a killed run command served with its own service, the core's approvals recorded anew"
}
