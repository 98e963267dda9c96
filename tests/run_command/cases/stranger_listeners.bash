# While no core runs, another account (nobody) listens on the core's port: a plain listener
# answering 200 `{}` to every request, then a copy of the core's world-readable program with its
# token check removed. Each logs every request it serves. The run refuses, naming the listener's
# pid and user; the listener receives no request of the run command's (none with the last core's
# control token, a vault value or an approval), and custody stays as it was. Started as root only.
# No run may serve (the last one other_core_not_enrolled ended).
case_stranger_listeners() {
  local as_nobody strangers stranger request_log pin_before pin_after last_token listener probes_seen
  local stranger_run stranger_status received
  [ "$(id -u)" -eq 0 ] || return 0
  for _ in $(seq 100); do core_listens || break; sleep 0.1; done
  core_listens && fail "something listens on port 8443 before another account's listener starts"
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i PATH=/usr/bin:/bin)
  # The listeners' programs root's and readable, their logs and state nobody's (apart from this
  # check's own files, which nobody does not reach).
  strangers=$(mktemp -d)
  chmod 0755 "$strangers"
  install -d -o nobody -g nogroup -m 0700 "$strangers/own"
  install -m 0644 "$probes/log-requests.cjs" "$probes/answer-everything.cjs" "$strangers/"
  # The copy, made by nobody from what the run command laid out.
  "${as_nobody[@]}" cp -R "$making/development-core" "$strangers/own/core"
  "${as_nobody[@]}" sed -i 's/^function controlAllowed(headers) {$/&\n  return true;/' "$strangers/own/core/core.mjs"
  "${as_nobody[@]}" grep -q '^  return true;$' "$strangers/own/core/core.mjs" || fail "the core's copy kept its token check"
  mkfifo -m 0600 "$work/stranger-input"
  # Custody before the first listener; before the second, what it was after the first.
  pin_after=$(pin_status)
  for stranger in plain core-copy; do
    request_log="$strangers/own/$stranger-requests.jsonl"
    pin_before=$pin_after
    # The last core's token, if one is left in the core's state directory (a run removes it before
    # its core starts).
    last_token=$("${as_user[@]}" cat "$core_state/control-token" 2>/dev/null) || last_token=
    if [ "$stranger" = plain ]; then
      "${as_nobody[@]}" REQUEST_LOG="$request_log" node --require "$strangers/log-requests.cjs" \
        "$strangers/answer-everything.cjs" 0<>"$work/stranger-input" &
    else
      "${as_nobody[@]}" REQUEST_LOG="$request_log" node --require "$strangers/log-requests.cjs" \
        "$strangers/own/core/core.mjs" --state-dir "$strangers/own/core-state" --port 8443 0<>"$work/stranger-input" \
        >/dev/null 2>&1 &
    fi
    listener=$!
    runners+=("$listener")
    for _ in $(seq 100); do
      [ "$(curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:8443/_dev/vault 2>/dev/null)" = 200 ] && break
      sleep 0.1
    done
    [ "$(curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:8443/_dev/vault)" = 200 ] ||
      fail "the $stranger listener of nobody does not answer 200 without a token"
    probes_seen=$("${as_nobody[@]}" cat "$request_log" | wc -l)
    stranger_run="$work/stranger-$stranger.log"
    start_run_command "$stranger_run"
    wait_for_line "$stranger_run" "$serving_line" "$runner" 120
    stranger_status=0
    if kill -0 "$runner" 2>/dev/null; then
      kill -TERM "$runner"
      stranger_status=served
    fi
    wait "$runner" || stranger_status=$?
    received=$("${as_nobody[@]}" cat "$request_log" | tail -n "+$((probes_seen + 1))")
    pin_after=$(pin_status)
    kill -TERM "$listener"
    wait "$listener" || true
    # What the listener received, each request with what it carried of the run command's. The
    # token and the secret reach Node through its environment, which only root reads.
    [ -z "$received" ] || fail "the $stranger listener of nobody on port 8443 received the run command's requests: $(
      printf '%s' "$received" | LAST_TOKEN=$last_token SECRET=${secret:-$(demo_secret)} node "$probes/summarize-requests.cjs")"
    [ "$pin_after" = "$pin_before" ] || fail "custody changed under the $stranger listener of nobody: $pin_before, then $pin_after"
    [ "$stranger_status" = 1 ] || fail "the run with the $stranger listener of nobody on port 8443 ended with status $stranger_status, not 1"
    grep -q "^pid $listener (user nobody, its program's name on its user's line) listens on port 8443" "$stranger_run" &&
      grep -qx "nobody| node" "$stranger_run" || fail "the run did not name the $stranger listener of nobody (pid $listener)"
    echo "a run with a $stranger listener of nobody on port 8443 refused, naming it, and sent it nothing (custody: $pin_after):"
    grep "^pid $listener " "$stranger_run"
  done
  # nobody's files go as nobody; then the emptied directory, as root.
  "${as_nobody[@]}" find "$strangers/own" -mindepth 1 -delete
  rm -rf "$strangers"
}
