/*
 * Asks the kernel for a sealable memory file marked executable, asks again without that mark when
 * the flag is unknown, and throws whatever failure is left.
 */
#include "platform/executable_memory_file.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/corvane_error.hpp"

#ifndef MFD_EXEC
// Lets the code build against system headers that lack the flag.
#define MFD_EXEC 0x0010U
#endif

namespace corvane {

UniqueFd newExecutableMemoryFile(const char* name) {
    UniqueFd file(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    // Kernels before 6.3 know no MFD_EXEC: their memory files are all executable.
    if (!file.valid() && errno == EINVAL) file = UniqueFd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid() && errno == EACCES) throw CorvaneError("NSPOSIXErrorDomain", EACCES, kMemoryFilesNotExecutable);
    if (!file.valid()) throw CorvaneError("NSPOSIXErrorDomain", errno, std::strerror(errno));
    return file;
}

}  // namespace corvane
