#include "tests/support/temp_home.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

std::string baseTemporaryDirectory() {
    const char* tmp = std::getenv("CORVANE_TEST_TMPDIR");
    if (tmp == nullptr || tmp[0] != '/') tmp = std::getenv("TMPDIR");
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

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = baseTemporaryDirectory() + "/corvane-test-XXXXXX";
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
