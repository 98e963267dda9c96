# The name of the record job_plants_links made reached the terminals of the first run and the
# re-run escaped once, as the service escapes its lines: no ESC byte of it, nor its carriage
# return, and the name as the line gives it is the file's. Nothing the job of job_takes_descriptors
# wrote into the descriptors it took reached the first terminal raw either: read once the terminal
# was let go (its run command was killed, and the service it left is gone).
case_record_name_escaped() {
  local escaped_name log
  wait "$first_holder" || true
  if [ ! -S /run/systemd/journal/socket ]; then
    grep -q "delivery_job_record_unreadable" "$first" "$third" || fail "the service named no unreadable record"
    escaped_name='\x1b]52;c;cHduZWQ=\x07\x1b]0;owned\x07\r\x1b[31mred\x1b[0m'$record_suffix
    grep -qF -- "$escaped_name" "$first" "$third" ||
      fail "the service's line does not name the record as it escaped it: $(grep -h -m 1 'delivery_job_record_unreadable' "$first" "$third")"
  fi
  for log in "$first" "$third"; do
    no_raw_control_bytes "$log"
  done
  echo "the record's name reached the run command's terminal escaped once, and no job's write reached it raw"
}
