# The check's side of a job's keyring report: `add NAME VALUE` puts a user key in the session
# keyring of this process (the check's shell's, which the run command started from it shares) and
# prints that keyring's description; `remove NAME` takes it out again.
import ctypes, platform, sys
libc = ctypes.CDLL(None, use_errno=True)
numbers = {"x86_64": {"add_key": 248, "keyctl": 250}, "aarch64": {"add_key": 217, "keyctl": 219}}[platform.machine()]
KEYCTL_DESCRIBE, KEYCTL_UNLINK, KEYCTL_SEARCH, SESSION_KEYRING = 6, 9, 10, -3
if sys.argv[1] == "add":
    value = sys.argv[3].encode()
    if libc.syscall(numbers["add_key"], b"user", sys.argv[2].encode(), value, len(value), SESSION_KEYRING) < 0:
        sys.exit("add_key: errno %d" % ctypes.get_errno())
    description = ctypes.create_string_buffer(256)
    libc.syscall(numbers["keyctl"], KEYCTL_DESCRIBE, SESSION_KEYRING, description, 256)
    print(description.value.decode())
else:
    key = libc.syscall(numbers["keyctl"], KEYCTL_SEARCH, SESSION_KEYRING, b"user", sys.argv[2].encode(), 0)
    if key >= 0: libc.syscall(numbers["keyctl"], KEYCTL_UNLINK, key, SESSION_KEYRING)
