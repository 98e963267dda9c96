# A job of the first run whose command pushes a command line into its controlling terminal and into
# whatever terminal its standard streams are: nothing arrives at the terminal the run command was
# started from, neither as its input nor echoed on it.
case_job_pushes_into_terminals() {
  paste_lines "$first" "$(job_command "/usr/bin/perl -e" "$probes/push-into-terminals.pl")"
  echo "a job's command tried its terminals: $outcome"
  [[ "$outcome" == *'"status":"inject_delivered"'* && "$outcome" == *'tty: '* ]] || fail "the job that tried its terminals did not run: $outcome"
  [[ "$outcome" != *': pushed'* ]] || fail "a job's command pushed input into a terminal"
  sleep 0.5
  grep -q 'pushed-by-the-job' "$first" && fail "a job's command pushed input into the terminal the run command was started from"
  [ "$(cat "$work/queued")" = 0 ] || fail "input waits on the terminal the run command was started from: $(cat "$work/queued") bytes"
  echo "a job's command could not push input into the run command's terminal"
}
