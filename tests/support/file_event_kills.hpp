#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

// One change inotify reported in a watched directory: the directory's index in the watch, the
// entry's name (a temporary file's random part cut off, so that runs compare), and what happened
// (IN_CREATE, IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_DELETE, IN_ATTRIB). An event
// the same as the one before it counts once, as the kernel reports it when the watcher reads late.
struct FileEvent {
    std::size_t directory = 0;
    std::string name;
    std::uint32_t mask = 0;
    bool operator==(const FileEvent&) const = default;
};

// "<name> IN_MOVED_TO", the name as `labels` calls it when it names it.
std::string describe(const FileEvent& event, const std::map<std::string, std::string>& labels = {});

// The number of leading events two sequences share.
std::size_t sharedPrefix(const std::vector<FileEvent>& a, const std::vector<FileEvent>& b);

// Where a kill aimed after event `aim` of the whole run landed: after the last event the killed run
// made (`killed`, read after its death) in the whole run's order. The kernel closes a killed
// program's files as it dies, and a close that follows in the whole run (a lock let go) looks the
// same; a close changes nothing on disk, so closes past `aim` do not count.
std::size_t landing(const std::vector<FileEvent>& killed, const std::vector<FileEvent>& whole, std::size_t aim);

// An inotify watch on a few directories (each must exist), for the file events a step of a
// program makes in them, and a SIGKILL sent to that program right after the event of a chosen
// index. Events are queued by the kernel after the system call that made them returns, so the
// kill cannot stop the program at the event itself: it lands right after the watcher read it. A
// watcher on the same processor as the program (ProcessorShare) is woken ahead of it, so in most
// kills the program made no further event; after each kill the events the program still made
// before it died are read too (seen()), so the test knows where each kill really landed.
// Not thread-safe: one test thread drives it.
class FileEventWatch {
public:
    explicit FileEventWatch(const std::vector<std::string>& directories);
    ~FileEventWatch();
    FileEventWatch(const FileEventWatch&) = delete;
    FileEventWatch& operator=(const FileEventWatch&) = delete;

    // Drops whatever is queued: counting starts afresh.
    void restart();
    // Reads the events queued now (waiting `settle` for stragglers), adding them to seen().
    const std::vector<FileEvent>& drain(std::chrono::milliseconds settle = std::chrono::milliseconds(20));
    // Reads events as they come until `count` of them were seen since restart(), then sends
    // SIGKILL to `pid` at once. False (nothing killed) when `ended` says the step is over first, or
    // `limit` passes.
    bool killAfter(std::size_t count, pid_t pid, const std::function<bool()>& ended, std::chrono::milliseconds limit);
    const std::vector<FileEvent>& seen() const { return seen_; }

private:
    // Reads what is queued into seen_; waits up to `wait` for the first of it.
    void readQueued(std::chrono::milliseconds wait);

    int fd_ = -1;
    std::map<int, std::size_t> directories_;
    std::vector<FileEvent> seen_;
};

// For its life, the calling thread runs on one processor only, as does every process it starts
// meanwhile and every one it includes, and the thread asks the scheduler for its shortest slice: a
// watcher and the program it watches then share that processor, and the watcher, woken by an
// event, runs before the program goes on. The thread's own processors and slice come back at the
// end (an included process keeps the one processor). A process the thread starts meanwhile
// inherits the short slice too; the program watched is started before the share, or included.
class ProcessorShare {
public:
    ProcessorShare();
    // Every thread of the running process `pid` (and so every thread it starts from now on).
    void include(pid_t pid) const;
    ~ProcessorShare();
    ProcessorShare(const ProcessorShare&) = delete;
    ProcessorShare& operator=(const ProcessorShare&) = delete;

private:
    cpu_set_t previous_{};
    cpu_set_t one_{};
    bool pinned_ = false;
    bool shortSlice_ = false;
};

// The plain files directly in some directories, kept to be put back: what a sweep starts every
// run from. Put back, each directory holds exactly those files again, with their bytes and modes
// (files not kept are removed; subdirectories are left alone).
class DirectorySnapshot {
public:
    explicit DirectorySnapshot(const std::vector<std::string>& directories);
    void restore() const;

private:
    struct File {
        std::string bytes;
        mode_t mode = 0600;
    };
    std::map<std::string, std::map<std::string, File>> files_;
};

// Which indexes of a sweep over `events` events run: every `stride`-th from the first, and the
// last, all of them at stride 1.
std::vector<std::size_t> sweepIndexes(std::size_t events, std::size_t stride);

// The sweep's stride from the environment variable `variable` (a positive integer), else
// `fallback`.
std::size_t sweepStride(const char* variable, std::size_t fallback);

}  // namespace corvane::testing
