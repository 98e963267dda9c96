#pragma once

#include <string>

namespace corvane::log {

// Where journald takes native records. The journal library writes to this path and, when nothing
// is there, drops the record and still answers success: whether a journal listens is asked here.
inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// Whether a datagram socket listens at `path`: a connect to it succeeds. A missing path, a file of
// another kind or a socket left by a journal that ended all answer false.
bool journalListensAt(const std::string& path);

}  // namespace corvane::log
