# The run after the delegated cgroup was made a threaded domain: its jobs get their cgroups beneath
# it again, or the run says they have none. Then: since before the first run, no process of root's
# stood in the delegated cgroup.
case_threaded_cgroup_repaired() {
  [ -n "$group" ] && [ -d "$group" ] || return 0
  if grep -q "each job gets one of its own beneath it" "$third"; then
    paste_lines "$third" 'cat /proc/self/cgroup'
    # The job's cgroup v2 line, its slashes as JSON writes them.
    [[ "$outcome" == *"0::\\/corvane-requester-$user\\/"* ]] ||
      fail "the run said each job gets a cgroup of its own, but its job ran in: $outcome ($group is $(cat "$group/cgroup.type"))"
    echo "a run after a job made the delegated cgroup threaded gave its jobs cgroups of their own: $(grep -o '0::[^"]*' <<<"$outcome" | sed 's|\\/|/|g; s|\\n$||')"
  else
    grep -q "its jobs run without cgroups of their own" "$third" ||
      fail "a run after a job made the delegated cgroup threaded said nothing of its jobs' cgroups"
    echo "a run after a job made the delegated cgroup threaded said that its jobs run without cgroups of their own"
  fi
  kill -TERM "$cgroup_watcher"
  wait "$cgroup_watcher" || true
  shown="$work/cgroup-watch"
  grep -q '^read [1-9]' "$work/cgroup-watch" || fail "the user never read the delegated cgroup's processes"
  if grep -q "^a process of root's" "$work/cgroup-watch"; then fail "a process of root's stood in the cgroup delegated to the user"; fi
  shown=$third
  echo "a process of the user watching the delegated cgroup since before the first run saw none of root's there ($(cat "$work/cgroup-watch"))"
}
