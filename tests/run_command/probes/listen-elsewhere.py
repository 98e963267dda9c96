# As another account: listens on 127.0.0.2:PORT and on the IPv6-only [::]:PORT (argument 1) until
# SIGTERM, which keep nobody from 127.0.0.1:PORT; "listening" on standard error once both listen.
import signal, socket, sys

port = int(sys.argv[1])
second = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
second.bind(("127.0.0.2", port))
second.listen(16)
v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
v6.bind(("::", port))
v6.listen(16)
print("listening", file=sys.stderr, flush=True)
signal.sigwait([signal.SIGTERM])
