#include "common/program_start.hpp"

int main(int, char**) {
    corvane::prepareProcessAtStart();
    // Neither the stdio bridge nor the lifecycle client is served yet: exit 2, writing nothing.
    return 2;
}
