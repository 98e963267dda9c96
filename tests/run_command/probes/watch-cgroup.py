# As the user: reads the cgroup GROUP's cgroup.procs every millisecond until SIGTERM (while the group
# is not there yet as well), and writes a line for each process of root's it ever finds there.
# Read from standard input by python3 (the user cannot reach this checkout's files): python3 - GROUP
import os, signal, sys, time
group = sys.argv[1]
running, reads, found = True, 0, {}
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
while running:
    try:
        pids = open(f"{group}/cgroup.procs").read().split()
        reads += 1
    except OSError:
        pids = []
    for pid in pids:
        try:
            ids = [line.split()[1:] for line in open(f"/proc/{pid}/status") if line.startswith("Uid:")][0]
            if "0" in ids:
                found.setdefault(pid, open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace"))
        except (OSError, IndexError):
            pass
    time.sleep(0.001)
print(f"read {reads} times")
for pid, command in found.items():
    print(f"a process of root's in the cgroup: pid {pid}, uids 0: {command}")
