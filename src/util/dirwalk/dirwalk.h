// Listing one directory (no recursion) without an allocation per entry. On Linux the walk reads
// the kernel's directory records (getdents64) into one fixed buffer and hands each entry to the
// callback as a view into that buffer.
//
//   Error err = dirwalk::WalkShallow("/proc/self/fd", [&](std::string_view name,
//                                                         const dirwalk::DirEntry& de) -> Error {
//     if (de.IsDir()) dirs.push_back(de.Name());
//     return {};
//   });
//
// The name and the entry are valid only during the callback (both point into the walker's
// buffers); keep a copy (Name() returns one). A callback error stops the walk at once and is
// returned as it is. "." and ".." are never reported. Failures to open or read the directory are
// returned as the system error (Is(err, ErrnoErr(ENOENT))).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::dirwalk {

// File type and permission bits, with the type bits of the platform's file mode.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModePerm = 0777;

// The status of a path, not following a final symbolic link.
struct FileInfo {
  std::string name;
  int64_t size = 0;
  FileMode mode = 0;  // type bits and permission bits
  Time modTime;
  bool IsDir() const { return (mode & ModeDir) != 0; }
};

class DirEntry {
 public:
  virtual ~DirEntry() = default;
  // A copy of the entry's name.
  virtual std::string Name() const = 0;
  // Whether the entry is a directory; a symbolic link is not, whatever it points to.
  virtual bool IsDir() const = 0;
  // The type bits (ModeDir, ModeSymlink, ...; 0 for a regular file).
  virtual FileMode Type() const = 0;
  // The status of the directory path joined with the name (cleaned), not following a link.
  virtual Result<FileInfo> Info() const = 0;
};

using WalkFunc = std::function<Error(std::string_view name, const DirEntry& de)>;

// Calls fn for each entry of the directory dirName.
Error WalkShallow(std::string_view dirName, const WalkFunc& fn);

// Path joining as the entries' Info uses it: dir + "/" + name, cleaned lexically.
std::string JoinClean(std::string_view dir, std::string_view name);

}  // namespace hollin::dirwalk
