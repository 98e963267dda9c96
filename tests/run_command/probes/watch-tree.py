# Watches the root-only tree ROOT and everything in it, and appends to LOG one line per file event
# (an open, a read, a change, a change of owner or mode, a file made, moved or removed); writes
# READY once it watches. On SIGTERM it passes on the events already queued, then ends.
# Usage: watch-tree.py ROOT LOG READY
import ctypes, os, select, signal, struct, sys
root, log_path, ready_path = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
names = {0x1: "access", 0x2: "modify", 0x4: "attrib", 0x8: "close_write", 0x10: "close_nowrite", 0x20: "open",
         0x40: "moved_from", 0x80: "moved_to", 0x100: "create", 0x200: "delete", 0x400: "delete_self",
         0x800: "move_self"}
descriptor = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
watched = {}
# Listed before any is watched: the listing opens every directory.
for directory in [directory for directory, _, _ in os.walk(root)]:
    watch = libc.inotify_add_watch(descriptor, directory.encode(), 0xFFF)
    if watch < 0:
        sys.exit(f"cannot watch {directory}: {os.strerror(ctypes.get_errno())}")
    watched[watch] = directory
stopping = False
def stop(*_):
    global stopping
    stopping = True
signal.signal(signal.SIGTERM, stop)
open(ready_path, "w").close()
with open(log_path, "a") as log:
    while True:
        ready, _, _ = select.select([descriptor], [], [], 0.05) if not stopping else ([descriptor], [], [])
        try:
            data = os.read(descriptor, 65536) if ready else b""
        except BlockingIOError:
            data = b""
        offset = 0
        while offset < len(data):
            watch, mask, _, length = struct.unpack_from("iIII", data, offset)
            name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
            offset += 16 + length
            events = ",".join(text for bit, text in names.items() if mask & bit)
            log.write(f"{os.path.join(watched.get(watch, '?'), name)} {events}\n")
            log.flush()
        if stopping and not data:
            break
