# Root's side of scripts/run-actuator besides its steps, sourced by it (uses its variables: user,
# home, build, making, launcher, escape_lines, run_lock, run_terminal, relays, core_port,
# orchestrator_pid, with_development_core): the copies of what the user's processes write, the
# lock's refusals, the run's cgroup and the one delegated to the user, the development core's
# program, and the run's end. Everything here acts on root's files and the kernel's facts alone.

# ===== Copies =====
# From escape_the_output on, whatever this run and its programs write reaches its output through a
# copy that escapes every control character but the line end (C0, DEL and C1) and the backslash;
# every line of the user's processes through a copy of its own besides, which starts each row with
# its source's name ("corvane| ", "service| ", "core| ", "agent| "), which this run's own lines
# never do. `user_output` and `user_errors` are this run's output and error output, marked.
output_escaped=false
copy_descriptors=()
escape_the_output() {
  ! $output_escaped || return 0
  if [ ! -x "$escape_lines" ]; then
    echo "the escaping copy $escape_lines is not built: run scripts/run-actuator to build it" >&2
    exit 1
  fi
  output_escaped=true
  exec > >(trap '' INT && exec "$escape_lines")
  relays+=($!)
  exec 2> >(trap '' INT && exec "$escape_lines" >&2)
  relays+=($!)
  marked_copy "$user" user_output
  marked_copy "$user" user_errors 2
}

# Sets the variable NAME to a new descriptor whose lines reach this run's output (or its
# descriptor STREAM) escaped and marked as SOURCE's; on a terminal each line is cut into rows as
# wide as the terminal is when the line comes, each row marked.
marked_copy() { # SOURCE NAME [STREAM]
  local copy
  if [ -n "${run_terminal:-}" ] && [ -c "$run_terminal" ]; then
    exec {copy}> >(trap '' INT && exec "$escape_lines" --mark "$1" --columns-of 3 1>&"${3:-1}" 3<"$run_terminal")
  else
    exec {copy}> >(trap '' INT && exec "$escape_lines" --mark "$1" 1>&"${3:-1}")
  fi
  relays+=($!)
  copy_descriptors+=("$copy")
  printf -v "$2" '%s' "$copy"
}

# Put between a command of the user's and the marked copy NAME holds: passes on what the command
# wrote and, told at this run's end, what waits in its input then, and no more, whoever else holds
# the command's output (scripts/lib/copy-until-told.py). Sets NAME to the new descriptor.
told_copies=()
copy_until_told() { # NAME
  local copy
  exec {copy}> >(trap '' INT && exec /usr/bin/python3 -I "$root/scripts/lib/copy-until-told.py" 1>&"${!1}")
  told_copies+=($!)
  copy_descriptors+=("$copy")
  printf -v "$1" '%s' "$copy"
}

# The copies end once their last writer has: this run closes its ends, tells the copies that end
# with their command, and gives them a moment to pass the last lines on.
relay_end_hundredths=200
close_relays() {
  local hundredths=0 relay copy
  [ "${#relays[@]}" -gt 0 ] || return 0
  exec >&- 2>&-
  for copy in "${copy_descriptors[@]}"; do exec {copy}>&-; done
  for relay in "${told_copies[@]}"; do kill -TERM "$relay" 2>/dev/null; done
  for relay in "${relays[@]}"; do
    while kill -0 "$relay" 2>/dev/null && [ "$hundredths" -lt "$relay_end_hundredths" ]; do
      sleep 0.01
      hundredths=$((hundredths + 1))
    done
  done
}

# The orchestrator's words, one a line, each at most this long: a word that is not on the list is
# passed over, and this run says its own sentence for each one that is.
word_characters=16
say_words() {
  local word
  while IFS= read -r -n "$word_characters" word; do
    case "$word" in
      serving) echo "The system serves: in a second shell, scripts/run-actuator --agent sends an agent's first request." ;;
    esac
  done
}

# ===== The run's end =====
# How long the orchestrator has to end after TERM: it gives the service ten seconds to end its jobs.
orchestrator_end_tenths=120
stop_the_run() {
  local status=$? tenths=0
  trap - ERR
  set +e
  if [ -n "${orchestrator_pid:-}" ]; then
    kill -TERM "$orchestrator_pid" 2>/dev/null
    while kill -0 "$orchestrator_pid" 2>/dev/null && [ "$tenths" -lt "$orchestrator_end_tenths" ]; do
      sleep 0.1
      tenths=$((tenths + 1))
    done
  fi
  end_run_cgroup
  end_service_cgroup
  [ -z "${scratch:-}" ] || rm -rf "$scratch"
  close_relays
  exit "$status"
}

