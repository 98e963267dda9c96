# A run for another core than the one this machine is enrolled with (first_run) says which
# configuration wins and leaves it as it is.
case_other_core_while_enrolled() {
  local before other_core="$work/other-core.log" other_core_status=0
  before=$("${as_user[@]}" cat "$home/.config/corvane/requester-actuator.json" | sha256sum)
  CORVANE_CORE_URL=http://127.0.0.1:9 scripts/run-actuator >"$other_core" 2>&1 || other_core_status=$?
  shown=$other_core
  [ "$other_core_status" -eq 1 ] || fail "a run for another core ended with status $other_core_status, not 1"
  grep -q "this run is for the core http://127.0.0.1:9, but this machine is enrolled with the core its configuration $home/.config/corvane/requester-actuator.json" "$other_core" ||
    fail "a run for another core did not name the configuration that wins"
  [ "$("${as_user[@]}" cat "$home/.config/corvane/requester-actuator.json" | sha256sum)" = "$before" ] ||
    fail "a run for another core changed the configuration"
  echo "a run for another core named the configuration that wins"
}
