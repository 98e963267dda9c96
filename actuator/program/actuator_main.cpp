/*
 * Prepares and protects the process before the arguments are read, then returns the actuator
 * entry's status as its own.
 */
#include <string>
#include <vector>

#include "actuator/program/actuator_entry.hpp"
#include "common/program_start.hpp"

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    corvane::protectCustodyProcess();
    // With argc 0 the range stays empty instead of starting past its end.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return corvane::requesterActuatorMain(arguments);
}
