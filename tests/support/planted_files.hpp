#pragma once

#include <string>
#include <string_view>

namespace corvane::testing {

// What a process of the user can put in the place of one of the service's own files instead of a
// file: a named pipe no writer ever opens, or the file of a bound Unix socket (a device needs
// root to make).
enum class NonFile { fifo, socket };

// The word the programs' lines give for it ("fifo", "socket").
std::string_view nonFileWord(NonFile kind);

// Makes one at `path`, whose directory exists and whose name is free. The socket is bound and
// closed again: only its file is left. Throws when it cannot.
void plantNonFile(NonFile kind, const std::string& path);

// The name of a keychain item's file in <application support>/Keychain: a digest of its address.
std::string keychainItemFileName(std::string_view service, std::string_view account);

}  // namespace corvane::testing
