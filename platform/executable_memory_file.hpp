#pragma once

#include "platform/unique_fd.hpp"

namespace corvane {

// The description of the error thrown where this host forbids executing memory files
// (vm.memfd_noexec 2): the child keeper and the executor's runtime both run from one.
inline constexpr const char* kMemoryFilesNotExecutable =
    "memory files may not be executed on this host (vm.memfd_noexec is 2), and every child starts from one";

// A new sealable memory file that may be executed once sealed, closed on exec. A kernel without
// MFD_EXEC makes every memory file executable; a host that forbids executing them refuses with
// EACCES and kMemoryFilesNotExecutable. Other failures throw the operating system's error.
UniqueFd newExecutableMemoryFile(const char* name);

}  // namespace corvane
