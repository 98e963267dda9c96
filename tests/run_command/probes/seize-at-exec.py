# As the run's user: every new process of this user is tried with PTRACE_SEIZE, again and again
# (a round every millisecond) from the instant it appears until it has lived seize_seconds
# (spinning on its exec), until SIGTERM. Each one won is let go at once (interrupted, then
# detached) and named on standard output: "seized PID PARENT-UID EXE ARGV0" (the user of its parent: 0 for a program root started
# itself); at the end, "tried N processes".
import ctypes, os, signal, sys, time

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
# How long a new process is tried: a launcher execs its program within milliseconds of its start.
seize_seconds = 0.3
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
uid, own = os.getuid(), os.getpid()
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
seen, trying = set(os.listdir("/proc")), {}


def owner(pid):
    try:
        with open(f"/proc/{pid}/status") as file:
            for line in file:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        return None


def seized(pid):
    if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
        return False
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        exe = "?"
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            argv0 = file.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        argv0 = "?"
    try:
        with open(f"/proc/{pid}/stat") as file:
            parent = int(file.read().rsplit(")", 1)[1].split()[1])
        parent_uid = owner(parent)
    except (OSError, ValueError, IndexError):
        parent_uid = None
    libc.ptrace(PTRACE_INTERRUPT, pid, None, None)
    try:
        os.waitpid(pid, os.__dict__.get("WALL", 0x40000000))
    except ChildProcessError:
        pass
    libc.ptrace(PTRACE_DETACH, pid, None, None)
    print(f"seized {pid} {parent_uid} {exe} {argv0}", flush=True)
    return True


counted = set()
last_pid = None


def newest_pid():
    # The last pid the kernel gave out (the load average's last field): /proc is listed again only
    # once it moved.
    with open("/proc/loadavg") as file:
        return file.read().split()[-1]


while running:
    now = time.monotonic()
    newest = newest_pid()
    listing = os.listdir("/proc") if newest != last_pid else []
    last_pid = newest
    for name in listing:
        if name in seen or not name.isdigit():
            continue
        seen.add(name)
        # Root's launcher is root's until its drop: every new process is tried.
        if int(name) != own:
            trying[int(name)] = now
    for pid, since in list(trying.items()):
        if pid not in counted and owner(pid) == uid:
            counted.add(pid)
        if seized(pid) or now - since > seize_seconds or not os.path.exists(f"/proc/{pid}"):
            del trying[pid]
    # A millisecond between rounds: the programs root starts live far longer after their exec.
    time.sleep(0.001)
print(f"tried {len(counted)} processes", flush=True)
