# As the run's user: waits for the first request to the development core's control routes (a
# process whose command line names one, as curl's does, or a connection to port 8443 the kernel
# lists) and kills the core at that instant, then says what it did. Gives up after the seconds given (argument 1).
import os, signal, sys, time

deadline = time.monotonic() + float(sys.argv[1])
own = os.getpid()


def command_lines():
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == own:
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as file:
                yield int(name), file.read()
        except OSError:
            pass


# The core first (a request comes only after it started), then every new process.
while time.monotonic() < deadline and not any(b"core.mjs\0--state-dir" in line for _, line in command_lines()):
    time.sleep(0.01)
def connecting():
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as file:
            for line in file.readlines()[1:]:
                fields = line.split()
                # Established or connecting, to or from the core's port.
                if fields[3] in ("01", "02", "03") and ":20FB" in (fields[1][-5:], fields[2][-5:]):
                    return True
    return False


def newest_pid():
    # The last pid the kernel gave out (the load average's last field): a new curl moves it.
    with open("/proc/loadavg") as file:
        return file.read().split()[-1]


last_pid = None
while time.monotonic() < deadline:
    newest = newest_pid()
    looked = newest != last_pid and any(b":8443/_dev/" in line for _, line in command_lines())
    last_pid = newest
    if connecting() or looked:
        cores = [pid for pid, line in command_lines() if b"core.mjs\0--state-dir" in line]
        for pid in cores:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        print(f"killed the core {cores} at the first control request", flush=True)
        sys.exit(0)
    time.sleep(0.001)
print("saw no control request", flush=True)
