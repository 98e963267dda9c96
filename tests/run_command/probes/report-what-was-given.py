# A job's command: reports what the run gave the processes of its user, as a process of that user
# sees it. Its own session keyring, whether the key named by its first argument (put in root's
# session keyring by the check) is in its reach, how many keys of root's it can see; its umask and
# three of its limits (soft and hard); the actuator service's umask, ignored and blocked signals and
# limits, and the development core's; then whether it can take a descriptor (pidfd_getfd, which
# asks what ptrace's attach asks) of the core and of each agent's controller. Run as python3 -c
# with this text; Python ignores SIGPIPE itself, so its own signals are not told.
import ctypes, errno, os, platform, re, sys
libc = ctypes.CDLL(None, use_errno=True)
# The keyring calls by this machine's numbering; pidfd_getfd has one number everywhere.
numbers = {"x86_64": {"keyctl": 250}, "aarch64": {"keyctl": 219}}[platform.machine()]
PIDFD_GETFD = 438
KEYCTL_DESCRIBE, KEYCTL_SEARCH, SESSION_KEYRING = 6, 10, -3

def keyctl(*arguments):
    result = libc.syscall(numbers["keyctl"], *arguments)
    return result, ctypes.get_errno()

description = ctypes.create_string_buffer(256)
length, error = keyctl(KEYCTL_DESCRIBE, SESSION_KEYRING, description, 256)
print("session keyring: " + (description.value.decode() if length > 0 else "none (%s)" % errno.errorcode[error]))
found, error = keyctl(KEYCTL_SEARCH, SESSION_KEYRING, b"user", sys.argv[1].encode(), 0)
print("root's key %s: %s" % (sys.argv[1], "in reach" if found >= 0 else "out of reach"))
print("keys of root's seen: %d" % sum(1 for line in open("/proc/keys") if line.split()[5] == "0"))

def field(pid, name):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(name + ":"): return line.split()[1]

def limits(pid):
    wanted = {"Max core file size": "core", "Max open files": "files", "Max locked memory": "locked"}
    said = []
    for line in open("/proc/%d/limits" % pid):
        for prefix, name in wanted.items():
            if line.startswith(prefix + " "):
                said.append("%s %s %s" % ((name,) + tuple(line[len(prefix):].split()[:2])))
    return "; ".join(said)

me = os.getpid()
print("umask: %s" % field(me, "Umask"))
print("limits: %s" % limits(me))

def processes(pattern):
    for name in sorted(os.listdir("/proc"), key=lambda name: (len(name), name)):
        if not name.isdigit() or int(name) == me: continue
        try:
            if field(int(name), "Uid") != str(os.getuid()): continue
            command = open("/proc/%s/cmdline" % name, "rb").read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, AttributeError): continue
        if re.search(pattern, command): yield int(name)

def taken(pid, descriptor):
    try: handle = os.pidfd_open(pid)
    except OSError as failure: return "no pidfd (%s)" % errno.errorcode[failure.errno]
    copy = libc.syscall(PIDFD_GETFD, handle, descriptor, 0)
    error = ctypes.get_errno()
    os.close(handle)
    if copy >= 0:
        os.close(copy)
        return "taken"
    return "refused (%s)" % errno.errorcode[error]

for pid in processes(r"^\S*/corvane-requester-actuator( |$)"):
    print("service %d: umask %s; SigIgn %s; SigBlk %s; %s"
          % (pid, field(pid, "Umask"), field(pid, "SigIgn"), field(pid, "SigBlk"), limits(pid)))
for pid in processes(r"core\.mjs --state-dir "):
    print("core %d: SigIgn %s; SigBlk %s; %s; its listening socket: %s"
          % (pid, field(pid, "SigIgn"), field(pid, "SigBlk"), limits(pid), taken(pid, 3)))
for pid in processes(r"^\S*/corvane-requester-controller --requester-controller-stdio"):
    print("controller %d: its standard input: %s" % (pid, taken(pid, 0)))
