/*
 * Serves files from memory by slash-separated name. MemFS keeps the names in a sorted map and Open
 * makes a new MemFile with its own read position, so several readers of one name do not disturb
 * each other; Sub puts a directory in front of the names and passes them on. No lock guards the
 * maps, so a tree has to be filled before threads share it.
 */
#include "cvweb/fstree/fstree.h"

#include <algorithm>
#include <cstring>

namespace hollin::fstree {

const Error& ErrNotExist() {
  // Allocated and never freed, so the reference stays good even while other static objects are
  // destroyed at exit.
  static const Error& e = *new Error(NewError("file does not exist"));
  return e;
}
const Error& ErrInvalid() {
  static const Error& e = *new Error(NewError("invalid argument"));
  return e;
}
const Error& ErrClosed() {
  static const Error& e = *new Error(NewError("file already closed"));
  return e;
}

Error PathError(std::string_view op, std::string_view path, Error err) {
  // The text has to be built before err is moved into the wrapper.
  std::string text = std::string(op) + " " + std::string(path) + ": " + err.Message();
  return WrapError(std::move(text), std::move(err));
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  while (true) {
    size_t i = name.find('/');
    std::string_view elem = name.substr(0, i);
    // Also catches stray slashes: "a//b" has an empty middle element, and "a/" leaves an empty one
    // after its last slash.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (i == std::string_view::npos) return true;
    name.remove_prefix(i + 1);
  }
}

namespace {

// An open file or directory of a MemFS. data_ is a view; keep_ shares ownership of the bytes
// behind it when the tree owns them, and is null for static data and directories. A file already
// open thus outlives a replacement of its name, or the tree itself.
class MemFile final : public File {
 public:
  MemFile(std::string name, std::string_view data, Time mod, bool dir,
          std::shared_ptr<const std::string> keep)
      : name_(std::move(name)), data_(data), mod_(mod), dir_(dir), keep_(std::move(keep)) {}

  Result<size_t> Read(std::span<uint8_t> p) override {
    if (closed_) return PathError("read", name_, ErrClosed());
    if (dir_) return PathError("read", name_, ErrInvalid());
    // Seek may leave pos_ beyond the end; without this test the subtraction below would wrap
    // around.
    if (pos_ >= data_.size()) return io::ErrEOF();
    size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (closed_) return PathError("seek", name_, ErrClosed());
    int64_t base = whence == http::SeekStart ? 0
                   : whence == http::SeekCurrent ? static_cast<int64_t>(pos_)
                   : whence == http::SeekEnd ? static_cast<int64_t>(data_.size())
                                             : -1;
    // An unknown whence arrives here as -1. Only positions before the start are refused: with 10
    // bytes, SeekEnd and -3 gives 7, and SeekStart and 15 gives 15, where the next Read reports
    // the end.
    if (base < 0 || base + offset < 0) return PathError("seek", name_, ErrInvalid());
    pos_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(pos_);
  }
  Result<FileInfo> Stat() override {
    size_t slash = name_.rfind('/');
    return FileInfo{slash == std::string::npos ? name_ : name_.substr(slash + 1),
                    static_cast<int64_t>(data_.size()), mod_, dir_};
  }
  Error Close() override {
    if (closed_) return PathError("close", name_, ErrClosed());
    closed_ = true;
    return {};
  }

 private:
  std::string name_;
  std::string_view data_;
  Time mod_;
  bool dir_;
  std::shared_ptr<const std::string> keep_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class SubFS final : public FS {
 public:
  SubFS(FSPtr fs, std::string dir) : fs_(std::move(fs)), dir_(std::move(dir)) {}
  Result<FilePtr> Open(std::string_view name) const override {
    // Checked before joining, so a name with ".." cannot climb out of dir_.
    if (!ValidPath(name)) return PathError("open", name, ErrNotExist());
    return fs_->Open(name == "." ? dir_ : dir_ + "/" + std::string(name));
  }

 private:
  FSPtr fs_;
  std::string dir_;
};

}  // namespace

void MemFS::AddStatic(std::string name, std::string_view data, Time mod) {
  files_[std::move(name)] = Entry{data, mod};
}

void MemFS::Add(std::string name, std::string data, Time mod) {
  auto keep = std::make_shared<const std::string>(std::move(data));
  // The view points into the shared string, not into the data argument. The name is copied here
  // because the next line moves it.
  files_[name] = Entry{*keep, mod};
  owned_[std::move(name)] = std::move(keep);
}

Result<FilePtr> MemFS::Open(std::string_view name) const {
  if (!ValidPath(name)) return PathError("open", name, ErrNotExist());
  if (auto it = files_.find(name); it != files_.end()) {
    auto keep = owned_.find(name);
    return FilePtr(std::make_unique<MemFile>(std::string(name), it->second.Data, it->second.ModTime, false,
                                             keep == owned_.end() ? nullptr : keep->second));
  }
  // A directory exists when some file name starts with it and a slash. For "js" the search starts
  // at "js/", so "js/app.js" proves it and "js.map" does not. For "." the prefix is empty and the
  // first file will do; an empty tree has no root.
  std::string prefix = name == "." ? "" : std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    return FilePtr(std::make_unique<MemFile>(std::string(name), std::string_view(), Time(), true, nullptr));
  }
  return PathError("open", name, ErrNotExist());
}

FSPtr Sub(FSPtr fs, std::string dir) { return std::make_shared<SubFS>(std::move(fs), std::move(dir)); }

}  // namespace hollin::fstree
