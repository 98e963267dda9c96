# Holds a pseudo-terminal as root's interactive shell has one: the command it runs leads a session
# whose controlling terminal it is, with its standard streams on it. What the terminal shows is
# appended to LOG (lines end in a bare newline); QUEUED always holds the number of bytes waiting as
# the terminal's input, which a job that pushed some with TIOCSTI would have left there.
# Usage: hold-terminal.py [--columns N] LOG QUEUED COMMAND...
# --columns sets the terminal's width, 24 rows high. Without it the terminal is as wide as the
# longest marked line the run writes (4096 bytes), so that what the run's copies cut into rows of
# the terminal's width reaches LOG a line to a line; a new pseudo-terminal says no width at all.
import fcntl, os, select, signal, struct, sys, termios
WIDEST_LINE_COLUMNS = 4096
arguments = sys.argv[1:]
columns = WIDEST_LINE_COLUMNS
if arguments[0] == "--columns":
    columns = int(arguments[1])
    arguments = arguments[2:]
log_path, queued_path, *command = arguments
master, terminal = os.openpty()
fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
attributes = termios.tcgetattr(terminal)
attributes[1] &= ~termios.ONLCR
termios.tcsetattr(terminal, termios.TCSANOW, attributes)
child = os.fork()
if child == 0:
    # As a shell starts its foreground command: Ctrl-C's signals as they are by default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    os.setsid()
    fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
    for stream in (0, 1, 2):
        os.dup2(terminal, stream)
    os.closerange(3, 1024)
    os.execvp(command[0], command)
def note_queued():
    queued = struct.unpack("i", fcntl.ioctl(terminal, termios.FIONREAD, b"\0" * 4))[0]
    with open(queued_path + ".new", "w") as file:
        file.write(f"{queued}\n")
    os.replace(queued_path + ".new", queued_path)
# Once the command has ended, this end of the terminal is let go too, and the terminal is read to
# its end: a read gives everything written before the last end closed, then fails (the kernel
# hands the written bytes over on a work queue of its own, which a loaded machine may run late, so
# a pause in the output says nothing). Only a process left holding the terminal keeps it open: the
# reading then ends after this long without output.
LEFT_HOLDING_QUIET_SECONDS = 10
status = None
quiet = 0.0
with open(log_path, "ab", buffering=0) as log:
    while True:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                log.write(os.read(master, 65536))
            except OSError:
                break
        if status is None:
            note_queued()
            done, status = os.waitpid(child, os.WNOHANG)
            if not done:
                status = None
            else:
                note_queued()
                os.close(terminal)
        elif not ready:
            quiet += 0.1
            if quiet >= LEFT_HOLDING_QUIET_SECONDS:
                break
        else:
            quiet = 0.0
code = os.waitstatus_to_exitcode(status)
sys.exit(128 - code if code < 0 else code)
