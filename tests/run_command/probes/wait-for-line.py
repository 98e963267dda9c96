# Waits until a line of the file LOG matches the regular expression PATTERN (as grep reads a line),
# the process PID (if one is named, not empty) has ended, or SECONDS have passed; then ends,
# saying nothing: its caller looks at LOG again. One process polling in itself, where a loop of
# the shell would start a grep and a sleep every tenth of a second, which on a busy machine cost
# more processor time than the runs they wait for. A LOG not there yet is read as empty.
# Usage: wait-for-line.py LOG PATTERN PID SECONDS
import os, re, sys, time
log_path, pattern, pid, seconds = sys.argv[1], re.compile(sys.argv[2].encode()), sys.argv[3], float(sys.argv[4])
# As often as the shell's loops looked.
POLL_SECONDS = 0.1
def running():
    if not pid:
        return True
    try:
        os.kill(int(pid), 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    # Read whole each time: the logs are small, and a file written afresh is read as it now is.
    try:
        with open(log_path, "rb") as log:
            lines = log.read().split(b"\n")
    except FileNotFoundError:
        lines = []
    if any(pattern.search(line) for line in lines) or not running():
        sys.exit(0)
    time.sleep(POLL_SECONDS)
