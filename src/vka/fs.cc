/*
 * Keeps each update in a file of its own, named by its hash, inside a subdirectory of base_.
 * Purging only stamps a time into the record, after which reads treat it as absent, and a later
 * commit brings it back. Questions about heads, children and the full list are answered from an
 * in-memory index that is built on first use by scanning all files and dropped by each operation
 * that changes records. mu_ guards both files and index, and the methods ending in Locked expect
 * the caller to hold it. Writers collect the directories they touched and flush them once at the
 * end.
 */
#include "vka/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::vka {

namespace {

// Lies directly in base_ and holds the 32 raw bytes of the hash. As a plain file it is passed over
// by scanHashes.
constexpr std::string_view AncestorFile = "last_active_ancestor";

// Looks at the outermost error only, so ReadFile and FS::get must hand a missing file's error on
// unwrapped. An empty error gives false.
bool IsNotExist(const Error& err) {
  const auto* e = dynamic_cast<const ErrnoError*>(err.get());
  return e != nullptr && e->code() == ENOENT;
}

Result<Bytes> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoErr(errno, "open " + path);
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return ErrnoErr(code, "read " + path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// mkdir -p: an existing directory is success, an existing non-directory ENOTDIR.
Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoErr(ENOTDIR, "mkdir " + path);
  }
  const size_t slash = path.find_last_of('/');
  // Parents are made first: for "/a/b/c" this recurses with "/a/b". The recursion ends at an
  // existing directory, at the root, or at a relative name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int code = errno;
    // Someone else may create the directory between the stat and the mkdir; that counts as
    // success.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoErr(code, "mkdir " + path);
  }
  return {};
}

// Flushing a file does not by itself make its directory entry durable, so a new name could be lost
// in a crash without this.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoErr(errno, "open " + dir);
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return ErrnoErr(code, "fsync " + dir);
  return {};
}

// Flushes each distinct directory once; the first failure is kept unless err already holds one.
Error SyncDirs(std::vector<std::string>& dirs, Error err) {
  // Sorting puts equal names side by side, as unique removes only adjacent duplicates.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& d : dirs) {
    Error e = SyncDir(d);
    if (e && !err) err = e;
  }
  return err;
}

struct DirEntry {
  std::string name;
  bool isDir;
};

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return ErrnoErr(errno, "open " + path);
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it has to be looked up.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return ErrnoErr(code, "readdir " + path);
  // Directory order is arbitrary; sorting makes every scan visit records in the same order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// ---- the record ----

Bytes fsHashInfo::Serialize() const {
  Bytes out;
  out.reserve(256);
  cbor::Writer w(out);
  // The announced count must match the pairs written below. Key 2 is there even without an update,
  // as null, while zero times are left out: a record with a creation time and no purge has 2
  // pairs.
  w.Map(1 + (CreatedUnix != 0 ? 1 : 0) + (PurgedUnix != 0 ? 1 : 0));
  w.Uint(2);
  if (AUM) {
    AUM->Serialize(w);
  } else {
    w.Null();
  }
  if (CreatedUnix != 0) {
    w.Uint(3);
    w.Int(CreatedUnix);
  }
  if (PurgedUnix != 0) {
    w.Uint(4);
    w.Int(PurgedUnix);
  }
  return out;
}

// Discards what the object held before, so keys absent from the data end up empty or zero. A null
// value reads the same as an absent one.
Error fsHashInfo::Unserialize(std::span<const uint8_t> data) {
  *this = {};
  cbor::Reader r(data);
  return r.ReadUintMap([&](uint64_t k) -> Error {
    switch (k) {
      case 2:
        AUM.reset();
        if (r.TryNull()) return {};
        return AUM.emplace().Unserialize(r);
      case 3:
      case 4: {
        int64_t& v = k == 3 ? CreatedUnix : PurgedUnix;
        v = 0;
        if (r.TryNull()) return {};
        CBOR_ASSIGN(v, r.Int());
        return {};
      }
      // Unknown keys do not fail the read, but they are not kept either: commit rewrites the
      // record without them.
      default: return r.Skip();
    }
  });
}

