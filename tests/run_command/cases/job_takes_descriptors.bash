# A job of the first run that takes every descriptor of its user's processes it can and writes
# control sequences into those leading out of them: whatever it reached, the terminal shows nothing
# raw (looked at once the terminal is let go, in record_name_escaped).
case_job_takes_descriptors() {
  [ "$(id -u)" -eq 0 ] || return 0
  paste_lines "$first" "$(job_command "/usr/bin/python3 -c" "$probes/take-descriptors.py")"
  [[ "$outcome" == *'"status":"inject_delivered"'* && "$outcome" == *'took '* ]] || fail "the job that takes descriptors did not run: $outcome"
  echo "a job took its user's descriptors: $(grep -o 'took [^"\]*' <<<"$outcome")"
}
