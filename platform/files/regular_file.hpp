#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace corvane::files {

// Every reader of a file of ours that another process of the user could replace (a record, a
// custody item, the marker, the configuration), and every program the service runs
// (process::openExecutable), opens it through here: a named pipe, a socket or a device put in its
// place is refused at once and never opened (an open of a pipe for reading waits for a writer for
// good; a device's open runs its driver, whatever the driver then does, and its bytes are no file
// of ours). What is at the name is only named (O_PATH) and examined until it is known to be a
// regular file, which is then opened through that descriptor.

// Whether a symbolic link as the name's last component is opened through (a path the caller was
// given) or refused (a file of ours in a directory of ours).
enum class FinalLink { followed, refused };

// An open descriptor of a regular file (close-on-exec, blocking reads), with what fstat gave for it.
struct OpenedRegularFile {
    UniqueFd fd;
    struct stat status {};
};

// Why a file was not opened: the system's error, or, when what is there is no regular file, none
// and its file type.
struct FileNotOpened {
    int error = 0;
    mode_t type = 0;  // the S_IFMT bits of what is in the file's place; 0 with an error
    bool notRegular() const { return error == 0; }
    // One word for a line of the log: "fifo", "socket", "character_device", "block_device",
    // "directory", "symbolic_link" or "other" for what is in the place of a file, else the
    // system's name of the error ("ENOENT").
    std::string_view word() const;
};

// Opens `name` in the directory open at `directory` (AT_FDCWD for a path) for reading. None when
// it cannot be opened or is no regular file; `why` then says which.
std::optional<OpenedRegularFile> openRegularFile(int directory, const std::string& name, FinalLink finalLink,
                                                 FileNotOpened* why = nullptr);

// Opens the regular file at `path` to append to it, refusing what openRegularFile refuses; the
// final link is never followed. None when it cannot, errno then set (EINVAL for a file that is no
// regular file).
std::optional<OpenedRegularFile> openRegularFileForAppending(const std::string& path);

// Opens the regular file at `path` to read it, append to it and empty it (a record its process
// keeps across its own runs), refusing what openRegularFile refuses; the final link is never
// followed. None when it cannot, errno then set (EINVAL for a file that is no regular file).
std::optional<OpenedRegularFile> openRegularFileForUpdating(const std::string& path);

}  // namespace corvane::files
