#!/usr/bin/env bash
# The run command's part in its user's world: everything scripts/run-actuator does with the user's
# files and programs, run as that user. Root stages this file where it makes the distribution
# (the user reads it, cannot change it) and starts it once, through its launcher, not dumpable,
# in the run's cgroup; root learns how it ended from its exit status alone, and that the system
# serves from one word on descriptor 4 (below). Every line written here reaches root's output
# through root's copies, escaped and marked as the user's.
#   orchestrator.bash MAKING serve WITH-CORE   the configuration, the staged extension and the
#                                              host manifest, custody's pin status, the core the
#                                              configuration follows, the development core (when
#                                              WITH-CORE is true), the service and the enrollment;
#                                              then serves until the core or the service ends
#   orchestrator.bash MAKING actuator ARGS...  the same first steps, then the actuator with ARGS
#   orchestrator.bash MAKING as-it-is ARGS...  the actuator with ARGS alone (a service runs)
#   orchestrator.bash MAKING agent             an agent's first request (scripts/first-request-agent)
#   orchestrator.bash MAKING remove-custody    removes this machine's custody
# Descriptors root hands it in the mode serve: 3, the development core's listening socket, bound
# and kept by root until the run ends; 4, where the word "serving" tells root the system serves;
# 5, the delegated cgroup's cgroup.procs, opened by root (absent where there is none); 6 and 7,
# root's copies that mark the service's and the core's lines; 8, the core's standard input, a pipe
# whose other end root holds until its run ends.
# Where the run is root's, root starts this shell (bash -p, which keeps it so) with nogroup, which
# owns nothing, as its effective and saved group: every program it starts is then not dumpable from
# its exec on: the bounded reader of a step's output (which starts the launcher in turn) as it is,
# with none of the descriptors root handed here; every other program, the reader of a file
# included, through the launcher staged with it, which drops that group (no file is read with it),
# closes what it was not named, and leaves the program not dumpable.
set -euo pipefail

making=$1
mode=$2
shift 2

# Root names the account (USER) among the variables it gives.
user=$USER
launcher="$making/bin/corvane-development-user-launcher"
bounded_read="$making/bin/corvane-development-bounded-read"
user_scripts="$making/scripts"
core_program="$making/development-core"
actuator="$making/distribution/builds/current/corvane-requester-actuator"
controller="$making/distribution/builds/current/corvane-requester-controller"
config="$HOME/.config/corvane/requester-actuator.json"
development="$HOME/.local/share/corvane-development"
core_state="$development/development-core-state"
core_log="$development/development-core.log"
development_core_url=http://127.0.0.1:8443
# The vault item an agent's first request binds, the profile it comes from and the actor the core
# approves it as.
demo_item=demo-api-token
demo_field=api_token
demo_profile=newcomer-agent
demo_actor=actor-development

