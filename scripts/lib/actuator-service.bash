# The run command's side of the actuator service, sourced by scripts/run-actuator; uses its
# variables (user, home, development, as_user, environment, config, actuator, controller, lock,
# service_record) and those of scripts/lib/started-programs.bash.
#   service_listener_pid          the process listening on this user's service socket, if any
#   refuse_for_another_run_command
#                                 exits with service_already_running_status naming the run command
#                                 that holds the run's lock (and its service)
#   refuse_a_running_service      before anything changes: ends the service an earlier run command
#                                 left behind, or exits with service_already_running_status naming
#                                 the service (and the run command) that runs for this user
#   refuse_linked_working_directories
#                                 exits naming a symbolic link standing for a directory of the
#                                 user's working files
#   follow_the_asked_core         makes the configuration name the core this run is for, or exits
#                                 naming the configuration that wins
#   start_actuator_service        starts the service and waits until the service this run started
#                                 answers a controller's ping (sets `service`)
#   read_pin_status               sets `custody` to the actuator's pin status, asked as the user,
#                                 within pin_status_seconds; exits saying so when it does not answer

# The run command's exit status when a service already runs for this user (the README names it).
service_already_running_status=3
# How long the service has to answer once started: it measures its distribution, the sources
# included, before it answers (seconds; a minute on a machine under heavy load).
service_start_seconds=90
# How long a service left behind by an earlier run command has to end after SIGTERM: it stops its
# listener and ends its connections.
leftover_stop_tenths=100
# How long the actuator has to say its pin status: it measures its distribution, as the service does
# at its start, and reads custody from the user's files, where something the user put (a FIFO, say)
# must not hold this run for ever.
pin_status_seconds=$service_start_seconds
# The most the run reads of the pin status's answer: a line of JSON.
pin_status_bytes=65536
# The most the run reads of a controller's reply to its ping: a line of JSON.
ping_bytes=65536

