#include <string_view>

#include "browser_worker/browser_worker_loop.hpp"
#include "common/program_start.hpp"

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    // Exactly one argument, the extension origin the browser starts its native host with.
    if (argc != 2 || !std::string_view(argv[1]).starts_with("chrome-extension://")) return 2;
    return corvane::browser_worker::runBrowserWorker(argv[1]);
}
