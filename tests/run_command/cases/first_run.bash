# The first run, started from a terminal as the README has it: its first line says the core holds
# no real secrets, the machine ends up enrolled, and the README's agent runs a command with the secret
# redacted. Every command line of every program it starts holds neither the core's control token
# nor the secret: strace stops only at program starts; it ends with the last program it traces (the
# service, once rerun_after_kill ends it) and cannot detach earlier: its programs would then find
# every program start refused. Leaves the run serving; sets `first` (its log), `first_holder` (its
# terminal's holder), `first_runner`, `service` and `secret`.
case_first_run() {
  local token
  first="$work/first.log"
  start_run_command "$first" /usr/bin/python3 "$probes/hold-terminal.py" "$first" "$work/queued" \
    strace -f -qq --seccomp-bpf -e trace=execve,execveat -e signal=none -s 65536 -o "$work/command-lines"
  first_holder=$runner
  wait_for_lines "$first"
  service=$(service_of "$first")
  first_runner=$(run_command_of "$service")
  runners+=("$first_runner")
  [ "$(head -n 1 "$first")" = "The development core holds no real secrets: its vault is a throw-away one on this machine, for trying the system out." ] ||
    fail "the first line does not say that the development core holds no real secrets"
  [ "$(pin_status)" = '{"authorized":true,"state":"active"}' ] ||
    fail "the machine is not enrolled"

  paste_lines "$first"
  echo "$replies"
  secret=$(demo_secret)
  [[ "$replies" != *"$secret"* ]] || fail "the agent saw the secret's value"
  echo "the run command's first request ran with the secret redacted"

  token=$("${as_user[@]}" cat "$core_state/control-token")
  [ -n "$token" ] && [ -n "$secret" ] || fail "no control token or secret to look for"
  # The patterns come through a descriptor, so that this check puts neither on a command line.
  if grep -qF -f <(printf '%s\n' "$token") "$work/command-lines"; then fail "the core's control token stood on a command line"; fi
  if grep -qF -f <(printf '%s\n' "$secret") "$work/command-lines"; then fail "the vault's secret stood on a command line"; fi
  [ "$("${as_user[@]}" stat -c %a "$core_state/control-token")" = 600 ] || fail "the control token is not the core's user's alone"
  if [ "$(id -u)" -eq 0 ]; then
    # Another local account.
    if setpriv --reuid=nobody --regid=nogroup --clear-groups -- cat "$core_state/control-token" >/dev/null 2>&1; then
      fail "another account read the core's control token"
    fi
  fi
  echo "no command line held the control token or the secret, and another account cannot read the token"
}
