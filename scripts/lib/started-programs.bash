# The programs the run command starts and leaves running (the actuator service, the development
# core), sourced by scripts/run-actuator first; whatever ends under the run, at whatever step,
# is named with its signal or status, the rest is ended and the run exits with that status.
#   start_program NAME PID        records a program this run started and waits for
#   name_what_ended               exits naming the first recorded program that has ended, if any
#   report_ended NAME PID STATUS WHAT-TO-DO
#                                 says which program ended, how, and what to do
#   report_failed_step STATUS COMMAND
#                                 the ERR handler: names a step of the run that failed
#   stop_started                  the exit handler: names what ended by itself, then ends the rest
#                                 in the reverse order of their start and waits for them
#   escape_the_output             passes this run's output and diagnostic lines on through the
#                                 escaping copy `escape_lines` from here on, where they reach a
#                                 terminal; `unescaped` is then this run's output as it was

started=()
declare -A started_name=()
# What to do once a program ended, by its name.
declare -A what_to_do_when_ended=(
  ["actuator service"]="this run ends what else it started. Run scripts/run-actuator again to start it anew."
  ["development core"]="this run ends what else it started. Its log is $development/development-core.log; run scripts/run-actuator again."
)
# Set once this run ends its programs itself: their ends are then no news.
stopping=false
# How long the programs this run started have to end after its TERM: the service ends its jobs and
# connections (tenths of a second).
started_end_tenths=100

start_program() { # NAME PID
  started+=("$2")
  started_name[$2]=$1
}

# How a program or a step that gave STATUS ended, in the words of both reports.
ended_how() { # STATUS
  local signal
  if [ "$1" -gt 128 ] && signal=$(kill -l "$1" 2>/dev/null); then
    echo "was ended by signal SIG$signal"
  else
    echo "ended with status $1"
  fi
}

report_ended() { # NAME PID STATUS WHAT-TO-DO
  echo "the $1 (pid $2) $(ended_how "$3"): $4" >&2
}

# A program has ended once it is gone or a zombie; bash keeps the status of a child it collected
# by itself, and `wait` with its pid still answers it.
has_ended() { # PID
  ! kill -0 "$1" 2>/dev/null || [ "$(sed -n 's/.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# Names the first started program that has ended and sets `ended_status` to its status; fails
# when none has.
first_ended() {
  local pid
  for pid in "${started[@]}"; do
    has_ended "$pid" || continue
    ended_status=0
    wait "$pid" 2>/dev/null || ended_status=$?
    report_ended "${started_name[$pid]}" "$pid" "$ended_status" "${what_to_do_when_ended[${started_name[$pid]}]}"
    return 0
  done
  return 1
}

name_what_ended() {
  first_ended || return 0
  stopping=true
  exit $((ended_status == 0 ? 1 : ended_status))
}

# The program a step's COMMAND (its text in this run's source) runs, as it ran: past the launcher's
# words ("${as_user[@]}" and the like), the first word with the variable it starts with expanded
# (only a plain variable: the text is never evaluated).
step_program() { # COMMAND
  local command=$1 word name
  while [[ "$command" =~ ^\"\$\{[a-z_]+\[@\]\}\"[[:space:]]+(.*)$ ]]; do command=${BASH_REMATCH[1]}; done
  word=${command%%[[:space:]]*}
  word=${word#\"}
  word=${word%\"}
  if [[ "$word" =~ ^\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?([^\$\`\(]*)$ ]]; then
    name=${BASH_REMATCH[1]}
    word=${!name-}${BASH_REMATCH[2]}
  fi
  printf '%s' "$word"
}

report_failed_step() { # STATUS COMMAND
  # Commands of subshells and command substitutions are their callers' to report.
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  local program where=
  program=$(step_program "$2")
  # A step waited for by scripts/lib/bounded-reads.bash fails at that function's return.
  [[ "$2" != return* || -z "${waited_program:-}" ]] || program=$waited_program
  # The outermost function of this run the step ran in, if any.
  [ "${#FUNCNAME[@]}" -le 2 ] || where=" (in ${FUNCNAME[-2]})"
  echo "the run command's step $program$where $(ended_how "$1"): this run ends what it started." >&2
}

stop_started() {
  local status=$? i
  trap - ERR
  set +e
  if ! $stopping; then
    stopping=true
    first_ended && status=$((ended_status == 0 ? 1 : ended_status))
  fi
  end_waited_steps
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -TERM "${started[$i]}" 2>/dev/null; done
  # A program a process of the user stopped does not end by TERM: what is left after its time is
  # killed, the run's cgroup first (scripts/lib/run-cgroup.bash), so that the end never waits on
  # what a process of the user does.
  local tenths=0 left=true
  while $left && [ "$tenths" -lt "$started_end_tenths" ]; do
    left=false
    for i in "${started[@]}"; do has_ended "$i" || left=true; done
    ! $left || sleep 0.1
    tenths=$((tenths + 1))
  done
  end_run_cgroup
  for i in "${started[@]}"; do has_ended "$i" || kill -KILL "$i" 2>/dev/null; done
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do wait "${started[$i]}" 2>/dev/null; done
  rm -rf "$reads"
  [ -z "${service:-}" ] || rm -f "$service_record"
  close_relays
  exit "$status"
}

# Whatever this run and the programs it starts write from here on reaches its terminal through a
# copy that escapes every control character but the line end (C0, DEL and C1) and the backslash:
# no line can move the cursor, set a title or the clipboard, or pose as this run's own. Output that
# is no terminal (a file, a pipe) is left as it is, for what reads it. Once only; the copies hold
# neither the run's lock nor its terminal's input, and are deaf to Ctrl-C like the others. Lines
# this run makes whole itself (the lines to paste) go to `unescaped`.
output_escaped=false
escape_the_output() {
  ! $output_escaped || return 0
  output_escaped=true
  exec {unescaped}>&1
  if $terminal_output; then
    exec > >(trap '' INT && { [ -z "${lock:-}" ] || exec {lock}>&-; } && exec {unescaped}>&- "$escape_lines")
    relays+=($!)
  fi
  if $terminal_errors; then
    exec 2> >(trap '' INT && { [ -z "${lock:-}" ] || exec {lock}>&-; } && exec {unescaped}>&- "$escape_lines" >&2)
    relays+=($!)
  fi
}

# The copies of this run's output end once their last writer has: this run closes its ends and
# gives them a moment to pass the last lines on (a program left running may hold them open).
relay_end_tenths=20
close_relays() {
  local tenths=0 relay
  [ "${#relays[@]}" -gt 0 ] || return 0
  exec >&- 2>&-
  [ -z "${unescaped:-}" ] || exec {unescaped}>&-
  for relay in "${relays[@]}"; do
    while kill -0 "$relay" 2>/dev/null && [ "$tenths" -lt "$relay_end_tenths" ]; do
      sleep 0.1
      tenths=$((tenths + 1))
    done
  done
}
