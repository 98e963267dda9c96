# As root (a stand-in for a process of the user where the program cannot be taken from by another
# process of its user): takes descriptor FD of process PID with pidfd_getfd and shuts that listening
# socket down for reading, which ends its listening while it keeps its port.
import ctypes, os, socket, sys

pid, descriptor = int(sys.argv[1]), int(sys.argv[2])
SYS_PIDFD_GETFD = 438
libc = ctypes.CDLL(None, use_errno=True)
handle = os.pidfd_open(pid)
taken = libc.syscall(SYS_PIDFD_GETFD, handle, descriptor, 0)
if taken < 0:
    sys.exit(f"pidfd_getfd {pid} {descriptor}: {os.strerror(ctypes.get_errno())}")
listener = socket.socket(fileno=taken)
listener.shutdown(socket.SHUT_RD)
print(f"shut down descriptor {descriptor} of pid {pid} ({listener.getsockname()})", flush=True)
