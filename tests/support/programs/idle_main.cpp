// A process for tests to look at: it starts with whatever argument vector the test gives it and
// waits until its standard input closes.
#include <unistd.h>

int main() {
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
