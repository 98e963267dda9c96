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
#                                 escaping copy `escape_lines` from here on, whatever the output is,
#                                 and the user's steps' lines through copies that mark them
#   marked_copy SOURCE NAME [STREAM]
#                                 a descriptor whose lines reach this run's output marked as SOURCE's
#   user_step LAUNCHER-WORDS...   the first word of as_user: a user's step, its lines marked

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
# Read by the shell itself: this is looked at before every request to the core and in every wait.
has_ended() { # PID
  local stat
  kill -0 "$1" 2>/dev/null || return 0
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The state follows the name's closing parenthesis.
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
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
  # A step waited for (a user's step, or one through scripts/lib/bounded-reads.bash) fails at its
  # function's return: named by the program it ran.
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

# From here on, whatever this run and the programs it starts write reaches its output, a terminal,
# a pipe or a file alike, through a copy that escapes every control character but the line end (C0,
# DEL and C1) and the backslash: no line can move the cursor, set a title or the clipboard. Every
# line of a process of the user's reaches it through a copy of its own besides (`marked_copy`), which
# starts the line with its source's name ("core| ", "service| ", the user's name for its steps):
# this run's own lines never start so, so none of the user's, however many empty lines precede it,
# reads as one of this run's. Once only; the copies hold neither the run's lock nor its input, and
# are deaf to Ctrl-C like the others. The user's steps ("${as_user[@]}", user_step) write through
# `user_output` and `user_errors`, which are this run's own output and error output, marked.
output_escaped=false
escape_the_output() {
  ! $output_escaped || return 0
  if [ ! -x "$escape_lines" ]; then
    echo "the escaping copy $escape_lines is not built: run scripts/run-actuator to build it" >&2
    exit 1
  fi
  output_escaped=true
  exec > >(trap '' INT && { [ -z "${lock:-}" ] || exec {lock}>&-; } && exec "$escape_lines")
  relays+=($!)
  exec 2> >(trap '' INT && { [ -z "${lock:-}" ] || exec {lock}>&-; } && exec "$escape_lines" >&2)
  relays+=($!)
  exec {own_output}>&1 {own_errors}>&2
  copy_descriptors+=("$own_output" "$own_errors")
  marked_copy "$user" user_output
  marked_copy "$user" user_errors 2
}

# Opens a copy of the lines written to a new descriptor, each escaped and marked as SOURCE's, to
# this run's output (or to the descriptor STREAM of it); sets the variable NAME to the descriptor.
# The descriptors of the copies this run holds, closed at its end.
copy_descriptors=()
marked_copy() { # SOURCE NAME [STREAM]
  local copy
  exec {copy}> >(trap '' INT && { [ -z "${lock:-}" ] || exec {lock}>&-; } && exec "$escape_lines" --mark "$1" 1>&"${3:-1}")
  relays+=($!)
  copy_descriptors+=("$copy")
  printf -v "$2" '%s' "$copy"
}

# A step of the user's: "${as_user[@]}" COMMAND... runs the launcher's words and the COMMAND
# through here. Its output, where it is this run's own, and its error output, where it is this
# run's own, go to the marked copies of the user's lines instead; what the step's caller takes in
# (a command substitution, a pipe, a file) is left as it is. The step runs in the background and
# this run waits for it, a wait the run's traps interrupt: Ctrl-C and TERM end the run whatever the
# step does (stopped, or held by what the user put in its way). A failed step is named by the
# program after the launcher's words (`waited_program`, report_failed_step).
user_step() { # LAUNCHER-WORDS... -- COMMAND...
  local output=1 errors=2 status=0 word after=false
  if $output_escaped; then
    [ ! /dev/fd/1 -ef "/dev/fd/$own_output" ] || output=$user_output
    [ ! /dev/fd/2 -ef "/dev/fd/$own_errors" ] || errors=$user_errors
  fi
  waited_program=
  for word in "$@"; do
    if $after; then waited_program=$word && break; fi
    [ "$word" != -- ] || after=true
  done
  # A background command's input would be /dev/null: the step keeps the caller's.
  "$@" 1>&"$output" 2>&"$errors" <&0 &
  waited_pid=$!
  wait "$waited_pid" || status=$?
  waited_pid=
  [ "$status" -ne 0 ] || waited_program=
  return "$status"
}

# The copies of this run's output end once their last writer has: this run closes its ends and
# gives them a moment to pass the last lines on (a program left running may hold them open),
# looked at every hundredth of a second: they usually end within one.
relay_end_hundredths=200
close_relays() {
  local hundredths=0 relay
  [ "${#relays[@]}" -gt 0 ] || return 0
  exec >&- 2>&-
  local copy
  for copy in "${copy_descriptors[@]}"; do exec {copy}>&-; done
  for relay in "${relays[@]}"; do
    while kill -0 "$relay" 2>/dev/null && [ "$hundredths" -lt "$relay_end_hundredths" ]; do
      sleep 0.01
      hundredths=$((hundredths + 1))
    done
  done
}