# ===== One run at a time =====
service_already_running_status=3
leftover_stop_tenths=100
# The process listening on the user's service socket, if any, as the kernel lists it.
service_listener_pid() {
  local socket="$home/.local/share/Corvane/run/app.corvane.requester.actuator" runtime
  for runtime in "${environment[@]}"; do
    [[ "$runtime" != XDG_RUNTIME_DIR=/* ]] || socket="${runtime#XDG_RUNTIME_DIR=}/corvane/app.corvane.requester.actuator"
  done
  grep -qsF -- " $socket" /proc/net/unix || return 0
  ss -xlpH src "$socket" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\),.*/\1/p' | head -n 1
}

# The pid in the run's lock file (root's, written by the run that holds the lock), or nothing.
lock_holder() {
  local other
  other=$(cat "$run_lock" 2>/dev/null) || true
  [[ "$other" =~ ^[0-9]{1,10}$ ]] && echo "$other"
}

refuse_for_another_run_command() {
  local listener other
  listener=$(service_listener_pid)
  other=$(lock_holder) || other=
  if [ -n "$listener" ]; then
    echo "an actuator service already runs for the user $user (pid $listener), started by another run command" >&2
    echo "(pid ${other:-unknown}): use that one, or end it (Ctrl-C there, or kill ${other:-it}) and run again. Nothing was changed." >&2
  else
    echo "another run command (pid ${other:-unknown}) is setting up or running the system for the user $user:" >&2
    echo "use that one, or end it (Ctrl-C there, or kill ${other:-it}) and run again. Nothing was changed." >&2
  fi
  exit "$service_already_running_status"
}

refuse_for_what_an_ended_run_left() { # PID
  local other=$1
  [[ "$other" =~ ^[0-9]{1,10}$ ]] || other=unknown
  echo "the run command that held the lock for the user $user (pid $other) has ended, but what it left still" >&2
  echo "holds the lock ($run_lock) after a wait: run again in a moment. Nothing was changed." >&2
  exit "$service_already_running_status"
}

# With the lock held, a service listening for the user is one a killed run command left, when it
# stands in the cgroup the run delegates (the kernel's word): it is ended. Any other is refused.
refuse_a_running_service() {
  local listener tenths=0 group
  listener=$(service_listener_pid)
  [ -n "$listener" ] || return 0
  group=$(cgroup2_mount)
  if [ -z "$group" ] || ! grep -qx "0::/corvane-requester-$user\(/.*\)\?" "/proc/$listener/cgroup" 2>/dev/null; then
    echo "an actuator service already runs for the user $user (pid $listener), not started by the run command:" >&2
    echo "end it (kill $listener) and run again. Nothing was changed." >&2
    exit "$service_already_running_status"
  fi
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
}

# ===== The port =====
# What holds the core's port, when root could not bind it (the keeper exits with this status), as
# the kernel lists its listeners: each named with its user, its program's name on a marked line of
# its user's own.
port_taken_status=98
name_the_port_holders() {
  local line pid uid name
  while IFS= read -r line; do
    for pid in $(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 | sort -un); do
      # This run's own keeper of the port.
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "$build/tools/corvane-development-confined-node" ] || continue
      uid=$(awk '/^Uid:/ { print $3 }' "/proc/$pid/status" 2>/dev/null) || uid=
      uid=$(id -nu "$uid" 2>/dev/null || echo "${uid:-unknown}")
      name=$(cat "/proc/$pid/comm" 2>/dev/null) || name=gone
      echo "pid $pid (user $uid, its program's name on its user's line) listens on port $core_port" >&2
      marked_copy "$uid" holder_lines 2
      printf '%s\n' "$name" 1>&"$holder_lines"
    done
  done < <(ss -ltnpeH "sport = :$core_port")
  echo "The run command sends the development core's control token, approvals and the vault's secret only to" >&2
  echo "the core it started, listening alone on 127.0.0.1:$core_port: end what holds port $core_port and run" >&2
  echo "again. Nothing was sent to it." >&2
}

# ===== The development core's program =====
# Its program and packages, as its lock file pins them, where the distribution is made; packages
# installed again only when the lock file changed, a file copied only when it differs.
install_development_core() {
  local program="$build/tools/development-core" core_program="$making/development-core" file
  local installed=node_modules/.installed-package-lock.json
  if ! cmp -s "$program/package-lock.json" "$program/$installed"; then
    (cd "$program" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$program/package-lock.json" "$program/$installed"
  fi
  mkdir -p "$core_program"
  if ! cmp -s "$program/$installed" "$core_program/$installed"; then
    rm -rf "$core_program/node_modules"
    cp -R "$program/node_modules" "$core_program/node_modules"
    chmod -R go-w,go+rX "$core_program/node_modules"
  fi
  for file in "$program"/*.mjs "$program"/*.json; do
    cmp -s "$file" "$core_program/${file##*/}" && continue
    cp "$file" "$core_program/${file##*/}"
    chmod go-w,go+r "$core_program/${file##*/}"
  done
  for file in "$core_program"/*.mjs; do
    [ -e "$program/${file##*/}" ] || rm -f "$file"
  done
}

