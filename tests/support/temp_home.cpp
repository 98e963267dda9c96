#include "tests/support/temp_home.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace corvane::testing {

ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) previous_ = old;
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
    else unsetenv(name_.c_str());
}

namespace {

// scripts/test makes a pool of private directories before the suite starts: slot-1 … slot-N below
// CORVANE_TEST_TMPDIR, each holding a .claim file. A test process claims one for its lifetime with
// an exclusive lock on that file (released when the process ends, however it ends) and makes its
// temporary directories there. Nothing is then added to the directory above the pool while the
// suite runs, so the runtime checks, which re-examine every directory above a build, never see a
// change made there by a test running beside them.
std::optional<std::string> claimedPoolSlot(const std::string& pool) {
    static std::mutex mutex;
    static std::map<std::string, std::string> claimed;
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto found = claimed.find(pool); found != claimed.end()) return found->second;
    for (int slot = 1;; ++slot) {
        const std::string directory = pool + "/slot-" + std::to_string(slot);
        // The descriptor stays open, and so the lock held, until the process ends.
        const int fd = open((directory + "/.claim").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (slot == 1) return std::nullopt;  // no pool: the directory itself is the base
            throw std::runtime_error("every temporary directory of the pool in " + pool + " is taken");
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            claimed.emplace(pool, directory);
            return directory;
        }
        close(fd);
    }
}

// In a pool, the process's TMPDIR becomes a directory of its claimed slot before main runs, while
// the process has one thread and nothing has read it yet: what the code under test makes in TMPDIR
// (the carrier check's private copy, for one) then never changes a directory that a test running
// beside it is measuring.
[[maybe_unused]] const bool kPrivateTemporaryDirectory = [] {
    const char* pool = std::getenv("CORVANE_TEST_TMPDIR");
    if (pool == nullptr || pool[0] != '/') return false;
    const std::optional<std::string> slot = claimedPoolSlot(pool);
    if (!slot) return false;
    const std::string tmp = *slot + "/tmp";
    mkdir(tmp.c_str(), 0700);
    setenv("TMPDIR", tmp.c_str(), 1);
    return true;
}();

std::string baseTemporaryDirectory() {
    if (const char* pool = std::getenv("CORVANE_TEST_TMPDIR"); pool != nullptr && pool[0] == '/') {
        return claimedPoolSlot(pool).value_or(pool);
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    // A test may have taken write permission away; give it back so the tree can go.
    struct stat status {};
    if (lstat(path, &status) == 0 && S_ISDIR(status.st_mode)) chmod(path, 0700);
    return remove(path) == 0 ? 0 : 0;
}

int makeWritable(const char* path, const struct stat* status, int, struct FTW*) {
    if (S_ISDIR(status->st_mode)) chmod(path, 0700);
    return 0;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() : TemporaryDirectory(baseTemporaryDirectory()) {}

TemporaryDirectory::TemporaryDirectory(const std::string& base) {
    std::string pattern = base + "/corvane-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    char* real = realpath(buffer.data(), nullptr);
    path_ = real != nullptr ? real : buffer.data();
    free(real);
}

TemporaryDirectory::~TemporaryDirectory() {
    nftw(path_.c_str(), makeWritable, 16, FTW_PHYS);
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The base TMPDIR is captured before the home's own TMPDIR replaces it.
TemporaryHome::TemporaryHome()
    : root_(),
      home_("HOME", root_.path()),
      data_("XDG_DATA_HOME", root_.path() + "/.local/share"),
      runtime_("XDG_RUNTIME_DIR", root_.path() + "/run"),
      tmp_("TMPDIR", root_.path() + "/tmp") {
    mkdir((root_.path() + "/.local").c_str(), 0700);
    mkdir((root_.path() + "/.local/share").c_str(), 0700);
    mkdir((root_.path() + "/run").c_str(), 0700);
    mkdir((root_.path() + "/tmp").c_str(), 0700);
}

std::string TemporaryHome::applicationSupport() const { return root_.path() + "/.local/share/Corvane"; }

void writeTextFile(const std::string& path, const std::string& content, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    std::size_t offset = 0;
    while (offset < content.size()) {
        ssize_t written = write(fd, content.data() + offset, content.size() - offset);
        if (written <= 0) break;
        offset += static_cast<std::size_t>(written);
    }
    fchmod(fd, mode);
    close(fd);
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

Bytes readFileBytes(const std::string& path) { return bytesOf(readTextFile(path)); }

}  // namespace corvane::testing
