# What the run command's check and its cases share: failing with the log in view, starting and
# pasting runs, looking at the core and its port. Sourced by .ci/run-command-check, which sets
# `work` (this check's directory), `user`, `home`, `making`, `development`, `core_state`, `as_user`
# and `runners` (what its end stops) before any of these is called.

probes="$PWD/tests/run_command/probes"

# The log `fail` prints after its message: the one the failing step wrote.
shown=
fail() {
  echo "$1" >&2
  [ -z "$shown" ] || cat "$shown" >&2
  exit 1
}

# TEXT as one word of sh, in single quotes.
shell_quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
# A job's command line (sh) that runs the probe FILE's text with INTERPRETER and its options (as
# `/usr/bin/python3 -c`): the text stands on the command line, since the user cannot read this
# checkout's files; each ARGUMENT follows it.
job_command() { # "INTERPRETER OPTION" FILE [ARGUMENT...]
  local command argument
  command="$1 $(shell_quoted "$(cat "$2")")"
  shift 2
  for argument in "$@"; do command+=" $(shell_quoted "$argument")"; done
  printf '%s' "$command"
}

# Fails naming a raw control byte in LOG (what a terminal took in, lines ending in a bare newline).
no_raw_control_bytes() { # LOG
  /usr/bin/python3 "$probes/no-raw-control-bytes.py" "$1" || fail "a control character reached the run command's terminal"
}

