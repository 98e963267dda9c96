# The check's own steps as the user, from a terminal of root's, in an environment of this check's
# with a variable of its own: none of them has the terminal as its controlling one or on its
# standard streams, or the variable.
case_own_user_steps() {
  local probe="$work/user-step" session pid terminal
  : >"$probe.log"
  CORVANE_CHECK_ENVIRONMENT=roots-own /usr/bin/python3 "$probes/hold-terminal.py" "$probe.log" "$probe.queued" /bin/sh -c \
    '"$@" | cat >"$0"' "$probe" "${as_user[@]}" /bin/sh -c 'set -- $(sed "s/.*) //" /proc/$$/stat)
      echo "session $4 pid $$ terminal $5"; ls -l /proc/$$/fd/ | grep -c "/dev/pts\\|/dev/tty"; env | cut -d= -f1 | sort | tr "\\n" " "'
  shown=$probe
  read -r _ session _ pid _ terminal < <(head -n 1 "$probe") || true
  { [ "$session" = "$pid" ] && [ "$terminal" = 0 ]; } ||
    fail "a user step of this check has the terminal it was started from: $(head -n 1 "$probe")"
  [ "$(sed -n 2p "$probe")" = 0 ] || fail "a user step of this check holds a terminal on its standard streams"
  [ "$(sed -n 3p "$probe")" = "HOME LANG PATH PWD " ] || fail "a user step of this check has an environment of root's: $(sed -n 3p "$probe")"
  shown=
  echo "the check's own steps as the user have no controlling terminal and no environment of root's"
}
