// A process that never stays: it forks, its fork starts a session of its own and goes on, and the
// parent exits, over and over, so no one process of it lives more than a few microseconds and each
// is in no group or session of the one before. Every generation holds a shared lock on the file
// named (the descriptor goes down the forks): a test sees it alive while that lock is held, without
// having to catch a process of it in a listing. The first process exits at once, as a command that
// left it behind would. Built without sanitizers, so that a generation lives as briefly as a plain
// program's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const int lock = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_SH) != 0) return 65;
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(nothing, fd);
    for (;;) {
        const pid_t child = ::fork();
        if (child > 0) ::_exit(0);
        if (child == 0) ::setsid();
    }
}
