# Through the run rerun_after_kill started, no canary job_plants_links linked to was opened, changed
# or given away, and none of their contents reached the user's files or the terminal. The user then
# takes the job's links away again.
case_canaries_behind_links() {
  local planted
  kill -TERM "$watcher"
  wait "$watcher" || true
  canaries_untouched
  if "${as_user[@]}" grep -rqF "$marker" "$home" 2>/dev/null; then fail "a canary's contents reached the user's files"; fi
  grep -qF "$marker" "$third" && fail "a canary's contents reached the run command's terminal"
  echo "the run command as root touched none of the canaries behind the job's links, and served"
  for planted in development-core inputs maker pinned administrator distribution development-core.log \
    actuator-service.pid source.identity; do
    "${as_user[@]}" sh -c '[ ! -L "$1" ] || rm -f "$1"' planted "$development/$planted"
  done
}