environment=(LANG=C.UTF-8 PATH="$PATH" HOME="$HOME")
[ -z "${CORVANE_CORE_URL:-}" ] || environment+=(CORVANE_CORE_URL="$CORVANE_CORE_URL")
[ -z "${XDG_RUNTIME_DIR:-}" ] || environment+=(XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")
not_dumpable=()
# The effective group, the third field of the kernel's Gid line.
while read -r field real effective _; do
  [ "$field" != Gid: ] || { [ "$effective" = 65534 ] && [ "$real" != 65534 ] && not_dumpable=(--not-dumpable); break; }
done </proc/$$/status
# A program of the user's, started as this run's: its own session, its environment the one named.
as_user=("$launcher" "${not_dumpable[@]}" "${environment[@]}" --)

# How long the service has to answer once started: it measures its distribution, the sources
# included, before it answers (seconds; a minute on a machine under heavy load).
service_start_seconds=90
# How long the actuator has to say its pin status: it measures its distribution as the service
# does, and reads custody from the user's files, where a FIFO must not hold the run for ever.
pin_status_seconds=$service_start_seconds
# The most read of the pin status's answer and of a ping's reply: a line of JSON.
answer_bytes=65536
# How long reading one of the user's small files may take, and the most read of one.
user_file_seconds=10
user_file_bytes=65536
# How long the service and the core have to end after TERM: the service ends its jobs and
# connections (tenths of a second).
started_end_tenths=100

# The run's steps (tools/development-core/run-steps.mjs): their exit statuses, which name the same.
run_steps_done=0
run_steps_unknown_machine=21
run_steps_names_another_not_enrolled=30
run_steps_names_another_setup_cut_off=31
run_steps_names_another_enrolled=32
run_steps_not_enrolled=40
run_steps_setup_held=41
run_steps_active=42
run_steps_unavailable=43

# ===== Programs started and waited for =====
started=()
declare -A started_name=()
declare -A what_to_do_when_ended=(
  ["actuator service"]="this run ends what else it started. Run scripts/run-actuator again to start it anew."
  ["development core"]="this run ends what else it started. Its log is $core_log; run scripts/run-actuator again."
)
stopping=false
waited_pid=

ended_how() { # STATUS
  local signal
  if [ "$1" -gt 128 ] && signal=$(kill -l "$1" 2>/dev/null); then
    echo "was ended by signal SIG$signal"
  else
    echo "ended with status $1"
  fi
}

has_ended() { # PID
  local stat
  kill -0 "$1" 2>/dev/null || return 0
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# Names the first started program that has ended and sets `ended_status` to its status (1 for
# 0); fails when none has.
first_ended() {
  local pid
  for pid in "${started[@]}"; do
    has_ended "$pid" || continue
    ended_status=0
    wait "$pid" 2>/dev/null || ended_status=$?
    echo "the ${started_name[$pid]} (pid $pid) $(ended_how "$ended_status"): ${what_to_do_when_ended[${started_name[$pid]}]}" >&2
    [ "${started_name[$pid]}" != "development core" ] || show_core_log
    [ "$ended_status" -ne 0 ] || ended_status=1
    return 0
  done
  return 1
}

name_what_ended() {
  first_ended || return 0
  stopping=true
  exit "$ended_status"
}

# A pause of SECONDS, without a program of its own: a read that times out on a pipe no one writes.
exec {never_written}<> <(:)
pause() { read -r -t "$1" -u "$never_written" _ || true; }

# A step: COMMAND in the background, waited for (a wait TERM interrupts), its status returned; a
# program this run started that ends meanwhile ends the step, and the run names it.
step() { # COMMAND...
  local status=0 pid
  "$@" <&0 &
  waited_pid=$!
  while ! has_ended "$waited_pid"; do
    for pid in "${started[@]}"; do
      has_ended "$pid" || continue
      kill -TERM "$waited_pid" 2>/dev/null || true
      name_what_ended
    done
    wait -n "$waited_pid" "${started[@]}" 2>/dev/null || true
  done
  wait "$waited_pid" || status=$?
  waited_pid=
  return "$status"
}

# The end, however it comes: a program that ended by itself is named, the rest ended (the service
# first) and waited for within started_end_tenths, then killed. Root ends the run's cgroup after.
stop_started() {
  local status=$? i tenths=0 left=true
  trap - ERR
  set +e
  [ -z "$waited_pid" ] || kill -TERM "$waited_pid" 2>/dev/null
  if ! $stopping; then
    stopping=true
    first_ended && status=$ended_status
  fi
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -TERM "${started[$i]}" 2>/dev/null; done
  while $left && [ "$tenths" -lt "$started_end_tenths" ]; do
    left=false
    for i in "${started[@]}"; do has_ended "$i" || left=true; done
    ! $left || pause 0.1
    tenths=$((tenths + 1))
  done
  for i in "${started[@]}"; do has_ended "$i" || kill -KILL "$i" 2>/dev/null; done
  exit "$status"
}

report_failed_step() { # STATUS COMMAND
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  local where=
  [ "${#FUNCNAME[@]}" -le 2 ] || where=" (in ${FUNCNAME[-2]})"
  echo "the run's step as $user${where} $(ended_how "$1"): this run ends what it started." >&2
}

trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'report_failed_step "$?" "$BASH_COMMAND"' ERR
set -E

# ===== Reading what the user's processes wrote =====
# VARIABLE set to what PROGRAM... writes, at most BYTES within SECONDS (the bounded reader: a step
# that says more, or takes longer, is refused by name and ends the run); the program's status.
step_output() { # VARIABLE SECONDS BYTES NAME PROGRAM [ARGUMENT...]
  local _variable=$1 _seconds=$2 _bytes=$3 _name=$4 _status=0 _pipe _text=
  shift 4
  # The reader writes into a pipe that holds all it may pass on (a pipe holds 64 KiB), and this
  # shell waits for it, a wait TERM interrupts; then takes in what it wrote.
  exec {_pipe}< <(exec "$bounded_read" --bytes "$_bytes" --seconds "$_seconds" --output "$_name" -- "$@" \
    3>&- 4>&- 5>&- 6>&- 7>&- 8>&-)
  waited_pid=$!
  wait "$waited_pid" || _status=$?
  waited_pid=
  IFS= read -r -d '' _text <&"$_pipe" || true
  exec {_pipe}<&-
  while [[ "$_text" == *$'\n' ]]; do _text=${_text%$'\n'}; done
  [ "$_status" -ne 125 ] || exit 1
  # Names of their own: VARIABLE is the caller's.
  printf -v "$_variable" '%s' "$_text"
  return "$_status"
}

# One of the run's steps (MODE ARGUMENT...), Node confined to no listener: SIGUSR1 from any process
# of the user opens no inspector in it. Sets `step_status`.
run_step() { # MODE ARGUMENT...
  step_status=0
  step "$launcher" "${not_dumpable[@]}" --no-listening "${environment[@]}" -- node "$core_program/run-steps.mjs" "$@" ||
    step_status=$?
}

# ===== The user's side of the distribution =====
say_how_to_remove_custody() {
  if [ "${#not_dumpable[@]}" -gt 0 ]; then
    echo "Remove it with scripts/run-actuator --remove-custody, then run again." >&2
  else
    echo "Remove it with scripts/run-actuator --requester-maintenance-reset (or --remove-custody), then run again." >&2
  fi
}

prepare_the_users_side() {
  step "${as_user[@]}" /bin/bash "$user_scripts/development-distribution" configure "$config"
  # Chromium's default profile starts the distribution's worker through this manifest, for the
  # staged extension's origin only: the distribution's tree with its signed manifest, staged afresh
  # whenever it differs (custody made anew leaves none), its directories the user's alone.
  local staged_extension="$HOME/.local/share/Corvane/Chrome Extension/chrome-mv3"
  step "${as_user[@]}" /bin/sh -c 'diff -rq "$2" "$1" >/dev/null 2>&1 || { umask 077 && mkdir -p "$(dirname "$1")" &&
    rm -rf "$1.new" && cp -R "$2" "$1.new" && rm -rf "$1" && mv "$1.new" "$1"; }' stage "$staged_extension" \
    "$making/distribution/builds/current/chrome-mv3"
  step "${as_user[@]}" /bin/bash "$user_scripts/native-messaging-host-manifest" \
    "$making/distribution/builds/current/corvane-requester-browser-worker" \
    "$staged_extension" "$HOME/.config/chromium/NativeMessagingHosts" >/dev/null
}

# The user's working directories are the user's own: a symbolic link in their place would have the
# run's steps act elsewhere.
refuse_linked_working_directories() {
  local directory target
  for directory in "$development" "$core_state"; do
    [ -L "$directory" ] || continue
    target=$("${as_user[@]}" readlink "$directory") || target=
    echo "$directory is a symbolic link (to what the user's line names), not a directory of the user $user:" >&2
    printf '%s\n' "$target" >&2
    echo "remove it and run again. Nothing was changed." >&2
    exit 1
  done
}

# Sets `custody` to the last line of the actuator's pin status and `custody_status` to its state.
read_pin_status() {
  local answer status=0
  step_output answer "$pin_status_seconds" "$answer_bytes" \
    "the actuator's pin status (something in the user $user's files may hold it)" \
    "${as_user[@]}" "$actuator" --requester-runtime-pin-status || status=$?
  custody=${answer##*$'\n'}
  run_step custody <<<"$custody"
  custody_status=$step_status
  return "$status"
}

refuse_custody_that_does_not_serve() {
  read_pin_status || true
  case "$custody_status" in
    "$run_steps_not_enrolled" | "$run_steps_setup_held" | "$run_steps_active") return 0 ;;
    "$run_steps_unavailable")
      # A kill at any instant of an enrollment leaves a setup to finish or enrolled custody, never
      # this: custody locked to another signed build of the actuator, or damaged records.
      echo "this machine's custody cannot be read (its pin status follows): it is locked to another signed build" >&2
      echo "of the actuator, or its records are damaged." >&2
      ;;
    *)
      echo "this machine's custody does not serve this distribution (its pin status follows): it was enrolled" >&2
      echo "under an earlier build." >&2
      ;;
  esac
  printf '%s\n' "$custody" >&2
  say_how_to_remove_custody
  exit 1
}