# ===== Cgroups =====
# The run's cgroup (corvane-run-actuator-USER, at the top of the cgroup v2 hierarchy, root's):
# every process the run starts as the user stands in it, and the run ends it whole when it ends.
# The service's own (corvane-requester-USER) is delegated to the user: the service runs each job
# in a group of its own beneath it; the run ends everything beneath it after the service.
run_cgroup=
run_cgroup_option=()
run_cgroup_made=false
service_cgroup=
# How long the processes of an ended group have to be gone (SIGKILL'd processes go at once; this
# allows for a machine under heavy load).
cgroup_end_tenths=50

cgroup2_mount() { awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts; }

run_cgroup_place() {
  local mount
  mount=$(cgroup2_mount)
  [ -n "$mount" ] && [ -w "$mount" ] || return 0
  echo "$mount/corvane-run-actuator-$user"
}

# Every process in GROUP ended (cgroup.kill), waited for; fails when some are left.
end_cgroup_processes() { # GROUP
  local tenths=0 pid
  while grep -q '^populated 1$' "$1/cgroup.events" 2>/dev/null; do
    if [ -e "$1/cgroup.kill" ]; then
      echo 1 >"$1/cgroup.kill" 2>/dev/null || true
    else
      while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$1/cgroup.procs"
    fi
    [ "$tenths" -lt "$cgroup_end_tenths" ] || return 1
    sleep 0.1
    tenths=$((tenths + 1))
  done
}

# The launcher moves the orchestrator in through a descriptor of cgroup.procs root opened.
enter_run_cgroup() { # GROUP
  exec {run_cgroup_procs}>"$1/cgroup.procs"
  run_cgroup=$1
  run_cgroup_option=(--cgroup-procs "$run_cgroup_procs")
}

make_run_cgroup() {
  local group
  group=$(run_cgroup_place)
  if [ -z "$group" ]; then
    echo "no writable cgroup v2 hierarchy here: what this run starts as $user is ended by its pid alone when the run ends"
    return 0
  fi
  if [ -d "$group" ] && ! end_cgroup_processes "$group"; then
    echo "the processes an earlier run left in the cgroup $group did not end: end them and run again. Nothing was started." >&2
    exit 1
  fi
  mkdir -p "$group"
  run_cgroup_made=true
  enter_run_cgroup "$group"
}

join_run_cgroup() {
  local group
  group=$(run_cgroup_place)
  if [ "$(id -u)" -ne 0 ]; then return 0; fi
  [ -n "$group" ] && [ -d "$group" ] || return 1
  enter_run_cgroup "$group"
}

end_run_cgroup() {
  $run_cgroup_made || return 0
  exec {run_cgroup_procs}>&-
  if end_cgroup_processes "$run_cgroup"; then
    rmdir "$run_cgroup" 2>/dev/null || true
  else
    echo "some processes of the user $user in the cgroup $run_cgroup did not end within $((cgroup_end_tenths / 10)) s" >&2
  fi
}

end_service_cgroup() {
  [ -n "$service_cgroup" ] || return 0
  end_cgroup_processes "$service_cgroup" ||
    echo "some processes of the user $user beneath the cgroup $service_cgroup did not end within $((cgroup_end_tenths / 10)) s" >&2
}

