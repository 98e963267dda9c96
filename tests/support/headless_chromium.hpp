#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/devtools_client.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// Debian's chromium as a test runs it: headless, one unpacked extension, DevTools on loopback.
//
// What the actuator's admission of the browser worker asks of a browser and its extension, and so
// what these helpers lay out:
// - The extension is the distribution's extension tree, staged at <application support>/Chrome
//   Extension/chrome-mv3 with the build's signed manifest of it, before the browser starts: nothing
//   in the tree, nor in the directories from the application-support directory down to it, may be
//   newer than the browser's start.
// - Its id is the one Chromium gives an unpacked extension: the first 32 hex digits of SHA-256 over
//   the staged root's canonical path, 0-f written a-p. Chromium starts the native-messaging host
//   with "chrome-extension://<id>/" as its one argument; the host manifest, in <user data
//   dir>/NativeMessagingHosts (where Chromium looks under a custom user data directory), allows
//   that origin only and names the distribution's worker.
// - The browser is the worker's parent, executable /usr/lib/chromium/chromium ("chromium"), with
//   controller evidence: --remote-debugging-port=0 opens DevTools (and has Chromium write
//   DevToolsActivePort, which the test reads). A controller browser must be pinned: exactly one
//   --load-extension and one --disable-extensions-except, both naming the staged root, and a
//   --user-data-dir; no --extension-id. The executable is started itself: the /usr/bin/chromium
//   wrapper adds a --load-extension of its own (for /usr/share/chromium/extensions, empty when
//   there are none), which the admission refuses as a repeated switch.
// - Everything runs as one unprivileged user: the owned-chain checks refuse root, and Chromium
//   would need --no-sandbox as root.

// The browser the distribution supports on Debian, as the package installs it.
inline constexpr const char* kChromiumExecutable = "/usr/lib/chromium/chromium";
// A headless Chromium writes DevToolsActivePort within a second or two; a loaded CI machine
// running the suite in parallel may take many times that.
inline constexpr std::chrono::milliseconds kChromiumStartLimit{60'000};
// A browser asked to end closes its windows and helpers; it is killed when it takes longer.
inline constexpr std::chrono::milliseconds kChromiumExitLimit{20'000};

// The test extension (tests/chromium/extension): its service worker speaks the browser worker's
// native-messaging messages and keeps what happened in globalThis.corvaneTestState.
std::vector<ExtensionFile> chromiumTestExtensionFiles();
// The login page the tests serve on loopback.
std::string chromiumTestLoginPage();

// Stages the extension tree of the build at `buildDirectory` (its files `files`, its signed
// manifest the build's own) where the worker admission expects it; gives the staged root.
std::string stageBuildExtension(const std::string& buildDirectory, const std::vector<ExtensionFile>& files);

// Writes the native-messaging host manifest for `worker` and the extension at `extensionRoot` into
// the profile's NativeMessagingHosts with the run command's own writer `script`; its error output
// when it failed, else empty.
std::string installNativeMessagingHost(const std::string& script, const std::string& worker,
                                       const std::string& extensionRoot, const std::string& userDataDirectory);

// One headless chromium, ended (SIGTERM, then SIGKILL after kChromiumExitLimit) and reaped when the
// object goes. Not thread-safe: one test thread drives it.
class HeadlessChromium {
public:
    // Starts the browser on `url` with the profile at `userDataDirectory` and the unpacked
    // extension at `extensionRoot` alone, its outputs (and so those of the native-messaging hosts
    // it starts) appended to `log`, `environment` laid over the test's own.
    HeadlessChromium(const std::string& userDataDirectory, const std::string& extensionRoot, const std::string& url,
                     const std::string& log, const std::map<std::string, std::string>& environment = {});
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    // Waits until DevTools listens; empty when it does, else why not (with the browser's last
    // lines).
    std::string awaitDevTools();
    // The DevTools target of this type whose address begins with `prefix`.
    std::optional<DevToolsTarget> target(const std::string& type, const std::string& prefix) const;
    // The extension's record of its channel, read in its service worker; none (with `failure`
    // saying why) when it cannot be read.
    std::optional<Json> extensionState(const std::string& extensionOrigin, std::string* failure = nullptr) const;
    // The browser's last output lines.
    std::string lastOutput() const;
    // Ends the browser now (see the destructor).
    void stop();

private:
    bool ended() const;

    std::string userDataDirectory_;
    std::string log_;
    // Chromium's TMPDIR, directly below /tmp: its singleton socket lies two levels below TMPDIR,
    // and a socket's path holds at most 107 bytes, which a test's own temporary directory deep in
    // a build tree can leave too few of.
    TemporaryDirectory temporary_{"/tmp"};
    pid_t pid_ = -1;
    bool reaped_ = false;
    int devToolsPort_ = 0;
};

// The last `count` lines of a text.
std::string lastLines(const std::string& text, std::size_t count);

}  // namespace corvane::testing
