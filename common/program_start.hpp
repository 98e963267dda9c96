#pragma once

namespace corvane {

// What every program does first: a closed pipe ends a write instead of the process (SIGPIPE
// ignored; writers see EPIPE).
void prepareProcessAtStart();

// What the actuator, which alone holds custody, does as well: no other process of the same user
// may attach to it and read custody from its memory (not dumpable). The controller and the browser
// worker stay dumpable, because that also closes their /proc entries to the actuator, which reads
// their executables to recognise them as peers.
void protectCustodyProcess();

}  // namespace corvane
