#pragma once

namespace corvane {

// What every program does first: a closed pipe ends a write instead of the process (SIGPIPE
// ignored; writers see EPIPE), and no other process of the same user may attach to this one and
// read custody from its memory (not dumpable).
void prepareProcessAtStart();

}  // namespace corvane
