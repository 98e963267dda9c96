# How the run command takes in what the user wrote and waits on the user's steps, sourced by
# scripts/run-actuator (uses `build`, `user` and `as_user`). Root reads nothing of the user's but
# through the bounded reader (tools/development_bounded_read_main.cpp): a regular file only, at
# most a byte bound, within a time bound, a refusal naming the file and what was there. Every wait
# on a process of the user is one the run's traps interrupt, so that Ctrl-C and TERM end the run at
# any step, whatever a process of the user does (a FIFO, a stopped step, an output held open).
#   read_user_file VARIABLE FILE BYTES [--if-present]
#                                 sets VARIABLE to FILE's contents, read as the user; a refusal
#                                 ends the run (with --if-present, a FILE not there reads empty)
#   step_output VARIABLE SECONDS BYTES NAME PROGRAM [ARGUMENT...]
#                                 runs PROGRAM (a step as the user: "${launch[@]}" -- ...) with
#                                 its standard output read into VARIABLE; returns its status, a
#                                 refusal (too much, too late) ends the run
#   bounded_read_into VARIABLE READER-ARGUMENTS...
#                                 the reader as given, its status returned (a refusal included)
#   end_waited_steps              the exit handler's: ends the step or the reader waited for

bounded_read="$build/tools/corvane-development-bounded-read"
# The reader's status when it refused what it found.
bounded_read_refused=125
# How long reading one of the user's small files may take: a local regular file reads at once; this
# allows for a machine under heavy load.
user_file_seconds=10
# The most the run reads of one of the user's small files (the configuration, the core's control
# token): each is a line or two.
user_file_bytes=65536
# Root's own scratch directory (mktemp -d: 0700, a name no other account knows beforehand): what
# the reader passed on waits here for the run to take it in.
reads=$(mktemp -d)
# The reader or the step this run waits for, ended by the exit handler; the program of the last
# step that failed, for its report.
waited_pid=
waited_program=

bounded_read_into() { # VARIABLE READER-ARGUMENTS...
  # Names of their own: VARIABLE is the caller's.
  local _bounded_variable=$1 _bounded_status=0 _bounded_text=
  shift
  "$bounded_read" "$@" >"$reads/read" <&0 &
  waited_pid=$!
  wait "$waited_pid" || _bounded_status=$?
  waited_pid=
  # Root's own file, at most the reader's bound; a NUL byte ends what is taken in.
  IFS= read -r -d '' _bounded_text <"$reads/read" || true
  # As a command substitution would take it: without its final line ends.
  while [[ "$_bounded_text" == *$'\n' ]]; do _bounded_text=${_bounded_text%$'\n'}; done
  printf -v "$_bounded_variable" '%s' "$_bounded_text"
  return "$_bounded_status"
}

read_user_file() { # VARIABLE FILE BYTES [--if-present]
  local _bounded_status=0
  bounded_read_into "$1" --bytes "$3" --seconds "$user_file_seconds" --user "$user" ${4:+"$4"} "$2" || _bounded_status=$?
  [ "$_bounded_status" -eq 0 ] || exit 1
}

step_output() { # VARIABLE SECONDS BYTES NAME PROGRAM [ARGUMENT...]
  local _step_variable=$1 _step_seconds=$2 _step_bytes=$3 _step_name=$4 _step_status=0
  shift 4
  # The program past the launcher's words, for the report of a failed step (the ERR trap sees
  # this function's own words).
  local _step_word _step_after=false
  waited_program=$1
  for _step_word in "$@"; do
    if $_step_after; then
      waited_program=$_step_word
      break
    fi
    [ "$_step_word" != -- ] || _step_after=true
  done
  # The step's error output, where it is this run's own, goes to the copy that marks the user's
  # lines (scripts/lib/started-programs.bash); the reader's own refusals stay this run's.
  local _step_errors=()
  if $output_escaped && [ /dev/fd/2 -ef "/dev/fd/$own_errors" ]; then _step_errors=(--errors "$user_errors"); fi
  bounded_read_into "$_step_variable" --bytes "$_step_bytes" --seconds "$_step_seconds" --output "$_step_name" \
    "${_step_errors[@]}" -- "$@" || _step_status=$?
  [ "$_step_status" -ne "$bounded_read_refused" ] || exit 1
  [ "$_step_status" -ne 0 ] || waited_program=
  return "$_step_status"
}

end_waited_steps() {
  [ -z "$waited_pid" ] || kill -TERM "$waited_pid" 2>/dev/null || true
}
