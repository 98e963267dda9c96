# As the user: stops (SIGSTOP) every process of its user whose command line holds TEXT, as soon as it
# sees one, until SIGTERM; writes "stopped PID" to standard output for each. What a process of the
# user can do to any step the run command waits on.
import os, signal, sys, time

text = sys.argv[1].encode()
uid, me = os.getuid(), os.getpid()
# How often the processes are looked at: often enough to catch a step that lasts a second.
LOOK_SECONDS = 0.005
running, stopped = True, set()


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
while running:
    for pid in [int(name) for name in os.listdir("/proc") if name.isdigit()]:
        if pid == me or pid in stopped:
            continue
        try:
            # By the status's ids: /proc/PID itself is root's for a program that is not dumpable.
            ids = [line.split()[1:] for line in open(f"/proc/{pid}/status") if line.startswith("Uid:")][0]
            if ids != [str(uid)] * 4:
                continue
            if text not in open(f"/proc/{pid}/cmdline", "rb").read():
                continue
            os.kill(pid, signal.SIGSTOP)
        except (OSError, IndexError):
            continue
        stopped.add(pid)
        print("stopped", pid, flush=True)
    time.sleep(LOOK_SECONDS)
