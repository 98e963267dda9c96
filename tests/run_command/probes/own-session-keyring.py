# Runs the program given in a new session keyring of its own, as a login shell (login, su -l,
# runuser -l) has one: a key the check puts in its session keyring is then root's alone, which is
# what a job of the user must not reach.
import ctypes, os, platform, sys
libc = ctypes.CDLL(None, use_errno=True)
keyctl = {"x86_64": 250, "aarch64": 219}[platform.machine()]
KEYCTL_JOIN_SESSION_KEYRING = 1
if libc.syscall(keyctl, KEYCTL_JOIN_SESSION_KEYRING, None) < 0:
    sys.exit("keyctl(JOIN_SESSION_KEYRING): errno %d" % ctypes.get_errno())
os.execvp(sys.argv[1], sys.argv[1:])
