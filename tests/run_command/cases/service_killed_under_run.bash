# The service of the run rerun_after_kill left serving, killed under it: the run command says so,
# with the signal, and ends with its status. No run serves after this.
case_service_killed_under_run() {
  local own third_status=0
  own=$(service_of "$third")
  kill -KILL "$own"
  wait "$third_runner" || third_status=$?
  [ "$third_status" -eq 137 ] || fail "the run command ended with status $third_status after its service was killed"
  grep -q "^$user| the actuator service (pid $own) was ended by signal SIGKILL: " "$third" ||
    fail "the run command did not say that its service was killed"
  echo "the run command named its service's end"
}
