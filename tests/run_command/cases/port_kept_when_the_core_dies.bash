# The core's port never changes hands while the run lives: nobody polls a bind on 127.0.0.1:8443
# with SO_REUSEADDR (every millisecond) while
#   - a process of the user kills the development core at root's first request to its control
#     routes: the run says the core was killed and ends, having served nothing;
#   - a job kills the core while the run serves (beside listeners of nobody on 127.0.0.2:8443 and
#     on the IPv6-only [::]:8443, which keep nobody from the core's address: the run serves): the
#     run says the core was killed and ends.
# nobody never binds the port while the run lives and receives nothing. Started as root only; no
# run may serve.
case_port_kept_when_the_core_dies() {
  [ "$(id -u)" -eq 0 ] || return 0
  local as_nobody log poller killer elsewhere status
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i PATH=/usr/bin:/bin)

  log="$work/core-killed-at-first-request.log"
  start_run_command "$log"
  "${as_nobody[@]}" /usr/bin/python3 - 8443 "$runner" <"$probes/poll-bind.py" >"$work/nobody-bound-1" 2>&1 &
  poller=$!
  runners+=("$poller")
  "${as_user[@]}" /usr/bin/python3 -c "$(cat "$probes/kill-core-at-first-request.py")" 120 >"$work/killer" 2>&1 &
  killer=$!
  runners+=("$killer")
  run_ends_within 120 "serving after its core was killed at its first control request"
  status=0
  wait "$runner" || status=$?
  wait "$killer" || true
  wait "$poller" || true
  grep -q '^killed the core \[[0-9]' "$work/killer" || fail "the user's process did not kill the core: $(cat "$work/killer")"
  [ ! -s "$work/nobody-bound-1" ] ||
    fail "nobody bound the core's port while the run lived (the core killed at the first control request): $(head -c 600 "$work/nobody-bound-1")"
  [ "$status" -eq 137 ] || fail "the run ended with status $status after its core was killed at its first control request"
  grep -q "^$user| the development core (pid [0-9]*) was ended by signal SIGKILL: " "$log" ||
    fail "the run did not say that its core was killed at its first control request"
  ! grep -q "$serving_line" "$log" || fail "the run said it serves after its core was killed"
  echo "a core killed at the run's first control request: nobody never bound the port, and the run said: $(
    grep "^$user| the development core (pid" "$log")"

  "${as_nobody[@]}" /usr/bin/python3 - 8443 <"$probes/listen-elsewhere.py" 2>"$work/elsewhere" &
  elsewhere=$!
  runners+=("$elsewhere")
  wait_for_line "$work/elsewhere" '^listening$' "$elsewhere" 30
  grep -qx listening "$work/elsewhere" || fail "nobody could not listen on 127.0.0.2:8443 and [::]:8443: $(cat "$work/elsewhere")"
  log="$work/core-killed-while-serving.log"
  start_run_command "$log"
  wait_for_lines "$log"
  "${as_nobody[@]}" /usr/bin/python3 - 8443 "$runner" <"$probes/poll-bind.py" >"$work/nobody-bound-2" 2>&1 &
  poller=$!
  runners+=("$poller")
  timeout 60 "${as_user[@]}" /bin/bash "$making/scripts/first-request-agent" \
    "$making/distribution/builds/current/corvane-requester-controller" newcomer-agent actor-development demo-api-token \
    api_token "pkill -KILL -u $user -f 'core[.]mjs --state-dir'" >"$work/killing-job" 2>&1 || true
  run_ends_within 30 "serving after a job killed its core"
  status=0
  wait "$runner" || status=$?
  wait "$poller" || true
  kill -TERM "$elsewhere"
  wait "$elsewhere" || true
  [ ! -s "$work/nobody-bound-2" ] ||
    fail "nobody bound the core's port while the run lived (the core killed by a job): $(head -c 600 "$work/nobody-bound-2")"
  [ "$status" -eq 137 ] || fail "the run ended with status $status after a job killed its core"
  grep -q "^$user| the development core (pid [0-9]*) was ended by signal SIGKILL: " "$log" ||
    fail "the run did not say that a job killed its core"
  echo "beside nobody's listeners on 127.0.0.2:8443 and [::]:8443 the run served; a job killed its core: nobody never bound the port, and the run said: $(
    grep "^$user| the development core (pid" "$log")"
}