# What keeps jobs from cgroups of their own beneath GROUP, or nothing.
cgroup_unfit_for_jobs() { # GROUP
  local type
  type=$(cat "$1/cgroup.type" 2>/dev/null) || type=unknown
  if [ "$type" != domain ]; then
    echo "its type is \"$type\", not \"domain\""
  elif [ ! -e "$1/cgroup.kill" ]; then
    echo "this kernel has no cgroup.kill"
  fi
}

# The controllers enabled beneath GROUP disabled, in cgroupfs alone: the empty groups beneath it go
# first (deepest first), then each group left disables its controllers, deepest first.
disable_cgroup_controllers() { # GROUP
  local beneath controller
  find "$1" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null || true
  while IFS= read -r beneath; do
    for controller in $(cat "$beneath/cgroup.subtree_control" 2>/dev/null); do
      echo "-$controller" >"$beneath/cgroup.subtree_control" 2>/dev/null || true
    done
  done < <(find "$1" -depth -type d 2>/dev/null)
}

# Makes (once; kept across runs, so that the next run finds what a killed one left) the group
# delegated to USER as a service manager does (the directory, its cgroup.procs,
# cgroup.subtree_control and cgroup.threads owned by USER, marked user.delegate=1), ends what a
# killed run left beneath it, and sets `service_cgroup`; where none can be had, says so.
prepare_service_cgroup() { # USER
  local mount group unfit controllers
  mount=$(cgroup2_mount)
  if [ -z "$mount" ] || [ ! -w "$mount" ]; then
    echo "no writable cgroup v2 hierarchy here: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  group="$mount/corvane-requester-$1"
  if ! { mkdir -p "$group" &&
    chown "$1:" "$group" "$group/cgroup.procs" "$group/cgroup.subtree_control" "$group/cgroup.threads"; } 2>/dev/null; then
    echo "the cgroup $group could not be delegated to $1: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  if ! /usr/bin/python3 -I -c 'import os, sys; os.setxattr(sys.argv[1], "user.delegate", b"1")' "$group" 2>/dev/null; then
    echo "the cgroup $group could not be marked as delegated to $1: the actuator service's jobs run without cgroups of their own"
    return 0
  fi
  service_cgroup=$group
  if grep -q '^populated 1$' "$group/cgroup.events" 2>/dev/null; then
    echo "ending what an earlier run left beneath the cgroup $group"
    end_cgroup_processes "$group" || {
      echo "the processes an earlier run left beneath the cgroup $group did not end: end them and run again" >&2
      exit 1
    }
  fi
  controllers=$(cat "$group/cgroup.subtree_control" 2>/dev/null) || controllers=
  if [ -n "$controllers" ]; then
    disable_cgroup_controllers "$group"
    if [ -n "$(cat "$group/cgroup.subtree_control" 2>/dev/null)" ]; then
      echo "the cgroup $group, delegated to $1, has controllers enabled for the groups beneath it ($controllers), which"
      echo "groups holding processes keep: the actuator service runs outside it, and its jobs run without cgroups of their own"
      service_cgroup=
      return 0
    fi
    echo "the cgroup $group, delegated to $1, had controllers enabled for the groups beneath it ($controllers): the empty"
    echo "groups beneath it were removed and the controllers disabled, so that the service can enter it"
  fi
  unfit=$(cgroup_unfit_for_jobs "$group")
  if [ -n "$unfit" ]; then
    # A threaded group beneath it turns it into a threaded domain: what no process holds is
    # removed, deepest first, and it is a plain group again once no threaded group is left.
    find "$group" -mindepth 1 -depth -type d -exec rmdir {} \; 2>/dev/null || true
    if [ -z "$(cgroup_unfit_for_jobs "$group")" ]; then
      echo "the cgroup $group, delegated to $1, was unfit for jobs ($unfit): the empty groups beneath it were removed"
    fi
    unfit=$(cgroup_unfit_for_jobs "$group")
  fi
  if [ -n "$unfit" ]; then
    echo "the actuator service runs in the cgroup $group, delegated to $1, but $unfit: its jobs run without cgroups of their own"
    return 0
  fi
  echo "the actuator service runs in the cgroup $group, delegated to $1: each job gets one of its own beneath it"
}
