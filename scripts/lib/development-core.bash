# The run command's side of the development core, sourced by scripts/run-actuator after the
# distribution is laid out; uses its variables and functions (build, development, making, inputs,
# maker, user, as_user, as_maker, config, actuator, controller, lock, development_core_url,
# escape_lines, say_how_to_remove_custody and those of scripts/lib/started-programs.bash).
# The core's state and log are the user's, read and written as the user only; its program is
# root's, where the distribution is made.
#   start_development_core        starts the core over its kept state, or exits naming what holds
#                                 its port; sets `core_pid`
#   enroll_with_development_core  enrolls this machine unless it is enrolled; the core plays the
#                                 vault's administrator and signer device

# The vault item an agent's first request (scripts/first-request-agent) binds; its value is made
# once, at random, by this machine.
demo_item=demo-api-token
demo_field=api_token
# The agent profile the first request comes from, and the actor the core approves it as.
demo_profile=newcomer-agent
demo_actor=actor-development
# How long the core has to come up and answer: it only reads its state directory.
core_start_tenths=300
# The port the core listens on, alone.
core_port=${development_core_url##*:}
# Where the core keeps its vault, its enrolled machine, its journal and the token its control routes
# ask for (readable by its user alone).
core_state="$development/development-core-state"
# The core's program as it runs: apart from the distribution's inputs, which every run replaces.
core_program="$making/development-core"
# The core's output, the user's file.
core_log="$development/development-core.log"
# The most the run reads of the core's log, while the core starts and to show it when the core
# ended: a core writes a few lines by then.
core_log_bytes=1048576
# The most the run reads of one answer of the core's (a process of the user's), and how long one
# control request may take: the core answers from its state directory at once, the rest allows for
# a machine under heavy load.
core_answer_bytes=1048576
core_answer_seconds=30
# How long the administration program's enrollment may take (it waits on the actuator service and
# the core: minutes on a machine under heavy load), and the most the run reads of what it writes
# (the lifecycle client's line, or its error lines).
enrollment_seconds=600
enrollment_bytes=1048576
# How often the run looks, while it serves, that its core still listens alone on its port: another
# account's listener that took the port in between would get what is sent there until then, and
# the look (ss over the port's listening sockets, no /proc walk) is cheap.
core_watch_seconds=1

# One request to the core's control routes (METHOD PATH [BODY]); the reply in `core_answer`,
# non-zero on an answer outside 2xx. Every request carries the control token, and some an approval
# or a vault value: it goes out only while the core this run started listens alone on its port,
# looked at right before it (a refusal exits). The token reaches curl as a header file through a
# descriptor and the body on its standard input from root's own file: every local account reads
# every process's command line. The core is a process of the user's: its answer is read through
# the bounded reader.
core_control() {
  local token url=$development_core_url$2 answer code status=0
  core_answer=
  read_user_file token "$core_state/control-token" "$user_file_bytes"
  refuse_unless_the_core_listens_alone
  printf '%s' "${3:-}" >"$reads/body"
  step_output answer "$core_answer_seconds" "$core_answer_bytes" "the development core's answer to $1 $url" \
    curl -sS -X "$1" -H @<(printf 'Authorization: Bearer %s\n' "$token") ${3:+--data-binary @-} -w '\n%{http_code}' \
    "$url" <"$reads/body" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$1 $url: no answer" >&2
    return 1
  fi
  code=${answer##*$'\n'}
  answer=${answer%$'\n'*}
  if [[ "$code" != 2?? ]]; then
    # The core's answer is the user's text: marked as the core's.
    echo "$1 $url: $code (the core's answer follows)" >&2
    printf '%s\n' "$answer" 1>&"$core_lines"
    return 1
  fi
  core_answer=$answer
}

# One field of the JSON object on stdin, by a dotted path; a non-string is written as JSON.
json_field() {
  node -e '
    let text = "";
    process.stdin.on("data", (chunk) => { text += chunk; }).on("end", () => {
      let value = JSON.parse(text);
      for (const key of process.argv[1].split(".")) value = value?.[key];
      if (value === undefined) process.exit(1);
      process.stdout.write(typeof value === "string" ? value : JSON.stringify(value));
    });
  ' "$1"
}

# The core in place of the shell that runs this (PORT); bash names a core that a signal ended by
# this function's name. Root's launcher from the build binds the core's port and confines what it
# execs to listening there alone, so that Node's inspector (opened by SIGUSR1 from any process of
# the user) finds no way to listen, from the exec on; then the launcher, keeping that socket as the
# one descriptor beyond its standard streams, opens the log as the user and execs Node, which
# serves on the socket it was given. Started by root, Node is not dumpable from its exec on: no
# other process of the user takes its socket or starts a process through it.
development_core_program() {
  local not_dumpable=()
  [ "$(id -u)" -ne 0 ] || not_dumpable=(--not-dumpable)
  exec "$build/tools/corvane-development-confined-node" 127.0.0.1 "$1" -- \
    "${launch[@]}" "${not_dumpable[@]}" --keep-descriptor 3 --output "$core_log" -- \
    node "$core_program/core.mjs" --state-dir "$core_state" --listening-descriptor 3
}
# The core's log, as the user reads it, through the bounded reader, its lines marked as the core's.
show_core_log() {
  local text
  bounded_read_into text --bytes "$core_log_bytes" --seconds "$user_file_seconds" --user "$user" --if-present \
    "$core_log" || return 0
  [ -z "$text" ] || printf '%s\n' "$text" 1>&"$core_lines"
}

start_development_core() {
  # The core ends with the run command that started it (its standard input closes), so whatever
  # listens on its port now is no core of this run's, and nothing of the core's is sent to it.
  local holders
  # Nothing listening on the port, as the kernel lists it, needs no look at who holds it.
  if [ -n "$(port_listener_inodes)" ]; then
    holders=$(core_port_holders)
    [ -z "$holders" ] || refuse_the_port_holders "$holders" "listens on port $core_port"
  fi
  install_development_core
  # The log goes first (an earlier core's says it listened), as the user: a link in its place
  # goes, not what it names.
  "${as_user[@]}" mkdir -p "$development"
  "${as_user[@]}" rm -f "$core_log"
  # The core ends when its standard input closes: this run holds the pipe's other end until it
  # ends. Bash keeps a coprocess's ends from the programs it starts later, so none of them holds
  # the core open.
  # What the core's launchers say before its log takes over reaches this run marked as the core's.
  marked_copy core core_lines 2
  coproc development_core { development_core_program "$core_port" 2>&"$core_lines"; }
  # Kept apart: bash unsets the coprocess's variables once it has ended.
  core_pid=$development_core_PID
  start_program "development core" "$core_pid"
  local tenths=0 log_text
  until read_user_file log_text "$core_log" "$core_log_bytes" --if-present &&
    [[ $'\n'"$log_text" == *$'\n''listening on'* ]]; do
    if has_ended "$core_pid"; then
      show_core_log
      # A listener that took the port since it was looked at made the launcher's bind fail.
      holders=$(core_port_holders)
      [ -z "$holders" ] || describe_port_holders "$holders" "took port $core_port before the core"
      name_what_ended
    fi
    if [ "$tenths" -ge "$core_start_tenths" ]; then
      show_core_log
      echo "the development core (pid $core_pid) did not listen within $((core_start_tenths / 10)) s" >&2
      exit 1
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  refuse_unless_the_core_listens_alone
  core_socket=$(port_listener_inodes | sort)
  echo "development core listening on $development_core_url (state: $core_state)"
  # The vault's owner approves the agents and the browser companions that ask to connect, and the
  # vault holds the first request's secret.
  core_control POST /_dev/pairing \
    "{\"decision\":\"approve\",\"vault_id\":\"vault_development\",\"local_channel_actor_id\":\"$demo_actor\"}"
  core_control POST /_dev/browser/approval '{"approve":true}'
  core_control GET /_dev/vault/items
  if [[ "$core_answer" != *"\"item_id\":\"$demo_item\""* ]]; then
    core_control POST /_dev/vault/items \
      "{\"item_id\":\"$demo_item\",\"field_name\":\"$demo_field\",\"title\":\"Demo API token\",\"value\":\"demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')\"}" \
      >/dev/null
  fi
}

# Every process holding a TCP socket that listens on the core's port, at any address, as "PID
# USER" lines; "unknown USER" for a socket whose holder this run may not see (another account's,
# where the run command is not root). ss finds a socket's holders by the descriptors in /proc.
core_port_holders() {
  local line pids pid uid
  ss -ltnpeH "sport = :$core_port" | while IFS= read -r line; do
    pids=$(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 | sort -un) || true
    if [ -z "$pids" ]; then
      # ss names a socket's owner only when it is not root.
      uid=$(grep -o 'uid:[0-9]*' <<<"$line" | cut -d: -f2) || uid=0
      echo "unknown $(id -nu "$uid" 2>/dev/null || echo "$uid")"
      continue
    fi
    for pid in $pids; do
      # The effective user from the status: /proc/PID itself is root's for a process that cannot
      # be dumped.
      uid=$(sed -n 's/^Uid:[[:space:]]*[0-9]*[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null) || true
      echo "$pid $(id -nu "${uid:-unknown}" 2>/dev/null || echo "${uid:-unknown}")"
    done
  done
}

# The inodes of the TCP sockets listening on the core's port, at any address, as the kernel lists
# them; read by the shell itself, as it is looked at before every request to the core.
port_listener_inodes() {
  local port table _ address state inode
  printf -v port '%04X' "$core_port"
  for table in /proc/net/tcp /proc/net/tcp6; do
    # Columns: slot, local address, remote address, state (0A: listening), queues, timer,
    # retransmits, uid, timeout, inode.
    while read -r _ address _ state _ _ _ _ _ inode _; do
      [ "$state" = 0A ] && [ "${address##*:}" = "$port" ] && echo "$inode"
    done <"$table"
  done
  return 0
}

# Whether the core this run started runs and holds every socket that listens on its port (at
# least one): its sockets' inodes, from their fdinfo (where the kernel gives them; where not, the
# full look is taken).
the_core_holds_every_listener() {
  local listeners inode held=" " line fdinfo
  [ -n "${core_pid:-}" ] && ! has_ended "$core_pid" || return 1
  listeners=$(port_listener_inodes)
  [ -n "$listeners" ] || return 1
  for fdinfo in "/proc/$core_pid/fdinfo/"*; do
    # A socket's inode alone: another file's may have the same number.
    [ -S "/proc/$core_pid/fd/${fdinfo##*/}" ] || continue
    while IFS= read -r line; do
      [[ "$line" == ino:* ]] && held+="${line#ino:$'\t'} "
    done <"$fdinfo" 2>/dev/null || true
  done
  for inode in $listeners; do
    [[ "$held" == *" $inode "* ]] || return 1
  done
}

# Whether PID is ANCESTOR or a process it started (the launcher execs in place, but the core may
# be a child of the process this run started).
descends_from() { # PID ANCESTOR
  local pid=$1
  while [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ]; do
    [ "$pid" != "$2" ] || return 0
    pid=$(sed -n 's/.*) [A-Za-z] \([0-9]*\) .*/\1/p' "/proc/$pid/stat" 2>/dev/null) || return 1
  done
  return 1
}

# Names each holder of HOLDERS (core_port_holders' lines) as one that WHAT; its program's name is
# its own text, quoted.
describe_port_holders() { # HOLDERS WHAT
  local pid user name
  while read -r pid user; do
    if [ "$pid" = unknown ]; then
      echo "a process of the user $user (pid not visible to $(id -un)) $2" >&2
    else
      name=$(cat "/proc/$pid/comm" 2>/dev/null) || name=gone
      echo "pid $pid (user $user, program $(printf '%q' "$name")) $2" >&2
    fi
  done <<<"$1"
}

refuse_the_port_holders() { # HOLDERS WHAT
  describe_port_holders "$1" "$2"
  echo "The run command sends the development core's control token, approvals and the vault's secret only to" >&2
  echo "the core it started, listening alone on $development_core_url: end what holds port $core_port and run" >&2
  echo "again. Nothing was sent to it." >&2
  exit 1
}

# The core this run started still runs and alone holds every socket listening on its port, or the
# run exits naming what else does. Between this look and the request it guards, the port can
# change hands only if the core ends in that instant: root's launcher bound it, so no other
# account can bind it beside the core.
refuse_unless_the_core_listens_alone() {
  local holders pid user others=
  # The usual answer, read by the shell itself: every socket listening on the port is one the core
  # holds. Anything else is looked at in full below.
  ! the_core_holds_every_listener || return 0
  holders=$(core_port_holders)
  if [ -z "${core_pid:-}" ] || has_ended "$core_pid" || [ -z "$holders" ]; then
    [ -z "$holders" ] || refuse_the_port_holders "$holders" "listens on port $core_port, where no core of this run does"
    echo "no development core this run started listens on port $core_port: nothing was sent to it." >&2
    exit 1
  fi
  while read -r pid user; do
    descends_from "$pid" "$core_pid" || others+="$pid $user"$'\n'
  done <<<"$holders"
  [ -z "$others" ] || refuse_the_port_holders "${others%$'\n'}" "listens on port $core_port beside the core this run started (pid $core_pid)"
}

# While the run serves: the core this run started still listens alone on its port, on the socket
# it listened on from its start, or the run ends saying so and naming what holds the port now. (A
# process of the user that took the core's socket and shut it down keeps the port without
# listening; another account may then listen there and get the service's requests to the core.)
watch_the_core_port() {
  # The kernel's own list, read by the shell: no program started and no /proc walk every second.
  [ "$(port_listener_inodes | sort)" != "$core_socket" ] || return 0
  local holders pid user others=
  holders=$(core_port_holders)
  while read -r pid user; do
    [ -n "$pid" ] || continue
    descends_from "$pid" "$core_pid" || others+="$pid $user"$'\n'
  done <<<"$holders"
  echo "the development core (pid $core_pid) no longer listens alone on port $core_port, on the socket it started with" >&2
  [ -z "$others" ] ||
    describe_port_holders "${others%$'\n'}" "listens on port $core_port, where the development core this run started should alone"
  echo "What the service and the agents send to $development_core_url could reach another program: this run ends" >&2
  echo "what it started. Run scripts/run-actuator again." >&2
  stopping=true
  exit 1
}

# The core's program and its packages, as its lock file pins them, where the distribution is made,
# apart from its inputs; no core runs from it now. The packages are installed again only when the
# lock file changed since their last install (a stamp beside them keeps the one they were
# installed from), and a file is copied only when it differs.
install_development_core() {
  local program="$build/tools/development-core" installed=node_modules/.installed-package-lock.json file
  if ! cmp -s "$program/package-lock.json" "$program/$installed"; then
    (cd "$program" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$program/package-lock.json" "$program/$installed"
  fi
  "${as_maker[@]}" mkdir -p "$core_program"
  if ! cmp -s "$program/$installed" "$core_program/$installed"; then
    rm -rf "$core_program/node_modules"
    cp -R "$program/node_modules" "$core_program/node_modules"
    [ "$(id -u)" -ne 0 ] || chmod -R go-w,go+rX "$core_program/node_modules"
  fi
  for file in "$program"/*.mjs "$program"/*.json; do
    cmp -s "$file" "$core_program/${file##*/}" && continue
    cp "$file" "$core_program/${file##*/}"
    [ "$(id -u)" -ne 0 ] || chmod go-w,go+r "$core_program/${file##*/}"
  done
  # A module the build no longer has is not the core's any more.
  for file in "$core_program"/*.mjs; do
    [ -e "$program/${file##*/}" ] || rm -f "$file"
  done
}

enroll_with_development_core() {
  # The run command has refused custody that does not serve this distribution already.
  read_pin_status || true
  if [[ "$custody" == *'"active"'* ]]; then
    echo "this machine is enrolled with the development core"
    approve_first_request_agent
    return
  fi
  # The administrator's setup for this machine, run by the administration program the maker
  # signed, as the administration app runs the lifecycle client. The maker's keys never leave
  # where the distribution is made: the program is signed there and the user runs it from there.
  local administrator="$making/administrator/corvane-development-administrator" request result machine tenant
  "${as_maker[@]}" mkdir -p "$(dirname "$administrator")"
  "${as_maker[@]}" cp "$inputs/corvane-development-administrator" "$administrator.new"
  "${as_maker[@]}" "$inputs/corvane-signer" --identifier app.corvane.macadmin.local \
    --key "$maker/signing-key.pem" --chain "$maker/signing-chain.pem" "$administrator.new" >/dev/null
  "${as_maker[@]}" mv -f "$administrator.new" "$administrator"
  core_control POST /_dev/administrator/setup "{\"core_base_url\":\"$development_core_url\"}"
  request=$(json_field request <<<"$core_answer")
  local errors status=0
  printf '%s' "$request" >"$reads/request"
  # Its error lines wait in root's own file, shown (through the bounded reader, marked as the
  # user's) when it failed.
  step_output result "$enrollment_seconds" "$enrollment_bytes" "the development administrator's enrollment" \
    "${launch[@]}" -- "$administrator" "$controller" <"$reads/request" 2>"$reads/errors" || status=$?
  if [ "$status" -ne 0 ]; then
    bounded_read_into errors --bytes "$enrollment_bytes" --seconds "$user_file_seconds" --user "$(id -un)" \
      "$reads/errors" || true
    [ -z "$errors" ] || printf '%s\n' "$errors" 1>&"$user_errors"
    # The service or the core ended under the enrollment.
    name_what_ended
    read_pin_status || true
    status=$custody
    echo "the enrollment with the development core failed (its pin status follows)" >&2
    printf '%s\n' "$status" 1>&"$user_errors"
    # A setup cut short earlier (the actuator stopped while it enrolled) holds this machine until
    # its invitation expires; the pin status says when.
    if [[ "$status" == *'"setup_pending"'* || "$status" == *'"setup_interrupted"'* ]]; then
      echo "An interrupted setup of this machine holds it until the time its pin status names: run again after that (the next" >&2
      echo "run rolls it back then), or remove this machine's custody and run again." >&2
      say_how_to_remove_custody
    fi
    exit 1
  fi
  machine=$(printf '%s' "$result" | json_field machine_seed.machine_seed_id)
  tenant=$(printf '%s' "$request" | json_field hosted_tenant_id)
  # The configuration names the core and the machine it enrolled; the service reads it afresh for
  # every request.
  printf '{"base_url":"%s","hosted_tenant_id":"%s","seeded_machine_id":"%s"}\n' "$development_core_url" "$tenant" \
    "$machine" >"$reads/config"
  "${as_user[@]}" tee "$config.new" <"$reads/config" >/dev/null
  "${as_user[@]}" mv -f "$config.new" "$config"
  if [[ "$machine" =~ ^[A-Za-z0-9_.-]+$ ]]; then
    echo "this machine is enrolled with the development core as $machine"
  else
    # The core's text, as the user's processes passed it on: marked as theirs.
    echo "this machine is enrolled with the development core as the machine that follows"
    printf '%s\n' "$machine" 1>&"$user_output"
  fi
  approve_first_request_agent
}

# The core answers agent requests only of the profiles it approved for this machine. A core's
# state kept from before it recorded approvals holds none, while the actuator keeps the agent's
# approval from an earlier run and connects it without asking the core again: approved here, the
# agent's requests are answered in either case.
approve_first_request_agent() {
  if ! core_control POST /_dev/approved-profiles \
    "{\"client_profile_id\":\"$demo_profile\",\"local_channel_actor_id\":\"$demo_actor\"}" >/dev/null; then
    # Its state directory was removed or replaced: this machine's custody names a core that is gone.
    echo "the development core knows no machine enrolled with it (state: $core_state), while this machine's" >&2
    echo "custody says it is enrolled." >&2
    say_how_to_remove_custody
    exit 1
  fi
}
