# The user's files the run command reads (the configuration, the core's control token; the core's
# log is read only once the core has ended), each in turn a FIFO, a link to /dev/urandom and a sparse file of a gibibyte, put there by a
# process of the user (the configuration before the run, the others the moment the core writes
# them): each run refuses within its bound with a line naming the file and what was there. Then a
# step the run waits on, stopped by a process of the user as it starts (the pin status): Ctrl-C
# ends the run all the same, and the stopped step with it.
# Uses the check's helpers and variables (as_user, work, home, development, core_state,
# start_run_command, run_ends_within, fail, shown, runners) and tests/run_command/probes.

# How long a run with a file planted has to refuse: it builds nothing and reads each file within
# the reader's 10 s; the rest allows for a loaded machine.
planted_run_seconds=90
# How long a run held by a stopped step has to end after Ctrl-C: the reader ends its step at once.
interrupted_run_seconds=30

# What the run says of each kind of file planted, after the file's name.
declare -A planted_said=(
  [fifo]="is a FIFO, not a regular file"
  [urandom]="is a character device, not a regular file"
  [sparse]="holds 1073741824 bytes, more than the"
)

case_users_files_bounded() {
  local probes="$PWD/tests/run_command/probes" config="$home/.config/corvane/requester-actuator.json"
  local place kind directory name log status planter
  "${as_user[@]}" cp "$config" "$config.kept"
  for place in configuration control-token; do
    case "$place" in
      configuration) directory=${config%/*} name=${config##*/} ;;
      control-token) directory=$core_state name=control-token ;;
    esac
    for kind in fifo urandom sparse; do
      planter=
      if [ "$place" = configuration ]; then
        "${as_user[@]}" /usr/bin/python3 - "$directory" "$name" "$kind" --now <"$probes/plant-in-place.py" >/dev/null
      else
        "${as_user[@]}" /usr/bin/python3 - "$directory" "$name" "$kind" <"$probes/plant-in-place.py" >"$work/planter" &
        planter=$!
        runners+=("$planter")
        for _ in $(seq 100); do grep -q '^watching$' "$work/planter" && break; sleep 0.05; done
      fi
      log="$work/planted-$place-$kind.log"
      start_run_command "$log"
      run_ends_within "$planted_run_seconds" "with $kind at the $place"
      status=0
      wait "$runner" || status=$?
      [ -z "$planter" ] || { kill -TERM "$planter" && wait "$planter" || true; }
      "${as_user[@]}" rm -f "$directory/$name"
      [ "$place" != configuration ] || "${as_user[@]}" cp "$config.kept" "$config"
      [ "$status" -eq 1 ] || fail "the run command with $kind at the $place ended with status $status, not 1"
      grep -qF "$directory/$name ${planted_said[$kind]}" "$log" ||
        fail "the run command with $kind at the $place did not say so, naming $directory/$name"
      echo "with $kind at the $place, the run refused: $(grep -F "$directory/$name ${planted_said[$kind]}" "$log")"
    done
  done
  "${as_user[@]}" rm -f "$config.kept"

  # A step held by a process of the user, from a terminal: Ctrl-C (SIGINT to the terminal's
  # foreground process group, the run's) ends the run.
  local stopper run stopped
  "${as_user[@]}" /usr/bin/python3 - --requester-runtime-pin-status <"$probes/stop-on-start.py" >"$work/stopped" &
  stopper=$!
  runners+=("$stopper")
  log="$work/interrupted.log"
  start_run_command "$log" /usr/bin/python3 "$probes/hold-terminal.py" "$log" "$work/queued-interrupted"
  for _ in $(seq 1200); do
    grep -q '^stopped ' "$work/stopped" && break
    kill -0 "$runner" 2>/dev/null || fail "the run command ended before its pin status was stopped"
    sleep 0.1
  done
  stopped=$(sed -n 's/^stopped //p' "$work/stopped" | head -n 1)
  [ -n "$stopped" ] || fail "no pin status of the run was stopped"
  kill -TERM "$stopper"
  wait "$stopper" || true
  run=$(pgrep -P "$runner" | head -n 1)
  kill -INT -- "-$run"
  run_ends_within "$interrupted_run_seconds" "held by a stopped step, after Ctrl-C,"
  status=0
  wait "$runner" || status=$?
  [ "$status" -eq 130 ] || fail "the run command held by a stopped step ended with status $status after Ctrl-C, not 130"
  if kill -0 "$stopped" 2>/dev/null; then
    fail "the stopped pin status (pid $stopped) outlived the run command Ctrl-C ended"
  fi
  echo "Ctrl-C ended a run held by its stopped pin status (pid $stopped), and the step with it"
}
