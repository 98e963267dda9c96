#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/bytes.hpp"

namespace corvane::testing {

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh 0700 directory under the test temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    // Below `base` instead of the test temporary directory.
    explicit TemporaryDirectory(const std::string& base);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A private home for one test: HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and TMPDIR all point inside a
// fresh directory, so the application-support directory and the keychain are the test's own.
class TemporaryHome {
public:
    TemporaryHome();
    const std::string& path() const { return root_.path(); }
    std::string applicationSupport() const;

private:
    TemporaryDirectory root_;
    ScopedEnvironment home_;
    ScopedEnvironment data_;
    ScopedEnvironment runtime_;
    ScopedEnvironment tmp_;
};

void writeTextFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string readTextFile(const std::string& path);
// The same, as bytes.
Bytes readFileBytes(const std::string& path);

}  // namespace corvane::testing
