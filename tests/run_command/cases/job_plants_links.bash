# Root-only canaries, one for every place in the user's files where a run command as root once
# acted (see "Root's actions" in docs/platform.md), each a file or directory no other account can
# reach, holding a marker that must reach none of the user's files. A job of the first run plants
# a link to a canary at each of those places and makes a delivery-job record whose file name holds
# a terminal's control sequences (and this run's marker: a record of an earlier run was set aside,
# and its name is not named again). Sets `canaries`, `marker`, `record_suffix` and `watched` (the
# log of the canaries' file events, empty so far).
case_job_plants_links() {
  local file record_name
  canaries="$work/canaries"
  watched="$work/canary-events"
  : >"$watched"
  marker=canary-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  mkdir -m 0700 "$canaries"
  for file in control-token actuator-service.pid source.identity development-core/package.json development-core/core.mjs \
    development-core/node_modules/.installed-package-lock.json inputs/corvane-requester-actuator inputs/source/README.md \
    maker/team maker/signing-key.pem maker/signing-chain.pem maker/anchor.pem pinned/pins \
    administrator/corvane-development-administrator distribution/builds/current/corvane-requester-actuator \
    development-core-state/control-token corvane-development/development-core-state/control-token; do
    mkdir -p "$canaries/$(dirname "$file")"
    printf '%s %s\n' "$marker" "$file" >"$canaries/$file"
  done
  chmod -R go-rwx "$canaries"
  record_suffix=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  record_name=$(printf '\033]52;c;cHduZWQ=\007\033]0;owned\007\r\033[31mred\033[0m%s' "$record_suffix")
  paste_lines "$first" "$(job_command "/bin/sh -c" "$probes/plant-links.sh" plant "$development" "$canaries" "$home" "$record_suffix")"
  [[ "$outcome" == *'"status":"inject_delivered"'* && "$outcome" == *planted* ]] || fail "the job that plants links did not run: $outcome"
  "${as_user[@]}" test -L "$development/inputs" || fail "the job planted no links"
  "${as_user[@]}" test -e "$home/.local/share/Corvane/Delivery Jobs/$record_name.json" || fail "the job made no record"
  echo "a job planted links to root-only canaries in the user's files and made a record named with control sequences"
}
