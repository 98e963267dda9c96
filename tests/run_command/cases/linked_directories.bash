# The user's working directory, and the core's state directory in it, each a link to a root-only
# directory (the canaries job_plants_links made): the run refuses, naming the link, and opens
# nothing behind it. No run may serve (service_killed_under_run ended the last).
case_linked_directories() {
  local linked linked_log linked_status
  for linked in "$development/development-core-state" "$development"; do
    "${as_user[@]}" mv "$linked" "$linked.kept"
    "${as_user[@]}" ln -s "$canaries/${linked##*/}" "$linked"
    watch_canaries "$work/watching-linked"
    linked_log="$work/linked.log"
    linked_status=0
    scripts/run-actuator >"$linked_log" 2>&1 || linked_status=$?
    shown=$linked_log
    kill -TERM "$watcher"
    wait "$watcher" || true
    rm -f "$work/watching-linked"
    "${as_user[@]}" rm "$linked"
    "${as_user[@]}" mv "$linked.kept" "$linked"
    [ "$linked_status" -eq 1 ] || fail "a run with $linked linked elsewhere ended with status $linked_status, not 1"
    grep -qF "$linked is a symbolic link (to what the user's line names)" "$linked_log" &&
      grep -qxF "$user| $canaries/${linked##*/}" "$linked_log" || fail "the run did not name the link $linked"
    [ ! -s "$watched" ] || fail "the run command as root touched the canaries behind $linked: $(head -n 20 "$watched")"
  done
  echo "a run with the user's directories linked elsewhere refused, naming the link"
}
