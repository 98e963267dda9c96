#include <string_view>

#include "common/program_start.hpp"

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    // The only accepted argument vector is one extension origin; the native-messaging host itself
    // is not served yet, so every start ends with status 2.
    bool originArgument = argc == 2 && std::string_view(argv[1]).starts_with("chrome-extension://");
    (void)originArgument;
    return 2;
}
