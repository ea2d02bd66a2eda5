/*
 * Gives a file tree a modification time where it has none. Stamp wraps the tree in a modFS, whose
 * Open wraps each file in a modFile; reads, seeks and closes pass straight through, and Stat alone
 * is altered.
 */
#include "cvweb/vcstime/vcstime.h"

#ifndef HOLLIN_VCS_TIME
#define HOLLIN_VCS_TIME ""
#endif

namespace hollin::vcstime {
namespace {

class modFile final : public fstree::File {
 public:
  modFile(fstree::FilePtr f, std::string name, Time mod) : f_(std::move(f)), name_(std::move(name)), mod_(mod) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return f_->Read(p); }
  Error Close() override { return f_->Close(); }
  bool CanSeek() const override { return f_->CanSeek(); }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Refused here so that the error carries the operation and the name the file was opened by.
    if (!f_->CanSeek()) return fstree::PathError("seek", name_, fstree::ErrInvalid());
    return f_->Seek(offset, whence);
  }
  Result<fstree::FileInfo> Stat() override {
    auto fi = f_->Stat();
    // A time the file already has wins. Directories of a MemFS have none, so they report mod_ too.
    if (fi.ok() && fi->ModTime.IsZero()) fi->ModTime = mod_;
    return fi;
  }

 private:
  fstree::FilePtr f_;
  std::string name_;
  Time mod_;
};

class modFS final : public fstree::FS {
 public:
  modFS(fstree::FSPtr fsys, Time mod) : fsys_(std::move(fsys)), mod_(mod) {}
  Result<fstree::FilePtr> Open(std::string_view name) const override {
    auto f = fsys_->Open(name);
    if (!f.ok()) return f.err();
    return fstree::FilePtr(std::make_unique<modFile>(std::move(*f), std::string(name), mod_));
  }

 private:
  fstree::FSPtr fsys_;
  Time mod_;
};

}  // namespace

Time ParseBuildTime(std::string_view s) {
  auto t = Time::ParseRFC3339(s);
  return t.ok() ? *t : Time();
}

Time ModTime() {
  static const Time t = ParseBuildTime(HOLLIN_VCS_TIME);
  return t;
}

fstree::FSPtr Stamp(fstree::FSPtr fsys, Time t) {
  // With nothing to add, the caller gets its own tree back and pays for no wrapper.
  if (!fsys || t.IsZero()) return fsys;
  return std::make_shared<modFS>(std::move(fsys), t);
}

fstree::FSPtr FS(fstree::FSPtr fsys) { return Stamp(std::move(fsys), ModTime()); }

}  // namespace hollin::vcstime
