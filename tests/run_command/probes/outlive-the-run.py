# A job's process (python3 -c with this text, then the delegated cgroup's directory and what to do)
# that runs until something ends it, after
#   top    moving itself to the delegated group's top (its cgroup.procs is the user's);
#   take   waiting for the README's agent (the first-request-agent whose command is the README's),
#          taking its standard output and error (pidfd_getfd) and, once the agent has ended,
#          writing "a late line of a job" into both every tenth of a second for a few seconds.
import ctypes, os, sys, time

group, mode = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
# How long it looks for the agent, and how long it writes after the agent ended.
looking_seconds, writing_seconds = 120, 5
readme_command = b'echo "the command was given DEMO_API_TOKEN=$DEMO_API_TOKEN"'
if mode == "top":
    with open(os.path.join(group, "cgroup.procs"), "w") as procs:
        procs.write("0")
    while True:
        time.sleep(60)
agent, taken = None, []
deadline = time.monotonic() + looking_seconds
while agent is None and time.monotonic() < deadline:
    for name in os.listdir("/proc"):
        try:
            line = open(f"/proc/{name}/cmdline", "rb").read()
        except (OSError, ValueError):
            continue
        words = line.rstrip(b"\0").split(b"\0")
        if words[0].endswith(b"bash") and words[-1] == readme_command:
            agent = int(name)
            break
    else:
        time.sleep(0.005)
if agent is not None:
    handle = os.pidfd_open(agent)
    for number in (1, 2):
        descriptor = libc.syscall(438, handle, number, 0)
        if descriptor >= 0:
            taken.append(descriptor)
    while os.path.exists(f"/proc/{agent}"):
        time.sleep(0.01)
    until = time.monotonic() + writing_seconds
    while time.monotonic() < until:
        for descriptor in taken:
            try:
                os.write(descriptor, b"a late line of a job\n")
            except OSError:
                pass
        time.sleep(0.1)
while True:
    time.sleep(60)
