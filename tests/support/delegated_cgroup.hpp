#pragma once

// A cgroup v2 made by root for a test and handed to a user as a run command delegates one to the
// service: the directory and its cgroup.procs, cgroup.subtree_control and cgroup.threads owned by
// that user. Removed with everything in it (and beneath it) when the object goes. Needs root.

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

private:
    std::string mount_;
    std::string name_;
    std::string path_;
    std::string procs_;
};

// Where this machine mounts the root of its cgroup v2 hierarchy, or empty.
std::string cgroup2Mount();

}  // namespace corvane::testing
