# As another account: listens on 127.0.0.1:PORT with SO_REUSEADDR (which a socket that keeps the port
# without listening does not keep out) until SIGTERM, and writes to standard output every connection
# and every byte it receives (once it listens, "listening" to standard error).
import os, select, signal, socket, sys

port = int(sys.argv[1])
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
print("listening", file=sys.stderr, flush=True)
connections = []
with os.fdopen(sys.stdout.fileno(), "wb", buffering=0) as log:
    while running:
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