# The core the service names is the one its configuration names: CORVANE_CORE_URL, else the
# development core.
follow_the_asked_core() {
  local asked=${CORVANE_CORE_URL:-$development_core_url}
  # A small regular file, or refused by name: nothing the user put there holds the run.
  step "${as_user[@]}" "$bounded_read" --bytes "$user_file_bytes" --seconds "$user_file_seconds" --user "$user" "$config" \
    >/dev/null 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- || exit 1
  run_step follow "$config" "$asked" <<<"$custody"
  case "$step_status" in
    "$run_steps_done") return 0 ;;
    "$run_steps_names_another_not_enrolled")
      echo "configuration $config now names the core $asked (the one it named on the line before)"
      return 0
      ;;
    "$run_steps_names_another_setup_cut_off")
      echo "this run is for the core $asked, but a setup of this machine with the core its configuration" >&2
      echo "$config names (the line before) was cut off before it finished, and holds this machine" >&2
      echo "(its pin status, the line that follows)." >&2
      printf '%s\n' "$custody" >&2
      echo "A run after its invitation expires rolls it back (the pin status says when); or remove this" >&2
      echo "machine's custody to enroll with the other core now." >&2
      ;;
    "$run_steps_names_another_enrolled")
      echo "this run is for the core $asked, but this machine is enrolled with the core its configuration $config" >&2
      echo "names (the line before), and the service uses that one. Run with CORVANE_CORE_URL naming that core," >&2
      echo "or remove this machine's custody to enroll with the other core." >&2
      ;;
    *)
      echo "the configuration $config could not be read as the core's configuration (the step said why)." >&2
      exit 1
      ;;
  esac
  say_how_to_remove_custody
  exit 1
}

