# A second run command while the first serves: it names the running service and changes nothing.
case_second_run_while_serving() {
  local before second="$work/second.log" second_status=0
  before=$(snapshot)
  scripts/run-actuator >"$second" 2>&1 || second_status=$?
  shown=$second
  [ "$second_status" -eq 3 ] || fail "a second run command ended with status $second_status, not 3"
  grep -q "an actuator service already runs for the user .* (pid $service), started by another run command" "$second" ||
    fail "a second run command did not name the running service"
  ! grep -q "$serving_line" "$second" || fail "a second run command said it serves"
  [ "$(snapshot)" = "$before" ] || fail "a second run command changed the distribution or the staged extension"
  kill -0 "$service" || fail "a second run command ended the running service"
  echo "a second run command changed nothing and ended with status 3"
}
