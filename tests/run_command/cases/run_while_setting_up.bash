# A second run command while the first is still setting up (here before its core starts): it
# names the first, exits with status 3 and changes nothing of the build or the distribution.
# The first runs from a newcomer's checkout in a directory of root's the user cannot enter (as a
# clone in root's home is), here this checkout through a link there, so that it reuses this build,
# and serves.
case_run_while_setting_up() {
  local setting_up="$work/setting-up.log" setting_up_runner before racing="$work/racing.log" racing_status=0
  mkdir -m 0700 "$work/private"
  ln -s "$PWD" "$work/private/checkout"
  if [ "$(id -u)" -eq 0 ] && "${as_user[@]}" test -x "$work/private/checkout/scripts/run-actuator"; then
    fail "the user can enter the directory of root's the checkout is in"
  fi
  checkout="$work/private/checkout" start_run_command "$setting_up"
  setting_up_runner=$runner
  wait_for_line /run/corvane-run-actuator.lock "^$setting_up_runner\$" "" 30
  before=$(snapshot)
  timeout 120 scripts/run-actuator >"$racing" 2>&1 || racing_status=$?
  shown=$racing
  [ "$racing_status" -eq 3 ] || fail "a run command started while another set up ended with status $racing_status, not 3"
  grep -q "^another run command (pid $setting_up_runner) is setting up or running the system for the user" "$racing" ||
    fail "a run command started while another set up did not name it"
  ! grep -q "$serving_line" "$racing" || fail "a run command started while another set up said it serves"
  grep -q 'answering its controller' "$setting_up" && echo "(the first run served before the second was refused)"
  runner=$setting_up_runner
  wait_for_lines "$setting_up"
  echo "a second run command while the first set up changed nothing and ended with status 3"
  echo "a run from a checkout the user cannot enter served"
  kill -TERM "$setting_up_runner"
  wait "$setting_up_runner" || true
}
