// A stand-in build of the actuator for the custody marker's tests: "record" records the running
// build, "locked" prints whether custody is locked to a previous build, "locked-after TEXT..."
// writes each text over the marker in turn and prints the decision after each, all in one process;
// "in-one-request ARG..." does the same inside one request's custody verdict, "record" as an ARG
// recording the running build instead of writing a text.
// Each reads the process's own executable, as the actuator does.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "actuator/foundation/custody_marker.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "record") == 0) {
        corvane::recordRequesterCustodyMarker();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "locked") == 0) {
        std::puts(corvane::requesterCustodyLockedToPreviousBuild() ? "locked" : "not locked");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "locked-after") == 0) {
        for (int index = 2; index < argc; ++index) {
            std::ofstream(corvane::requesterCustodyMarkerURL(), std::ios::trunc) << argv[index];
            std::puts(corvane::requesterCustodyLockedToPreviousBuild() ? "locked" : "not locked");
        }
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "in-one-request") == 0) {
        const corvane::CustodyVerdictScope request;
        for (int index = 2; index < argc; ++index) {
            if (std::strcmp(argv[index], "record") == 0) {
                corvane::recordRequesterCustodyMarker();
            } else {
                std::ofstream(corvane::requesterCustodyMarkerURL(), std::ios::trunc) << argv[index];
            }
            std::puts(corvane::requesterCustodyLockedToPreviousBuild() ? "locked" : "not locked");
        }
        return 0;
    }
    return 2;
}
