# As another account: once something listens on PORT (argument 1), tries to bind 127.0.0.1:PORT
# with SO_REUSEADDR every millisecond while the run command (pid, argument 2) lives. A bind that succeeds while it lives
# listens and writes to standard output what it received within a few seconds; once the run has
# ended, it stops (the port is then free, and nothing of the run's is sent there).
import os, select, socket, sys, time

port, run = int(sys.argv[1]), int(sys.argv[2])
run_end = os.pidfd_open(run)
# How long a listener that bound keeps receiving: the run sends within a second or two.
receiving_seconds = 5


def run_ended():
    return bool(select.select([run_end], [], [], 0)[0])


def port_listens():
    wanted = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as file:
            for line in file.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(wanted) and fields[3] == "0A":
                    return True
    return False


while not run_ended() and not port_listens():
    time.sleep(0.005)
while not run_ended():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
    except OSError:
        listener.close()
        time.sleep(0.001)
        continue
    # Bound: whether the run still lived at that instant (its end is known before its port is free).
    if run_ended():
        break
    print("bound port %d while the run command lived" % port, flush=True)
    connections = []
    until = time.monotonic() + receiving_seconds
    with os.fdopen(os.dup(sys.stdout.fileno()), "wb", buffering=0) as log:
        while time.monotonic() < until:
            ready, _, _ = select.select([listener, *connections], [], [], 0.1)
            for source in ready:
                if source is listener:
                    connection, peer = listener.accept()
                    connections.append(connection)
                    log.write(f"connection from {peer}\n".encode())
                    continue
                data = source.recv(65536)
                if not data:
                    connections.remove(source)
                    source.close()
                log.write(data)
    break
