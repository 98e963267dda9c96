#pragma once

#include <string>

namespace corvane::xpc {

// The directory that holds the service sockets: $XDG_RUNTIME_DIR/corvane when XDG_RUNTIME_DIR is
// absolute, else <application support>/run.
std::string serviceSocketDirectory();

// The socket of one service: the directory above and the service name.
std::string serviceSocketPath(const std::string& serviceName);

// Creates the socket directory when missing (0700) and checks it: a real directory (not a link),
// owned by the effective user, with no access for group or others. Throws "CorvaneXPC" code 1
// otherwise, since another user able to reach it could stand in for the service.
void prepareServiceSocketDirectory(const std::string& directory);

}  // namespace corvane::xpc
