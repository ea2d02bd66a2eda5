// A read-only file tree: what the web interface serves its bundle from. Built-in trees are maps
// of names to bytes; wrappers (the build-time stamp) present another tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/content.h"
#include "base/result.h"
#include "base/time.h"

namespace hollin::fstree {

// "file does not exist"; a PathError around it matches it with Is.
const Error& ErrNotExist();
// "invalid argument".
const Error& ErrInvalid();
// "file already closed".
const Error& ErrClosed();

// "<op> <path>: <err>".
Error PathError(std::string_view op, std::string_view path, Error err);

// Slash-separated, no empty, "." or ".." element, no leading or trailing slash; "." alone.
bool ValidPath(std::string_view name);

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  Time ModTime;
  bool IsDir = false;
};

class File : public http::ReadSeeker {
 public:
  virtual Result<FileInfo> Stat() = 0;
  // Whether Seek works; a file that cannot seek fails every Seek with ErrInvalid.
  virtual bool CanSeek() const { return true; }
  Result<int64_t> Seek(int64_t, int) override { return ErrInvalid(); }
  virtual Error Close() = 0;
};
using FilePtr = std::unique_ptr<File>;

class FS {
 public:
  virtual ~FS() = default;
  virtual Result<FilePtr> Open(std::string_view name) const = 0;
};
using FSPtr = std::shared_ptr<const FS>;

// A tree of files held in memory (the bytes stay where they are: built-in data or the map's own
// strings). Directories are implied by the names.
class MemFS final : public FS {
 public:
  struct Entry {
    std::string_view Data;
    Time ModTime;
  };
  // Adds a file that borrows data (static storage).
  void AddStatic(std::string name, std::string_view data, Time mod = {});
  // Adds a file whose bytes the tree keeps.
  void Add(std::string name, std::string data, Time mod = {});
  Result<FilePtr> Open(std::string_view name) const override;

 private:
  std::map<std::string, Entry, std::less<>> files_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> owned_;
};

// The subtree below dir.
FSPtr Sub(FSPtr fs, std::string dir);

}  // namespace hollin::fstree
