#pragma once

#include <string>

namespace corvane::testing {

// Whether a Unix socket at `socketPath` listens: a listening socket shows in /proc/net/unix with
// the accepting flag (__SO_ACCEPTCON) set, while a socket file alone may still be between its bind
// and its listen.
bool unixSocketListensAt(const std::string& socketPath);

}  // namespace corvane::testing
