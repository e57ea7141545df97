// Files of the security gateway, written so that readers never see half a write: whole
// replacement through a private temporary file renamed into place, and appends of whole
// lines under one process-wide lock with rotation past a size bound. Plain C++; errors
// come back as errno values for the caller to raise.
#pragma once
#include <cstdint>
#include <string>

namespace cim::gateway {

struct FileError {
    int err = 0;           // errno; 0 when the call succeeded
    std::string filename;  // the file the error concerns
};

// Replaces `path` with `content`, mode 0600, through a temporary file in the same folder.
FileError replace_file(const std::string &path, const std::string &content);

// Appends `line` whole; first moves the file to `path` + ".1" (replacing it) when it holds
// more than `rotate_above` bytes. Serialised across the process.
FileError append_line(const std::string &path, const std::string &line, std::uint64_t rotate_above);

}  // namespace cim::gateway
