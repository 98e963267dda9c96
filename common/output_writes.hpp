#pragma once

#include <string_view>

namespace corvane {

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. False when
// the descriptor failed, a closed pipe included (EPIPE: SIGPIPE is ignored by every program), so
// the caller can stop rather than go on with a reader that is gone.
bool writeFully(int fd, std::string_view bytes);

}  // namespace corvane
