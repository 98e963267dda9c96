# The service killed while it enrolls this machine anew, at its start and later on into the
# enrollment (or after it, while it serves). The setup each kill cuts off is removed after it:
# the machine is left not enrolled.
case_service_killed_while_enrolling() {
  local delay log_of_enrolling
  # The service of the run writing LOG_OF_ENROLLING, DELAY seconds after it answers its controller.
  enrolling() {
    wait_for_line "$log_of_enrolling" 'answering its controller' "$runner" 120
    grep -q 'answering its controller' "$log_of_enrolling" || return 1
    sleep "$delay"
    service_of "$log_of_enrolling"
  }
  for delay in 0 0.5 1; do
    lines_may_precede_the_kill=$([ "$delay" = 0 ] && echo false || echo true)
    "${as_user[@]}" rm -rf "$home/.local/share/Corvane"
    log_of_enrolling="$work/service-killed-$delay.log"
    kill_under_the_run "actuator service" "$log_of_enrolling" enrolling
  done
  lines_may_precede_the_kill=false
  "${as_user[@]}" rm -rf "$home/.local/share/Corvane"
}
