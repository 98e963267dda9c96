/*
 * Sets two process-wide attributes, the SIGPIPE disposition and the dumpable flag.
 */
#include "common/program_start.hpp"

#include <csignal>
#include <sys/prctl.h>

namespace corvane {

void prepareProcessAtStart() { std::signal(SIGPIPE, SIG_IGN); }

void protectCustodyProcess() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace corvane