# The service's socket, where the actuator puts it in the environment it is given (the per-user
# runtime directory, else its application support directory).
service_socket() {
  local runtime
  for runtime in "${environment[@]}"; do
    if [[ "$runtime" == XDG_RUNTIME_DIR=/* ]]; then
      echo "${runtime#XDG_RUNTIME_DIR=}/corvane/app.corvane.requester.actuator"
      return
    fi
  done
  echo "$home/.local/share/Corvane/run/app.corvane.requester.actuator"
}

service_listener_pid() {
  local socket
  socket=$(service_socket)
  # No socket bound at the path, as the kernel lists them, needs no look at who holds one (ss looks
  # through every process's descriptors).
  grep -qsF -- " $socket" /proc/net/unix || return 0
  ss -xlpH src "$socket" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\),.*/\1/p' | head -n 1
}

# The run command a process belongs to: its parent, when that runs scripts/run-actuator.
run_command_of() {
  local parent
  # The parent's pid follows the state, after the name's closing parenthesis.
  parent=$(sed -n 's/.*) [A-Za-z] \([0-9]*\) .*/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$parent" ] || return 1
  tr '\0' ' ' <"/proc/$parent/cmdline" 2>/dev/null | grep -q 'run-actuator' || return 1
  echo "$parent"
}

refuse_for_the_service_of() { # LISTENER RUN-COMMAND
  echo "an actuator service already runs for the user $user (pid $1), started by another run command" >&2
  echo "(pid $2): use that one, or end it (Ctrl-C there, or kill $2) and run again. Nothing was changed." >&2
  exit "$service_already_running_status"
}

# Another run command holds the run's lock: it is named, with the service it runs if it has one.
refuse_for_another_run_command() {
  local listener runner other
  listener=$(service_listener_pid)
  if [ -n "$listener" ] && runner=$(run_command_of "$listener"); then
    refuse_for_the_service_of "$listener" "$runner"
  fi
  other=$(cat "$run_lock" 2>/dev/null) || true
  # Root's file, written by the run holding the lock; read as a number alone all the same.
  [[ "$other" =~ ^[0-9]{1,10}$ ]] || other=
  echo "another run command (pid ${other:-unknown}) is setting up or running the system for the user $user:" >&2
  echo "use that one, or end it (Ctrl-C there, or kill ${other:-it}) and run again. Nothing was changed." >&2
  exit "$service_already_running_status"
}

refuse_a_running_service() {
  local listener runner tenths=0
  listener=$(service_listener_pid)
  [ -n "$listener" ] || return 0
  if runner=$(run_command_of "$listener"); then
    refuse_for_the_service_of "$listener" "$runner"
  fi
  if [ "$(cat "$service_record" 2>/dev/null)" != "$listener" ]; then
    echo "an actuator service already runs for the user $user (pid $listener), not started by the run command:" >&2
    echo "end it (kill $listener) and run again. Nothing was changed." >&2
    exit "$service_already_running_status"
  fi
  # The run command that started it was killed and left it running, without its core.
  echo "ending the actuator service an earlier run command left running (pid $listener)"
  kill -TERM "$listener" 2>/dev/null || true
  while kill -0 "$listener" 2>/dev/null; do
    if [ "$tenths" -ge "$leftover_stop_tenths" ]; then
      echo "the actuator service left running (pid $listener) did not end: end it (kill -9 $listener) and run again" >&2
      exit "$service_already_running_status"
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  rm -f "$service_record"
}

# The user's working directories are the user's own: a symbolic link in their place would have the
# user's steps of this run act elsewhere. Looked at as the user (root reads nothing there).
refuse_linked_working_directories() {
  local directory target
  for directory in "$development" "$development/development-core-state"; do
    step_output target "$user_file_seconds" "$user_file_bytes" "the look for a link at $directory" \
      "${launch[@]}" -- sh -c '[ -L "$1" ] && readlink "$1"' link "$directory" || continue
    # The user's text, quoted so that no control character of it reaches the terminal.
    echo "$directory is a symbolic link (to $(printf '%q' "$target")), not a directory of the user $user: remove it and run" >&2
    echo "again. Nothing was changed." >&2
    exit 1
  done
}

# The core the service names is the one its configuration names, read afresh for every request.
# The core this run is for: CORVANE_CORE_URL, else the development core. The configuration is the
# user's: it is read and written as the user, and only its text reaches this run.
follow_the_asked_core() {
  local asked=${CORVANE_CORE_URL:-$development_core_url} named text
  read_user_file text "$config" "$user_file_bytes"
  named=$(printf '%s' "$text" | node -e 'let text = ""; process.stdin.on("data", (chunk) => { text += chunk; })
    .on("end", () => process.stdout.write(String(JSON.parse(text).base_url ?? "")));')
  [ "$named" != "$asked" ] || return 0
  if [[ "$custody" == *'"not_enrolled"'* ]]; then
    # Nothing is enrolled under the core it names: it names the asked one instead, for the same
    # machine; the tenant was the other core's.
    printf '%s' "$text" | node -e 'let text = ""; process.stdin.on("data", (chunk) => { text += chunk; }).on("end", () => {
      const config = JSON.parse(text); delete config.hosted_tenant_id;
      process.stdout.write(JSON.stringify({ ...config, base_url: process.argv[1] }) + "\n"); });' "$asked" \
      >"$reads/config"
    "${as_user[@]}" tee "$config.new" <"$reads/config" >/dev/null
    "${as_user[@]}" mv -f "$config.new" "$config"
    echo "configuration $config now names the core $asked (it named the one that follows)"
    printf '%s\n' "$named" 1>&"$user_output"
    return 0
  fi
  if [[ "$custody" == *'"setup_pending"'* || "$custody" == *'"setup_interrupted"'* ]]; then
    # A setup with the named core was cut off: nothing is enrolled yet, but the setup holds this
    # machine until it is finished or rolled back.
    echo "this run is for the core $asked, but a setup of this machine with the core its configuration" >&2
    echo "$config names (the first line that follows) was cut off before it finished, and holds this machine" >&2
    echo "(its pin status, the second line that follows)." >&2
    printf '%s\n' "$named" "$custody" 1>&"$user_errors"
    echo "A run after its invitation expires rolls it back (the pin status says when); or remove this" >&2
    echo "machine's custody to enroll with the other core now." >&2
    say_how_to_remove_custody
    exit 1
  fi
  echo "this run is for the core $asked, but this machine is enrolled with the core its configuration $config" >&2
  echo "names (the line that follows), and the service uses that one. Run with CORVANE_CORE_URL naming that core," >&2
  echo "or remove this machine's custody to enroll with the other core." >&2
  printf '%s\n' "$named" 1>&"$user_errors"
  say_how_to_remove_custody
  exit 1
}

# Sets `custody` to the last line of the actuator's pin status; exits saying so when the actuator
# does not answer in time or says more than a status (the bounded reader's refusal).
read_pin_status() {
  local answer status=0
  step_output answer "$pin_status_seconds" "$pin_status_bytes" \
    "the actuator's pin status (something in the user $user's files may hold it)" \
    "${launch[@]}" -- "$actuator" --requester-runtime-pin-status || status=$?
  custody=${answer##*$'\n'}
  return "$status"
}

# The service in place of the shell that runs this (the pid bash gives it is the service's), in the
# cgroup delegated to its user when there is one (scripts/lib/cgroup-delegation.bash), which the
# launcher enters once it is the user's; bash names a program that a signal ended by this
# function's name.
actuator_service() {
  local cgroup=()
  if [ -n "$service_cgroup" ]; then
    # The delegated group lies at the top of the cgroup hierarchy, whose directories only root
    # makes or renames, and cgroupfs holds no links: the path names root's group.
    exec {procs}>"$service_cgroup/cgroup.procs"
    cgroup=(--cgroup-procs "$procs")
  fi
  exec "${launch[@]}" "${cgroup[@]}" -- "$actuator" --requester-actuator-xpc "$config"
}

start_actuator_service() {
  # Where no journal runs (a container, a machine without systemd), the service writes its
  # diagnostic lines to its standard error, which is this run's.
  if [ ! -S /run/systemd/journal/socket ]; then
    echo "no system journal here: the actuator service's diagnostic lines follow, marked \"service| \""
  fi
  # The service reads nothing from this terminal; it writes to it, through a copy that marks its
  # lines. Started without an intermediate process, so that this run waits for the service itself
  # and learns how it ended.
  prepare_service_cgroup "$user"
  local service_lines
  marked_copy service service_lines 2
  actuator_service 1>&"$service_lines" 2>&"$service_lines" &
  exec {service_lines}>&-
  service=$!
  start_program "actuator service" "$service"
  echo "$service" >"$service_record"
  # The service serves once a controller's ping is answered with its status, and this run's
  # service is the one that answered when it alone listens on the socket; a refused or failed
  # connection is tried again until the service has had its time. The controller's parent is a
  # shell of the user's own, as an agent host is: the service admits a controller only below a
  # process of its own user.
  local deadline=$((SECONDS + service_start_seconds)) reply listener
  while :; do
    name_what_ended
    reply=
    step_output reply "$((deadline > SECONDS ? deadline - SECONDS : 1))" "$ping_bytes" "a controller's ping of the actuator service" \
      "${launch[@]}" -- /bin/sh -c 'echo "$1" | "$0" --requester-controller-stdio 2>/dev/null; exit $?' "$controller" \
      '{"version":1,"interface":"ping"}' || true
    if [[ "$reply" == *'"runtime_interface"'* ]]; then
      listener=$(service_listener_pid)
      [ "$listener" = "$service" ] && break
      echo "another actuator service (pid ${listener:-unknown}) answered in place of this run's (pid $service)" >&2
      exit "$service_already_running_status"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "the actuator service (pid $service) did not answer a controller's ping within $service_start_seconds s" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "actuator service of $user (pid $service) answering its controller"
}
