# Holds COUNT idle TCP sockets on loopback (COUNT / 2 connected pairs, as a busy machine's programs
# hold them) until its standard input closes; prints "ready" once they are open.
#   python3 bench/idle-sockets.py COUNT
import resource, socket, sys

count = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(count)
held = [listener]
for _ in range(count // 2):
    client = socket.create_connection(listener.getsockname())
    server, _ = listener.accept()
    held += [client, server]
print("ready", flush=True)
sys.stdin.read()
