# Where this machine is not enrolled (service_killed_while_enrolling left it so), a run for another
# core makes the configuration name it, and its service serves (the next run for the development
# core makes it name that one again).
case_other_core_not_enrolled() {
  local other_core="$work/other-core.log"
  start_run_command "$other_core" env CORVANE_CORE_URL=http://127.0.0.1:9
  wait_for_line "$other_core" 'answering its controller' "$runner" 120
  grep -q "^$user| configuration $home/.config/corvane/requester-actuator.json now names the core http://127.0.0.1:9 " "$other_core" ||
    fail "a run for another core on a machine not enrolled did not make the configuration name it"
  grep -q 'answering its controller' "$other_core" || fail "the service of a run for another core did not serve"
  kill -TERM "$runner"
  wait "$runner" || true
  echo "a run for another core on a machine not enrolled made the configuration name it"
}
