# The core of the run rerun_after_kill started took SIGUSR1 all along (its signaller ran from before
# that run) and serves still, listening on its port alone; no inspector's port was opened anywhere.
case_core_took_sigusr1() {
  local core
  core=$(starting_core)
  [ -n "$core" ] || fail "no development core runs"
  kill -TERM "$signaller"
  wait "$signaller" || true
  [ "$(cat "$work/signals-sent" 2>/dev/null || echo 0)" -gt 0 ] || fail "no SIGUSR1 reached the development core"
  [ "$(listeners_of "$core")" = 8443 ] || fail "the development core listens on $(listeners_of "$core" | tr '\n' ' ')after SIGUSR1"
  grep -qx 9229 <<<"$ports_before" || ! grep -qx 9229 <<<"$(listening_ports)" || fail "a debugger listens on port 9229"
  [ "$(curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:8443/_dev/vault)" = 401 ] ||
    fail "the development core does not answer after SIGUSR1"
  [ "$(starting_core)" = "$core" ] || fail "the development core was replaced"
  echo "the development core took $(cat "$work/signals-sent") SIGUSR1 signals from its start, opened no listener and served on"
}
