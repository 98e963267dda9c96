#pragma once

// A cgroup v2 made by root for a test and handed to a user as a run command delegates one to the
// service: the directory and its cgroup.procs, cgroup.subtree_control and cgroup.threads owned by
// that user; not marked as given to a service unless markGiven is called. Removed with everything in it (and beneath it) when the object goes. Needs root.

#include <sys/types.h>

#include <string>

namespace corvane::testing {

class DelegatedCgroup {
public:
    // A new cgroup beneath the root of this machine's cgroup2 mount, delegated to uid:gid; throws
    // when the machine has none or it cannot be made.
    DelegatedCgroup(uid_t uid, gid_t gid);
    ~DelegatedCgroup();
    DelegatedCgroup(const DelegatedCgroup&) = delete;
    DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;

    const std::string& path() const { return path_; }
    // Moves the calling process into it (in a child before it drops to the user: async-signal-safe).
    bool enter() const;
    // Marks it as given to the service for itself, as systemd marks a cgroup it delegates and the
    // run command marks its own (user.delegate=1).
    void markGiven() const;

private:
    std::string mount_;
    std::string name_;
    std::string path_;
    std::string procs_;
};

// Where this machine mounts the root of its cgroup v2 hierarchy, or empty.
std::string cgroup2Mount();

// Marks the cgroup directory `path` as given to the service for itself (user.delegate=1); its owner
// may. Throws when it cannot.
void markCgroupGiven(const std::string& path);

}  // namespace corvane::testing
