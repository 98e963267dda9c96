#pragma once

#include <string>

namespace corvane::testing {

// Whether a Unix socket listens at `socketPath`: /proc/net/unix shows it with the accepting flag
// (__SO_ACCEPTCON) set; a socket file alone may still be between its bind and its listen.
bool unixSocketListens(const std::string& socketPath);

}  // namespace corvane::testing