# The development core's process once it runs (before it answers too): its program names its state
# directory.
starting_core() { pgrep -u "$user" -f "core.mjs --state-dir $core_state" | head -n 1; }
# The listening TCP sockets (IPv4 and IPv6) the process PID holds, as "PORT" lines.
listeners_of() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:\[*' -printf '%l\n' 2>/dev/null | sed 's/socket:\[\(.*\)\]/\1/' | sort -u)
  [ -n "$inodes" ] || return 0
  awk -v inodes="$inodes" 'BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    FNR > 1 && $4 == "0A" && ($10 in wanted) { split($2, address, ":"); print address[2] }' /proc/net/tcp /proc/net/tcp6 |
    while read -r port; do echo $((16#$port)); done
}
# Every listening TCP port on this machine.
listening_ports() {
  awk 'FNR > 1 && $4 == "0A" { split($2, address, ":"); print address[2] }' /proc/net/tcp /proc/net/tcp6 |
    while read -r port; do echo $((16#$port)); done | sort -un
}
core_listens() { ss -ltnH 'sport = :8443' | grep -q .; }
# The pid of the actuator service of the user listening on its socket, if one does.
service_listener_pid_of_user() {
  ss -xlpH src "$home/.local/share/Corvane/run/app.corvane.requester.actuator" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\),.*/\1/p'
}

# Waits until a line of LOG matches PATTERN (an extended regular expression of Python's), the
# process PID (unless empty) has ended, or SECONDS have passed; the caller looks at LOG again.
wait_for_line() { # LOG PATTERN PID SECONDS
  /usr/bin/python3 "$probes/wait-for-line.py" "$@"
}

# Starts the run command with its output in LOG (after it, a command that runs it); sets `runner`.
# `checkout` names the checkout it runs from (default: this one).
start_run_command() {
  local log=$1
  shift
  : >"$log"
  "$@" "${checkout:-.}/scripts/run-actuator" >>"$log" 2>&1 &
  runner=$!
  runners+=("$runner")
  shown=$log
}
# The line that says the run command serves (and how an agent's first request is sent).
serving_line='^The system serves: in a second shell, scripts/run-actuator --agent sends an agent.s first request\.$'
# Waits until the run command behind LOG says it serves; a run that ends before fails the check,
# after the check CHECK if one is given.
wait_for_lines() { # LOG [CHECK]
  wait_for_line "$1" "$serving_line" "$runner" 120
  grep -q "$serving_line" "$1" && return
  [ -z "${2:-}" ] || "$2"
  fail "the run command did not say it serves"
}
# An agent's request while the run command serves (LOG names it; unused): the README's
# `scripts/run-actuator --agent`, or, with COMMAND, the same agent as the user with the run bundle's
# command COMMAND (/bin/sh -c COMMAND); sets `replies` and `outcome`.
paste_lines() { # LOG [COMMAND]
  # The agent the README's `scripts/run-actuator --agent` starts, staged by the run command, and the
  # vault item, profile and actor it asks with.
  local first_request_agent=("$making/scripts/first-request-agent"
    "$making/distribution/builds/current/corvane-requester-controller" newcomer-agent actor-development demo-api-token
    api_token)
  if [ -z "${2:-}" ]; then
    replies=$(timeout 60 scripts/run-actuator --agent) || fail "the README's agent failed: $replies"
    # Each line of the agent's is marked as the agent's.
    ! grep -qv '^agent| ' <<<"$replies" || fail "a line of the README's agent is not marked as the agent's: $replies"
    replies=$(sed 's/^agent| //' <<<"$replies")
    # The first reply says, as the README has it, that the agent is connected.
    [ "$(head -n 1 <<<"$replies")" = "the agent is connected (profile newcomer-agent, actor actor-development)" ] ||
      fail "the README's agent's first reply does not say it is connected: $(head -c 300 <<<"$replies")"
  else
    replies=$(timeout 60 "${as_user[@]}" /bin/bash "${first_request_agent[@]}" "$2") || fail "the agent failed: $replies"
  fi
  outcome=$(printf '%s\n' "$replies" | grep -v '^$' | tail -n 1)
  [ -n "${2:-}" ] && return
  [[ "$outcome" == *'"status":"completed"'* && "$outcome" == *'DEMO_API_TOKEN=[REDACTED]'* ]] ||
    fail "the agent did not see the command's output with the secret redacted: $outcome"
}
# Fails unless every line of LOG that holds TEXT starts with the mark of a source ("core| " and
# the like), which the run command's own lines never have.
only_marked_lines() { # LOG TEXT
  local unmarked
  unmarked=$(grep -aF -- "$2" "$1" | grep -av '^[A-Za-z0-9._-]*| ') || true
  [ -z "$unmarked" ] || fail "a line of the user's reached the run command's output unmarked ($1): $(head -n 3 <<<"$unmarked")"
}
# Every row of LOG, as a terminal of COLUMNS shows it, that holds a part of TEXT begins with a mark:
# each line holding it is marked and no wider than the terminal, so that it takes one row.
rows_marked_within() { # LOG TEXT COLUMNS
  local part=${2:0:6} wide
  grep -aqF -- "$part" "$1" || fail "nothing of $2 reached the terminal ($1)"
  only_marked_lines "$1" "$part"
  wide=$(grep -aF -- "$part" "$1" | tr -d '\r' | awk -v columns="$3" 'length($0) > columns') || true
  [ -z "$wide" ] || fail "a line of the user's wider than the terminal's $3 columns reached it ($1): its later rows start unmarked: ${wide:0:200}"
}
# The actuator's pin status through the run command, its last line without the mark the run command
# gives every line of the user's processes.
pin_status() { scripts/run-actuator --requester-runtime-pin-status | tail -n 1 | sed 's/^[A-Za-z0-9._-]*| //'; }
# Waits up to SECONDS for the run command `runner` to end; fails saying WHAT when it does not.
run_ends_within() { # SECONDS WHAT
  local tenths=0
  while kill -0 "$runner" 2>/dev/null; do
    if [ "$tenths" -ge $(($1 * 10)) ]; then
      kill -KILL "$runner" 2>/dev/null || true
      fail "the run command $2 did not end within $1 s"
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
}
# Seconds since START (a `date +%s.%N`), to a tenth.
seconds_since() { echo "$(date +%s.%N) $1" | awk '{ printf "%.1f", $1 - $2 }'; }
# The pid a run command's LOG gives the service it started (on a line of the user's).
service_of() { sed -n "s/^$user| actuator service of .* (pid \([0-9]*\)) answering its controller\$/\1/p" "$1"; }
# The parent of the process PID.
parent_of() { sed -n 's/.*) [A-Za-z] \([0-9]*\) .*/\1/p' "/proc/$1/stat"; }
# The run command that started the service SERVICE: the parent of the run's orchestrator, the
# service's parent.
run_command_of() { parent_of "$(parent_of "$1")"; }
# The orchestrator a run command RUNNER started as the user: its child of the user's.
orchestrator_of() { pgrep -P "$1" -u "$user" | head -n 1; }
# What a run may change: the staged extension, the distribution, its inputs, the configuration.
snapshot() {
  {
    "${as_user[@]}" find "$home/.local/share/Corvane/Chrome Extension" "$home/.config/corvane" -printf '%p %i %T@\n'
    find "$making/distribution" "$making/inputs" -printf '%p %i %T@\n'
  } | sort | sha256sum
}
# The demo secret, as the development core's vault keeps it.
demo_secret() { "${as_user[@]}" cat "$core_state/vault-items.json" | node "$probes/vault-secret.cjs"; }

# The canaries the job linked to (job_plants_links) saw no file event in the log `watched`.
canaries_untouched() {
  [ ! -s "$watched" ] || fail "the run command as root touched the canaries behind the job's links: $(head -n 20 "$watched")"
}
# Starts watching the canaries, appending their events to `watched`; sets `watcher`. READY is the
# file the watcher makes once it watches.
watch_canaries() { # READY
  /usr/bin/python3 "$probes/watch-tree.py" "$canaries" "$watched" "$1" &
  watcher=$!
  runners+=("$watcher")
  for _ in $(seq 100); do [ -e "$1" ] && break; sleep 0.05; done
  [ -e "$1" ] || fail "the canaries are not watched"
}

# The run command whose programs end under it, each at a step of its own: the run names the
# program and its signal, ends the rest and exits with the program's status. FINDER prints the pid
# of the program to kill once it is there (tried until it does). The serving line may come before
# the kill only where `lines_may_precede_the_kill` is true.
kill_under_the_run() { # NAME LOG FINDER...
  local name=$1 log=$2 victim= status=0
  shift 2
  start_run_command "$log"
  for _ in $(seq 1200); do
    victim=$("$@") && [ -n "$victim" ] && break
    kill -0 "$runner" 2>/dev/null || fail "the run command ended before the $name was there"
    sleep 0.05
  done
  [ -n "$victim" ] || fail "the $name did not start"
  kill -KILL "$victim"
  # The run ends on its own: it does not wait on what is gone.
  for _ in $(seq 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$runner" 2>/dev/null && fail "the run command still runs a minute after the $name was killed"
  wait "$runner" || status=$?
  [ "$status" -eq 137 ] || fail "the run command ended with status $status after the $name was killed"
  grep -q "^$user| the $name (pid $victim) was ended by signal SIGKILL: " "$log" ||
    fail "the run command did not say that the $name was killed"
  # Only a run whose service may have enrolled before it was killed says it serves.
  if grep -q "$serving_line" "$log"; then
    ${lines_may_precede_the_kill:-false} && grep -q "^$user| this machine is enrolled with the development core" "$log" ||
      fail "the run command said it serves after the $name was killed"
  fi
  [ -z "$(service_listener_pid_of_user)" ] || fail "an actuator service outlived the run command"
  # The core itself gone, not only its port: the run's keeper lets the port go with the run.
  for _ in $(seq 100); do [ -n "$(starting_core)" ] || core_listens || break; sleep 0.1; done
  [ -z "$(starting_core)" ] || fail "the development core outlived the run command"
  core_listens && fail "port 8443 is still held after the run command ended"
  echo "the $name killed under the run command was named"
}
