# Passes its standard input on to its standard output, until told to stop (SIGTERM): then it
# passes on what is waiting in the input at that instant, no more, and ends, whoever else still
# holds the input's writing end. The run command puts it between a command of the user's and the
# copy that marks its lines, and tells it once the command has ended: what the command wrote
# reaches the copy, and nothing a process that took the command's output writes after it.
#   python3 -I copy-until-told.py
import fcntl, os, select, signal, struct, termios

# The most taken in at once: a pipe's default capacity.
chunk_bytes = 65536


def write_all(data):
    while data:
        data = data[os.write(1, data):]


def main():
    # Ctrl-C on the terminal reaches the whole process group: only the run's word ends this copy.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    # The word arrives as a byte on a pipe of this process's own, waited on beside the input.
    wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.set_wakeup_fd(wake_write)
    while True:
        ready, _, _ = select.select([0, wake_read], [], [])
        if wake_read in ready:
            break
        data = os.read(0, chunk_bytes)
        if not data:
            return
        write_all(data)
    # What waits at this instant, as the kernel counts it: a writer that goes on writing adds
    # nothing to what is passed on.
    waiting = struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\0" * 4))[0]
    while waiting > 0:
        data = os.read(0, min(waiting, chunk_bytes))
        if not data:
            break
        write_all(data)
        waiting -= len(data)


main()
