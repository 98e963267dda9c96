# A mistyped option (`scripts/run-actuator --agnet`) gives the run command's usage at once, with
# status 2: nothing is built, locked or started first (no line but the usage's).
case_mistyped_option() {
  local said status=0
  said=$(scripts/run-actuator --agnet 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "a mistyped option ended with status $status, not 2: $(head -n 5 <<<"$said")"
  [ "$(head -n 1 <<<"$said")" = "scripts/run-actuator: unknown option --agnet" ] &&
    [ "$(sed -n 2p <<<"$said" | cut -c1-33)" = "usage: scripts/run-actuator      " ] ||
    fail "a mistyped option did not say so with the usage at once: $(head -n 5 <<<"$said")"
  [ "$(grep -vc '^ \|^usage: \|^Environment: \|^this machine only\|^Exit status 3\|^scripts/run-actuator: unknown' <<<"$said")" -eq 0 ] ||
    fail "a mistyped option printed more than the usage: $(grep -v '^ \|^usage: ' <<<"$said" | head -n 3)"
  echo "a mistyped option gave the usage at once (status 2)"
}
