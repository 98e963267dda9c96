/*
 * Cleans up paths by text alone, asking the system for nothing but the current directory; the
 * parent and last-component functions work on the result of standardizedFilePath, so they can rely
 * on a leading slash and no trailing one.
 */
#include "actuator/runtime/standardized_path.hpp"

#include <unistd.h>

#include <vector>

namespace corvane {
namespace {

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // Every failure, not just a short buffer, leads to a retry with double the size; after 2
        // MiB fails too, the root stands in.
        if (buffer.size() > (1u << 20)) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

}  // namespace

std::string standardizedFilePath(const std::string& path) {
    std::string absolute = !path.empty() && path.front() == '/' ? path : currentDirectory() + "/" + path;
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) slash = absolute.size();
        std::string component = absolute.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // Drops the name before it as text: "/a/./b//../c" keeps a, drops b and gives "/a/c".
            // With nothing left to drop, the path stays at the root.
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(std::move(component));
    }
    if (components.empty()) return "/";
    std::string result;
    for (const std::string& component : components) result += "/" + component;
    return result;
}

std::string standardizedParentPath(const std::string& path) {
    std::string standard = standardizedFilePath(path);
    std::size_t slash = standard.find_last_of('/');
    return slash == 0 ? "/" : standard.substr(0, slash);
}

std::string lastPathComponent(const std::string& path) {
    std::string standard = standardizedFilePath(path);
    return standard.substr(standard.find_last_of('/') + 1);
}

}  // namespace corvane