# ===== The development core =====
show_core_log() {
  local text
  text=$("${as_user[@]}" "$bounded_read" --bytes 1048576 --seconds "$user_file_seconds" --user "$user" --if-present \
    "$core_log" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&-) || return 0
  [ -z "$text" ] || printf '%s\n' "$text" 1>&7
}

start_development_core() {
  # The log goes first (an earlier core's says it listened): a link in its place goes, not what
  # it names.
  step "${as_user[@]}" mkdir -p "$development"
  step "${as_user[@]}" rm -f "$core_log" "$core_state/control-token"
  # The core ends when its standard input closes: root holds the other end of that pipe
  # (descriptor 8) until its run ends, however it ends. It serves on root's listening socket
  # (descriptor 3), listening nowhere else.
  "$launcher" "${not_dumpable[@]}" --listen-only-on 3 --output "$core_log" "${environment[@]}" -- \
    node "$core_program/core.mjs" --state-dir "$core_state" --listening-descriptor 3 0<&8 2>&7 &
  core_pid=$!
  # The socket and the pipe are the core's and root's now.
  exec 3<&- 8<&-
  started+=("$core_pid")
  started_name[$core_pid]="development core"
  run_step prepare "$core_state" "$development_core_url" "$demo_item" "$demo_field" "$demo_actor"
  if [ "$step_status" -ne "$run_steps_done" ]; then
    name_what_ended
    echo "the development core (pid $core_pid) could not be prepared (the step said why): this run ends what it started." >&2
    exit 1
  fi
  echo "development core listening on $development_core_url (state: $core_state)"
}

enroll_with_development_core() {
  # Custody found enrolled before the service started stays so; any other state is asked again.
  [ "$custody_status" -eq "$run_steps_active" ] || read_pin_status || true
  if [ "$custody_status" -eq "$run_steps_active" ]; then
    echo "this machine is enrolled with the development core"
    approve_first_request_agent
    return
  fi
  # The administration program the maker signed, as the administration app runs the lifecycle
  # client; root laid it out where the distribution is made.
  run_step enroll "$core_state" "$development_core_url" "$making/administrator/corvane-development-administrator" \
    "$controller" "$config"
  if [ "$step_status" -ne "$run_steps_done" ]; then
    name_what_ended
    read_pin_status || true
    echo "the enrollment with the development core failed (its pin status follows)" >&2
    printf '%s\n' "$custody" >&2
    if [ "$custody_status" -eq "$run_steps_setup_held" ]; then
      echo "An interrupted setup of this machine holds it until the time its pin status names: run again after that (the next" >&2
      echo "run rolls it back then), or remove this machine's custody and run again." >&2
      say_how_to_remove_custody
    fi
    exit 1
  fi
  echo "this machine is enrolled with the development core (its machine on the line before)"
  approve_first_request_agent
}

