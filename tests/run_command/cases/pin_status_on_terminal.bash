# Pin status with nothing changed and no service running, as the README has it, from a terminal
# whose shell prompts once the run command has ended: the answer comes before the prompt. The
# machine is enrolled (first_run) and no run serves (service_killed_under_run).
case_pin_status_on_terminal() {
  local started_at pin_status="$work/pin-status.log"
  started_at=$(date +%s.%N)
  : >"$pin_status"
  /usr/bin/python3 "$probes/hold-terminal.py" "$pin_status" "$work/queued-pin-status" /bin/sh -c \
    'scripts/run-actuator --requester-runtime-pin-status; echo "PROMPT"' || fail "the pin status on a terminal failed"
  shown=$pin_status
  [ "$(grep -v '^$' "$pin_status" | tail -n 2 | head -n 1)" = "$user"'| {"authorized":true,"state":"active"}' ] ||
    fail "the machine is not enrolled after its service was killed, or its answer came after the prompt"
  [ "$(tail -n 1 "$pin_status")" = PROMPT ] || fail "the run command's answer came after the shell's prompt"
  echo "pin status with nothing changed and no service running answered after $(seconds_since "$started_at") s, before the prompt"
}
