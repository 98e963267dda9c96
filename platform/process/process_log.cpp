#include "platform/process/process_log.hpp"

#include "platform/log/system_log.hpp"

namespace corvane::process {

void sayProcessLine(const char* category, const std::string& line) {
    try {
        log::writeErrorRecord({kProcessLogSubsystem, category, line});
    } catch (...) {
        // Dropped: the sweep or clearance it would tell of goes on.
    }
}

}  // namespace corvane::process
