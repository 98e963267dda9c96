# As the user: puts KIND in place of DIRECTORY/NAME (a FIFO, a link to /dev/urandom, or a sparse
# file of a gibibyte), at once with --now, else each time a program writes the file there anew
# (made or moved there), until SIGTERM. Writes a line to standard output for each file it replaced.
import ctypes, os, select, signal, struct, sys

directory, name, kind, *when = sys.argv[1:]
# The sparse file's size: larger than any bound the run command reads, and no disk space.
SPARSE_BYTES = 1 << 30
IN_CREATE, IN_MOVED_TO = 0x100, 0x80


def plant():
    staged = os.path.join(directory, f".{name}.planted")
    if os.path.lexists(staged):
        os.unlink(staged)
    if kind == "fifo":
        os.mkfifo(staged, 0o600)
    elif kind == "urandom":
        os.symlink("/dev/urandom", staged)
    elif kind == "sparse":
        with open(staged, "wb") as file:
            file.truncate(SPARSE_BYTES)
    else:
        sys.exit(f"unknown kind {kind}")
    os.rename(staged, os.path.join(directory, name))
    print(f"planted {kind} at {os.path.join(directory, name)}", flush=True)


if when == ["--now"]:
    plant()
    sys.exit(0)
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
if libc.inotify_add_watch(watch, directory.encode(), IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit(f"cannot watch {directory}: {os.strerror(ctypes.get_errno())}")
print("watching", flush=True)
while running:
    ready, _, _ = select.select([watch], [], [], 0.1)
    if not ready:
        continue
    try:
        data = os.read(watch, 65536)
    except BlockingIOError:
        continue
    offset = 0
    while offset < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, offset)
        event_name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
        offset += 16 + length
        if event_name == name:
            plant()
