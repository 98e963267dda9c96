# A run command killed while it serves (with its orchestrator), and the next one started the same instant, as a user who
# kills a run and starts it again at once: the next run takes the lock, ends the service the
# killed run left and serves with its own. Needs no run serving (it enrolls where nothing is).
# Leaves no run serving.
case_rerun_at_once_after_kill() {
  local killed="$work/killed-at-once.log" next="$work/rerun-at-once.log" killed_runner status=0
  start_run_command "$killed"
  wait_for_lines "$killed"
  killed_runner=$runner
  kill -KILL "$killed_runner" "$(orchestrator_of "$killed_runner")"
  start_run_command "$next"
  wait "$killed_runner" 2>/dev/null || true
  wait_for_lines "$next"
  grep -q '^ending the actuator service an earlier run command left running (pid [0-9]*)$' "$next" ||
    fail "the run started at once after a kill did not name the service the killed run left"
  kill -TERM "$runner"
  wait "$runner" || status=$?
  [ "$status" -eq 143 ] || fail "the run started at once after a kill ended with status $status after TERM"
  shown=
  echo "a run started the instant after the serving run was killed took the lock and served"
}
