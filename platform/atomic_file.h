// Whole-file replacement: the contents go to a temporary file in the target's
// directory, are synced, and the temporary file is renamed over the target, so
// readers see the old file or the new one, never a part.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// The new file gets exactly the permissions 0666 & ~mask, whatever the
// process's umask (set with fchmod on the open file, so no thread's umask is
// changed). On failure the target is untouched and reason says why.
bool replace_file_atomically(const std::string& path, std::string_view contents, mode_t mask,
                             std::string* reason = nullptr);

// Reads a whole file; false (reason set, out untouched) when it cannot be read.
bool read_whole_file(const std::string& path, std::string* out, std::string* reason = nullptr);

}  // namespace platform
