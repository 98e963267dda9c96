# Holds the run command's lock for the run command that started it, and for nothing else:
#   python3 -I hold-run-lock.py LOCK-FILE RUN-PID
# The lock lives in this process alone. Its descriptor is opened close-on-exec, so nothing it starts
# inherits it, and the run's own shell never holds it, so no child of the run (a ticker, a copy, a
# step left behind) can keep it after the run has gone. The kernel kills this process the instant
# the run's shell ends, however it ends (SIGKILL included), which lets the lock go with it.
#
# It answers on its standard output, in one line, then closes it:
#   held                     the lock is the run's; RUN-PID is written into the lock file
#   busy PID                 a live run command (PID, as the lock file names it) holds the lock
#   left PID                 the run command that held it (PID) has ended, and what it left still
#                            held the lock after waiting leftover_seconds
#   gone                     the run ended before the lock was taken
import ctypes
import fcntl
import os
import signal
import sys
import time

PR_SET_PDEATHSIG = 1
# How long a run that finds the lock held by a run command that has ended waits for what that run
# left (a program that inherited the lock before this holder existed, or a holder the kernel has
# not reaped yet) to let go of it: an ended run's leftovers end within a second or two.
leftover_seconds = 5.0
# How often the lock is tried again meanwhile.
retry_seconds = 0.05
# The longest pid the lock file can hold, as the kernel's pid_max allows (2^22).
pid_digits = 7


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    os.close(1)


def holder_named(fd):
    """The run command the lock file names, or None: the file is the run's own, read bounded."""
    text = os.pread(fd, pid_digits + 2, 0).decode("ascii", "replace").strip()
    return int(text) if text.isdigit() and len(text) <= pid_digits else None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def main():
    path, run_pid = sys.argv[1], int(sys.argv[2])
    # Only the run's own end ends this holder: Ctrl-C on the run's terminal reaches the whole
    # process group while the run still ends what it started under the lock.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
        signal.signal(number, signal.SIG_IGN)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_PDEATHSIG): " + os.strerror(ctypes.get_errno()))
    # The run may have ended before the death signal was asked for.
    if os.getppid() != run_pid:
        answer("gone")
        return
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    waited_since = None
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            other = holder_named(fd)
            if other is not None and alive(other):
                answer("busy %d" % other)
                return
            now = time.monotonic()
            if waited_since is None:
                waited_since = now
            elif now - waited_since >= leftover_seconds:
                answer("left %s" % (other if other is not None else "unknown"))
                return
            time.sleep(retry_seconds)
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"%d\n" % run_pid, 0)
    answer("held")
    while True:
        signal.pause()


main()
