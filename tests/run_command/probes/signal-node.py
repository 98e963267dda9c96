# As the user: sends SIGUSR1, every few milliseconds until SIGTERM, to each process of the user that
# runs Node (once Node catches or ignores it: before that the signal would only end it, as a kill
# the user may send anyway would), and writes the number of signals sent when it ends.
# Read from standard input by python3 (the user cannot reach this checkout's files).
import os, signal, sys, time
uid = os.getuid()
sent = 0
running = True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
while running:
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid != uid or open(f"/proc/{pid}/comm").read().strip() != "node":
                continue
            taken = 0
            for line in open(f"/proc/{pid}/status"):
                if line.startswith(("SigCgt:", "SigIgn:")):
                    taken |= int(line.split()[1], 16)
            if taken & (1 << (signal.SIGUSR1 - 1)):
                os.kill(int(pid), signal.SIGUSR1)
                sent += 1
        except OSError:
            pass
    time.sleep(0.02)
print(sent)
