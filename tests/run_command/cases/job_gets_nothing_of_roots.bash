# A job of the first run reports what the run gave its user's processes, as a process of that user
# sees it: a session keyring of its own, the user's (a key root put in the session keyring of the
# shell the run command was started from is out of its reach, and no key of root's is in sight),
# umask 022 and the kernel's default limits (none above the check's own hard ones), for itself and
# the service; the service ignores and blocks only what it does itself (SIGPIPE; SIGINT and
# SIGTERM, which its main thread waits for), whatever the check's shell ignored or blocked; and it
# cannot take the development core's listening socket: the core is not dumpable. The agent's
# controller stays dumpable (the actuator knows it by its /proc entries, which that would close to
# it): what the job could take of it is printed, not checked.
case_job_gets_nothing_of_roots() {
  [ "$(id -u)" -eq 0 ] || return 0
  local canary=corvane-check-canary keyring uid report limits core_hard files_hard files_soft locked
  keyring=$(/usr/bin/python3 "$probes/root-session-key.py" add "$canary" "root-only-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')")
  paste_lines "$first" "$(job_command "/usr/bin/python3 -c" "$probes/report-what-was-given.py" "$canary")"
  /usr/bin/python3 "$probes/root-session-key.py" remove "$canary"
  [[ "$outcome" == *'"status":"inject_delivered"'* && "$outcome" == *'session keyring: '* ]] ||
    fail "the job that reports what it was given did not run: $outcome"
  # The job's lines, out of the outcome's JSON string.
  report=$(grep -o 'session keyring: .*' <<<"$outcome" | sed 's/\\n"[,}].*//; s/\\n/\n/g')
  echo "root's session keyring: $keyring; what a job was given:"
  sed 's/^/  /' <<<"$report"
  uid=$(id -u "$user")
  # The kernel's defaults for the first process, no higher than the check's own hard limits.
  hard_limit() { awk -v name="$1" 'index($0, name " ") == 1 { print $(NF - 1) }' /proc/$$/limits; }
  at_most() { if [ "$1" = unlimited ] || [ "$1" -gt "$2" ]; then echo "$2"; else echo "$1"; fi; }
  core_hard=$(hard_limit 'Max core file size')
  files_hard=$(at_most "$(hard_limit 'Max open files')" 4096)
  files_soft=$(at_most "$files_hard" 1024)
  locked=$(at_most "$(hard_limit 'Max locked memory')" 8388608)
  limits="core 0 $core_hard; files $files_soft $files_hard; locked $locked $locked"
  local line
  for line in "session keyring: keyring;$uid;" "root's key $canary: out of reach" "keys of root's seen: 0" \
    "umask: 0022" "limits: $limits"; do
    grep -qF -- "$line" <<<"$report" || fail "a job was not given what the run names: no \"$line\" in its report"
  done
  # The service's main thread blocks SIGINT and SIGTERM, except while it waits for them (the kernel
  # shows them unblocked then): either, and nothing else.
  grep -qE -- "^service [0-9]+: umask 0022; SigIgn 0000000000001000; SigBlk 000000000000(4002|0000); $limits\$" <<<"$report" ||
    fail "the service was not given what the run names: $(grep '^service ' <<<"$report")"
  grep -q '^session keyring: .*;_ses$' <<<"$report" || fail "a job's session keyring is not one of its own"
  grep -q '^core [0-9]*: .*its listening socket: refused (EPERM)$' <<<"$report" ||
    fail "a job took the development core's listening socket, or found no core"
  echo "a job reached nothing of root's keyring, had umask 022 and the kernel's limits, and could not take the core's socket"
}
