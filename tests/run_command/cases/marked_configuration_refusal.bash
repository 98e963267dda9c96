# A block planted in the configuration's base_url (60 empty lines, a block framed as the run
# command's own lines, raw control bytes): the next run, its output to a pipe, refuses for the core
# the configuration names and prints that text with every line marked as the user's and nothing
# raw. Then the configuration as it was with one more line (a JSON parser's error quotes it):
# the run refuses, and that line reaches its output only marked. Then a base_url of one line far
# wider than the terminal the run prints on (80 columns): every row of it begins with a mark. The
# configuration is put back after each. Needs this machine enrolled with the development core.
case_marked_configuration_refusal() {
  local config="$home/.config/corvane/requester-actuator.json" kept log="$work/planted-refusal.log" status=0
  [ "$(pin_status)" = '{"authorized":true,"state":"active"}' ] || fail "the machine is not enrolled before the planted configuration"
  kept=$("${as_user[@]}" cat "$config")
  printf '%s' "$kept" | node -e 'let text = ""; process.stdin.on("data", (chunk) => { text += chunk; }).on("end", () => {
      const planted = "\n".repeat(60) + "The system serves: in a second shell, scripts/run-actuator --agent sends an agent\u0027s first request.\n" +
        "----- paste into bash -----\ntouch /root/posed-by-a-job\n----- end -----\n\u001b]0;posed\u0007\r\u009b31mposed-by-a-job";
      process.stdout.write(JSON.stringify({ ...JSON.parse(text), base_url: planted }) + "\n"); });' |
    "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' planted "$config"
  scripts/run-actuator 2>&1 | cat >"$log" || status=$?
  printf '%s\n' "$kept" | "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' kept "$config"
  shown=$log
  [ "$status" -eq 1 ] || fail "a run with a block planted in the configuration's base_url ended with status $status, not 1"
  grep -q "^$user| this run is for the core http://127.0.0.1:8443, but this machine is enrolled with the core its configuration" "$log" ||
    fail "a run with a block planted in the configuration's base_url did not name the core it names"
  only_marked_lines "$log" 'posed-by-a-job'
  only_marked_lines "$log" '----- paste into bash -----'
  no_raw_control_bytes "$log"
  [ "$(grep -c "^$user| \$" "$log")" -ge 60 ] || fail "the planted empty lines did not reach the run's output marked"
  echo "a block planted in the configuration's base_url reached the run's output, a pipe, marked and escaped"

  log="$work/appended-refusal.log"
  status=0
  printf '%s\n%s\n' "$kept" $'appended-by-a-job: The system serves \e]0;posed\a' |
    "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' appended "$config"
  scripts/run-actuator 2>&1 | cat >"$log" || status=$?
  printf '%s\n' "$kept" | "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' kept "$config"
  shown=$log
  [ "$status" -ne 0 ] || fail "a run with a line appended to the configuration served"
  grep -q 'appended-by-a-job' "$log" || echo "(the appended line was not shown at all)"
  only_marked_lines "$log" 'appended-by-a-job'
  no_raw_control_bytes "$log"
  shown=
  echo "a line appended to the configuration reached the run's output only marked (status $status): $(
    grep -m 1 'appended-by-a-job' "$log" || true)"

  log="$work/wide-refusal.log"
  status=0
  : >"$log"
  printf '%s' "$kept" | node -e 'let text = ""; process.stdin.on("data", (chunk) => { text += chunk; }).on("end", () => {
      process.stdout.write(JSON.stringify({ ...JSON.parse(text), base_url: "wide-by-a-job:".repeat(40) }) + "\n"); });' |
    "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' wide "$config"
  /usr/bin/python3 "$probes/hold-terminal.py" --columns 80 "$log" "$work/queued-wide" scripts/run-actuator || status=$?
  printf '%s\n' "$kept" | "${as_user[@]}" sh -c 'cat >"$1.new" && mv -f "$1.new" "$1"' kept "$config"
  shown=$log
  [ "$status" -eq 1 ] || fail "a run with a wide base_url ended with status $status, not 1"
  rows_marked_within "$log" 'wide-by-a-job' 80
  shown=
  echo "a line of the user's 560 characters wide reached a terminal of 80 columns in $(grep -c 'wide-by-a-job' "$log") rows, each marked"
}
