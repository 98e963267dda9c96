// A process that never stays: it forks, its fork starts a session of its own and goes on, and the
// parent exits, over and over, so no one process of it lives more than a few microseconds and each
// is in no group or session of the one before. Every generation holds a shared lock on the file
// named (the descriptor goes down the forks): a test sees it alive while that lock is held, without
// having to catch a process of it in a listing. The first process exits at once, as a command that
// left it behind would. Built without sanitizers, so that a generation lives as briefly as a plain
// program's.
//
// usage: reforking LOCK_FILE SECONDS
// After SECONDS the last generation exits by itself: a loop no sweep caught must not run on for
// ever, using up the machine's pids faster than its init reaps them.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const int lock = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_SH) != 0) return 65;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const time_t end = now.tv_sec + std::atol(argv[2]);
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(nothing, fd);
    for (;;) {
        const pid_t child = ::fork();
        if (child > 0) ::_exit(0);
        if (child == 0) {
            ::setsid();
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec >= end) ::_exit(0);
        }
    }
}