# The core answers agent requests only of the profiles it approved for this machine.
approve_first_request_agent() {
  run_step approve "$core_state" "$development_core_url" "$demo_profile" "$demo_actor"
  if [ "$step_status" -eq "$run_steps_unknown_machine" ]; then
    echo "the development core knows no machine enrolled with it (state: $core_state), while this machine's" >&2
    echo "custody says it is enrolled." >&2
    say_how_to_remove_custody
    exit 1
  fi
  [ "$step_status" -eq "$run_steps_done" ] ||
    { name_what_ended; echo "the approval of the first request's agent failed (the step said why)" >&2; exit 1; }
}

# ===== The actuator service =====
start_actuator_service() {
  local cgroup=()
  if [ ! -S /run/systemd/journal/socket ]; then
    echo "no system journal here: the actuator service's diagnostic lines follow, marked \"service| \""
  fi
  # In the cgroup delegated to the user, where root handed one: the launcher enters it.
  if { true >&5; } 2>/dev/null; then cgroup=(--cgroup-procs 5); fi
  "$launcher" "${not_dumpable[@]}" "${cgroup[@]}" "${environment[@]}" -- \
    "$actuator" --requester-actuator-xpc "$config" 1>&6 2>&6 &
  service=$!
  exec 5>&- 6>&-
  started+=("$service")
  started_name[$service]="actuator service"
  # It serves once a controller's ping is answered with its status, from a shell of the user's own
  # (the service admits a controller only below a process of its own user).
  local deadline=$((SECONDS + service_start_seconds)) reply
  while :; do
    name_what_ended
    reply=
    step_output reply "$((deadline > SECONDS ? deadline - SECONDS : 1))" "$answer_bytes" "a controller's ping of the actuator service" \
      "${as_user[@]}" /bin/sh -c 'echo "$1" | "$0" --requester-controller-stdio 2>/dev/null; exit $?' "$controller" \
      '{"version":1,"interface":"ping"}' || true
    [[ "$reply" != *'"runtime_interface"'* ]] || break
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "the actuator service (pid $service) did not answer a controller's ping within $service_start_seconds s" >&2
      exit 1
    fi
    pause 0.1
  done
  echo "actuator service of $user (pid $service) answering its controller"
}

# ===== The modes =====
case "$mode" in
  as-it-is)
    exec "${as_user[@]}" "$actuator" "$@"
    ;;
  agent)
    trap - EXIT ERR
    # The agent's shell stays dumpable, as an agent host is: the service reads the process behind
    # the controller, which it is, as the agent's caller.
    exec "$launcher" --wait "${environment[@]}" -- /bin/bash "$user_scripts/first-request-agent" \
      "$controller" "$demo_profile" "$demo_actor" "$demo_item" "$demo_field" \
      'echo "the command was given DEMO_API_TOKEN=$DEMO_API_TOKEN"'
    ;;
  remove-custody)
    step "${as_user[@]}" rm -rf "$HOME/.local/share/Corvane"
    echo "removed the custody of the user $user ($HOME/.local/share/Corvane): the next run enrolls this machine again"
    exit 0
    ;;
  actuator)
    prepare_the_users_side
    trap - EXIT ERR
    exec "${as_user[@]}" "$actuator" "$@"
    ;;
  serve) ;;
  *)
    echo "orchestrator.bash: unknown mode $mode" >&2
    exit 2
    ;;
esac

with_development_core=$1
refuse_linked_working_directories
prepare_the_users_side
refuse_custody_that_does_not_serve
follow_the_asked_core
if $with_development_core; then
  start_development_core
fi
start_actuator_service
if $with_development_core; then
  enroll_with_development_core
  name_what_ended
  echo serving >&4
fi
exec 4>&-
# Until the service or the core ends, or root ends this run: a wait on the kernel's word of their
# ends.
while :; do
  name_what_ended
  wait -n "${started[@]}" 2>/dev/null || true
done