// ---- opening ----

Result<std::unique_ptr<FS>> ChonkDir(const std::string& dir, Clock& clock) {
  if (Error err = MkdirAll(dir)) return Errorf("creating chonk root dir: %w", err);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoErr(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("chonk directory %q is a file", dir);
  return std::make_unique<FS>(dir, clock);
}

// ---- records ----

std::pair<std::string, std::string> FS::aumDir(const AUMHash& h) const {
  std::string text = h.String();
  // The first two characters of the hash text name the subdirectory: a text starting with K7 is
  // stored under base_/K7/, with the whole text as file name.
  return {base_ + "/" + text.substr(0, 2), std::move(text)};
}

// Returns the record as stored, purged or not, so callers have to look at PurgedUnix themselves.
// They also hold mu_.
Result<fsHashInfo> FS::get(const AUMHash& h) {
  const auto [dir, name] = aumDir(h);
  const std::string path = dir + "/" + name;
  Result<Bytes> data = ReadFile(path);
  if (!data) return data.err();
  fsHashInfo rec;
  if (Error err = rec.Unserialize(*data)) return Errorf("%s: %w", path, err);
  // A file whose content does not hash to its own name is reported as an error rather than
  // returned.
  if (rec.AUM) {
    const AUMHash got = rec.AUM->Hash();
    if (got != h) return Errorf("%s: AUM does not match file name hash %s", path, got);
  }
  return rec;
}

Result<AUM> FS::aumLocked(const AUMHash& h) {
  Result<fsHashInfo> rec = get(h);
  if (!rec) return IsNotExist(rec.err()) ? ErrNotFound() : rec.err();
  // To readers, a record without an update and a purged one are both the same as no file.
  if (!rec->AUM || rec->PurgedUnix > 0) return ErrNotFound();
  return std::move(*rec->AUM);
}

Result<AUM> FS::AUM(const AUMHash& hash) {
  ReaderLock l(mu_);
  return aumLocked(hash);
}

Result<Time> FS::CommitTime(const AUMHash& hash) {
  ReaderLock l(mu_);
  Result<fsHashInfo> rec = get(hash);
  if (!rec) return IsNotExist(rec.err()) ? ErrNotFound() : rec.err();
  if (rec->PurgedUnix > 0) return ErrNotFound();
  // The recorded time comes first; a record without one falls back to the file's modification
  // time, and to the zero Time if that cannot be read.
  if (rec->CreatedUnix > 0) return Time::Unix(rec->CreatedUnix, 0);
  const auto [dir, name] = aumDir(hash);
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return Time();
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Reads the record, lets update edit it, and writes it back. The caller holds the writer lock and
// must flush the directories added to dirty, even when a later step fails.
Error FS::commit(const AUMHash& h, const std::function<void(fsHashInfo&)>& update,
                 std::vector<std::string>& dirty) {
  fsHashInfo rec;
  Result<fsHashInfo> old = get(h);
  if (old) {
    rec = std::move(*old);
  } else if (IsNotExist(old.err())) {
    // Set for a new record only, so committing an update again, even after a purge, keeps its
    // first commit time.
    rec.CreatedUnix = clock_.Now().Unix();
  } else {
    // An existing record that cannot be read is left alone instead of being overwritten.
    return old.err();
  }
  update(rec);
  // Checked before writing, since get would refuse a file whose content and name disagree.
  if (rec.AUM) {
    const AUMHash got = rec.AUM->Hash();
    if (got != h) return Errorf("cannot commit AUM with hash %x to %x", got, h);
  }
  const auto [dir, name] = aumDir(h);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (Error err = MkdirAll(dir)) return Errorf("creating directory: %v", err);
    dirty.push_back(base_);  // a new shard is a new entry of BASE
  }
  if (Error err = atomicfile::WriteFile(dir + "/" + name, rec.Serialize(), 0644)) return err;
  dirty.push_back(dir);
  return {};
}

Error FS::CommitVerifiedAUMs(std::span<const vka::AUM> updates) {
  WriterLock l(mu_);
  // Dropped before the first write, so a run that fails half way cannot leave an index that
  // disagrees with the files.
  invalidateIndexLocked();
  std::vector<std::string> dirty;
  Error err;
  for (size_t i = 0; i < updates.size(); i++) {
    const AUMHash h = updates[i].Hash();
    if (Error e = commit(h, [&](fsHashInfo& rec) {
          rec.AUM = updates[i];
          // Clearing the purge time makes a purged update visible again.
          rec.PurgedUnix = 0;
        }, dirty)) {
      err = Errorf("committing update[%d] (%x): %v", i, h, e);
      // Updates before the failing one stay stored, which is why the directories are flushed on
      // this path too.
      break;
    }
  }
  return SyncDirs(dirty, err);
}

Error FS::PurgeAUMs(std::span<const AUMHash> hashes) {
  if (hashes.empty()) return {};
  WriterLock l(mu_);
  invalidateIndexLocked();
  const int64_t now = clock_.Now().Unix();
  std::vector<std::string> dirty;
  Error err;
  for (size_t i = 0; i < hashes.size(); i++) {
    // A hash with no record at all is an error and stops the run, whereas an already purged one is
    // skipped.
    Result<fsHashInfo> rec = get(hashes[i]);
    if (!rec) {
      err = Errorf("reading %d (%x): %w", i, hashes[i], rec.err());
      break;
    }
    // Keeps the original purge time, and makes a hash listed twice harmless.
    if (!rec->AUM || rec->PurgedUnix > 0) continue;
    // The update itself stays in the file; only the time is added.
    if (Error e = commit(hashes[i], [&](fsHashInfo& r) { r.PurgedUnix = now; }, dirty)) {
      err = Errorf("committing purge[%d] (%x): %w", i, hashes[i], e);
      break;
    }
  }
  return SyncDirs(dirty, err);
}

Error FS::SetLastActiveAncestor(const AUMHash& hash) {
  WriterLock l(mu_);
  if (Error err = atomicfile::WriteFile(base_ + "/" + std::string(AncestorFile), hash.b, 0644)) {
    return err;
  }
  // The index holds nothing about the ancestor, so it stays valid; just the entry in base_ needs
  // flushing.
  return SyncDir(base_);
}

Result<std::optional<AUMHash>> FS::LastActiveAncestor() {
  ReaderLock l(mu_);
  const std::string path = base_ + "/" + std::string(AncestorFile);
  Result<Bytes> data = ReadFile(path);
  if (!data) {
    // No ancestor has been recorded yet, which is an empty result and not a failure.
    if (IsNotExist(data.err())) return std::optional<AUMHash>();
    return data.err();
  }
  // The copy below fills a fixed 32-byte array, so any other length must be turned away first.
  if (data->size() != 32) {
    return Errorf("%s: %w", path,
                  NewError(Sprintf("stored hash is of wrong length: %d != %d", data->size(), 32)));
  }
  AUMHash h;
  std::copy(data->begin(), data->end(), h.b.begin());
  return std::optional<AUMHash>(h);
}

// ---- the index ----

Error FS::scanHashes(const std::function<void(const fsHashInfo&)>& fn) {
  Result<std::vector<DirEntry>> prefixes = ListDir(base_);
  if (!prefixes) return Errorf("reading prefix dirs: %v", prefixes.err());
  for (const DirEntry& p : *prefixes) {
    if (!p.isDir) continue;
    Result<std::vector<DirEntry>> files = ListDir(base_ + "/" + p.name);
    if (!files) return Errorf("reading prefix dir: %v", files.err());
    for (const DirEntry& f : *files) {
      AUMHash h;
      // A stray file name is logged and skipped, but a record that has a valid name and cannot be
      // read ends the whole scan.
      if (Error err = h.UnmarshalText(f.name)) {
        stdlog::Printf("ignoring unexpected non-AUM: %s: %v", f.name, err);
        continue;
      }
      Result<fsHashInfo> rec = get(h);
      if (!rec) return Errorf("reading %x: %v", h, rec.err());
      if (rec->PurgedUnix <= 0) fn(*rec);
    }
  }
  return {};
}

Error FS::buildIndexLocked() {
  // Callers give up the reader lock before taking the writer lock, so another thread may have
  // built the index in between.
  if (aumIndex_) return {};
  // Filled as locals and moved in at the end, so a failed scan leaves the members untouched.
  std::unordered_set<AUMHash> index;
  std::unordered_map<AUMHash, std::vector<AUMHash>> parents;
  Error err = scanHashes([&](const fsHashInfo& rec) {
    if (!rec.AUM) return;
    const AUMHash h = rec.AUM->Hash();
    index.insert(h);
    // The parent is entered whether or not it is stored, so children of a purged update can still
    // be found.
    if (auto [parent, ok] = rec.AUM->Parent(); ok) parents[parent].push_back(h);
  });
  if (err) return err;
  aumIndex_ = std::move(index);
  parentIndex_ = std::move(parents);
  return {};
}

void FS::invalidateIndexLocked() {
  // Whether aumIndex_ holds a value tells if both maps can be used, so the two are always cleared
  // together.
  aumIndex_.reset();
  parentIndex_.clear();
}

Result<std::vector<AUM>> FS::headsFromIndexLocked() {
  std::vector<vka::AUM> out;
  for (const AUMHash& h : *aumIndex_) {
    auto it = parentIndex_.find(h);
    // An update that is some stored update's parent is not a head.
    if (it != parentIndex_.end() && !it->second.empty()) continue;
    Result<vka::AUM> a = aumLocked(h);
    // Index and files change under the same lock, so a listed update that is not found is a real
    // error here.
    if (!a) return Errorf("reading head %x: %w", h, a.err());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<AUM>> FS::childAUMsFromIndexLocked(const AUMHash& h) {
  std::vector<vka::AUM> out;
  auto it = parentIndex_.find(h);
  // A hash nobody names as parent gives an empty list, not an error.
  if (it == parentIndex_.end()) return out;
  for (size_t i = 0; i < it->second.size(); i++) {
    Result<vka::AUM> a = aumLocked(it->second[i]);
    if (!a) return Errorf("reading child %d of %x: %w", i, h, a.err());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<AUM>> FS::Heads() {
  {
    // The block releases the reader lock before the writer lock is requested; asking for it while
    // still holding this one would block forever.
    ReaderLock l(mu_);
    if (aumIndex_) return headsFromIndexLocked();
  }
  WriterLock l(mu_);
  if (Error err = buildIndexLocked()) return err;
  return headsFromIndexLocked();
}

Result<std::vector<AUM>> FS::ChildAUMs(const AUMHash& prevHash) {
  {
    ReaderLock l(mu_);
    if (aumIndex_) return childAUMsFromIndexLocked(prevHash);
  }
  WriterLock l(mu_);
  if (Error err = buildIndexLocked()) return err;
  return childAUMsFromIndexLocked(prevHash);
}

Result<std::vector<AUMHash>> FS::AllAUMs() {
  {
    ReaderLock l(mu_);
    // Copied while the lock is held, in no particular order.
    if (aumIndex_) return std::vector<AUMHash>(aumIndex_->begin(), aumIndex_->end());
  }
  WriterLock l(mu_);
  if (Error err = buildIndexLocked()) return err;
  return std::vector<AUMHash>(aumIndex_->begin(), aumIndex_->end());
}

Error FS::RemoveAll() {
  WriterLock l(mu_);
  invalidateIndexLocked();
  std::error_code ec;
  // Removes base_ itself along with the ancestor file. A later commit makes the directories again
  // through MkdirAll.
  std::filesystem::remove_all(base_, ec);
  if (ec) return ErrnoErr(ec.value(), "remove " + base_);
  return {};
}

}  // namespace hollin::vka
