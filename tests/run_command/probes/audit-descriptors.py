# As root: lists, every fifth of a second until SIGTERM, every descriptor of every process of the
# user UID (by its ids, the processes that are not dumpable included, but the launcher itself,
# root's or the copy staged for the orchestrator, which holds descriptors only between its start
# and closing them, not dumpable), and
# appends to FOUND each one that is a terminal, or, from descriptor 3 on, a pipe a process of
# root's holds too or a file of root's open for writing: none of root's but what the launcher gave
# (standard streams that are no terminal, and copies of them; the core's listening socket; the
# orchestrator's descriptors 4, 6 and 7, the pipes to root's copies it is handed). Appends to SEEN the name of
# every program it saw run as the user. (The user's descriptors the job in take-descriptors.py takes are its own.)
# Usage: audit-descriptors.py UID LAUNCHER FOUND SEEN
import os, signal, stat, sys, time
uid, launcher, found_path, seen_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
running = True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
found, seen = {}, set()
# A zombie holds nothing and stays one until it is gone (its pid is not given again before): its
# status is read once.
zombies = set()
def owner(pid):
    try:
        ids = set()
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("State:") and line.split()[1] == "Z":
                zombies.add(pid)
            elif line.startswith("Uid:"):
                ids = {int(field) for field in line.split()[1:]}
                break
        return ids
    except OSError:
        return set()
def descriptors(pid):
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return
    for name in names:
        try:
            yield int(name), os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass
def flags(pid, descriptor):
    try:
        for line in open(f"/proc/{pid}/fdinfo/{descriptor}"):
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    except OSError:
        pass
    return None
def writable(pid, descriptor):
    held = flags(pid, descriptor)
    return held is not None and held & os.O_ACCMODE != os.O_RDONLY
# A shell that redirects a standard stream for one command (`command >/dev/null 2>&1`) keeps the
# stream it was given at descriptor 10 or above, close-on-exec, until the command is done: then
# none of its standard streams may be what it was given. A descriptor inherited through an exec
# (a leak) is never close-on-exec there.
SHELLS = {"sh", "dash", "bash"}
def saved_by_shell(program, pid, descriptor):
    held = flags(pid, descriptor) if os.path.basename(program) in SHELLS and descriptor >= 10 else None
    return held is not None and held & os.O_CLOEXEC != 0
# The pipes root hands its orchestrator (scripts/lib/orchestrator.bash): the word it may say, and
# the copies that mark the service's and the core's lines.
ORCHESTRATOR_HANDED = (4, 6, 7)
# How long after it was first seen a pipe of root's in a process of the user is looked at again.
confirm_seconds = 0.1
def still_held(program, pid, descriptor, target):
    try:
        if os.readlink(f"/proc/{pid}/fd/{descriptor}") != target:
            return False
        if not open(f"/proc/{pid}/cmdline", "rb").read():
            return False
    except OSError:
        return False
    return not saved_by_shell(program, pid, descriptor)
def pipes_of_root(table):
    return {held for other, ids in table if 0 in ids for _, held in descriptors(other) if held.startswith("pipe:")}
while running:
    listed = [pid for pid in os.listdir("/proc") if pid.isdigit()]
    zombies &= set(listed)
    table = [(int(pid), owner(pid)) for pid in listed if pid not in zombies]
    # A pipe whose two ends the user's processes hold is theirs alone; the others, held from
    # descriptor 3 on, are looked for among root's processes once.
    pipes, leads = {}, []
    for pid, ids in table:
        if ids != {uid}:
            continue
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == os.path.basename(launcher):
                continue
            command = open(f"/proc/{pid}/cmdline", "rb").read()
        except OSError:
            continue
        # No command line: the process has let its memory go, so it is exiting (a subshell of the
        # orchestrator among them, which holds the orchestrator's descriptors until its last moment).
        if not command:
            continue
        # The job that takes every descriptor of the user's processes holds each for a moment.
        if b"taken-descriptor" in command:
            continue
        program = command.split(b"\0")[0].decode(errors="replace")
        seen.add(os.path.basename(program))
        held = dict(descriptors(pid))
        # A shell keeps a copy of a standard stream while it redirects one: given all the same.
        given = {held.get(stream) for stream in range(3)}
        given |= {target for descriptor, target in held.items() if saved_by_shell(program, pid, descriptor)}
        if b"/orchestrator.bash\0" in command:
            given |= {held.get(descriptor) for descriptor in ORCHESTRATOR_HANDED}
        for descriptor, target in held.items():
            what = None
            if target.startswith(("/dev/pts/", "/dev/tty", "/dev/console")):
                what = "a terminal"
            elif target.startswith("pipe:"):
                pipes[target] = pipes.get(target, 0) + 1
                if descriptor >= 3 and target not in given:
                    leads.append((program, pid, descriptor, target, command))
                continue
            elif descriptor < 3 or target in given:
                continue
            elif target.startswith("/"):
                try:
                    status = os.stat(f"/proc/{pid}/fd/{descriptor}")
                except OSError:
                    continue
                if stat.S_ISREG(status.st_mode) and status.st_uid == 0 and writable(pid, descriptor):
                    what = "a file of root's, open for writing"
            if what:
                found.setdefault(f"{program} (pid {pid}) descriptor {descriptor}: {what} ({target})", None)
    leads = [lead for lead in leads if pipes[lead[3]] < 2]
    roots = pipes_of_root(table) if leads else set()
    leads = [lead for lead in leads if lead[3] in roots]
    if leads:
        # A shell's saved copy of a stream is made, then marked close-on-exec, a moment apart: a
        # lead counts once it is still there, unmarked, a moment later. A descriptor inherited
        # through an exec stays as long as the program runs.
        time.sleep(confirm_seconds)
    for program, pid, descriptor, target, command in leads:
        if still_held(program, pid, descriptor, target):
            arguments = " ".join(argument.decode(errors="replace") for argument in command.split(b"\0")[1:])[:200]
            found.setdefault(f"{program} (pid {pid}) descriptor {descriptor}: a pipe a process of root's holds ({target});"
                             f" its arguments: {arguments!r}", None)
    time.sleep(0.2)
with open(found_path, "a") as file:
    file.writelines(line + "\n" for line in found)
with open(seen_path, "a") as file:
    file.writelines(name + "\n" for name in sorted(seen))
