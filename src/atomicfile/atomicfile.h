// Whole-file replacement that a crash cannot tear: WriteFile writes a temporary file in the same
// directory, sets its mode, flushes it to stable storage and renames it over the path, so a reader
// (or the node after a power loss) finds either the complete old content or the complete new one.
//
// The system calls, in order: stat(path); openat(dir/base.tmpNNN, O_RDWR|O_CREAT|O_EXCL, 0600);
// write...; fchmod(mode); fsync; close; rename(tmp, path). On a failure after the creation the
// temporary file is closed and removed and the destination is left as it was. The directory is
// not flushed after the rename.
//
// No locks: concurrent writers of one path each use their own temporary file and the last rename
// wins. Callers that need an order between writes serialise them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hollin::atomicfile {

// Replaces the content of path with data. mode holds the Unix permission bits to give the new
// file (with the set-user-id, set-group-id and sticky bits where given), applied exactly, without
// the umask; the new file does not inherit the mode or owner of the file it replaces. A path that
// exists and is not a regular file (after following links) is refused with
// "<path> already exists and is not a regular file". Other errors are the failed operation's
// system error ("open <tmp>: ...", "write <tmp>: ...", "rename <tmp> <path>: ...").
Error WriteFile(const std::string& path, std::span<const uint8_t> data, uint32_t mode);
inline Error WriteFile(const std::string& path, std::string_view data, uint32_t mode) {
  return WriteFile(path,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                   mode);
}

// Renames oldPath onto newPath, replacing newPath if it exists.
Error Rename(const std::string& oldPath, const std::string& newPath);

}  // namespace hollin::atomicfile
