/*
 * Lists one directory and hands each entry to a callback as borrowed views. WalkShallow uses the
 * platform's walker when there is one, and otherwise opendir and readdir. The Linux walker takes
 * its buffers from a mutex-guarded pool, and a scope guard closes the descriptor and returns the
 * buffers when the walk ends. Entries normally get their type from the directory record, while
 * Info calls lstat on the joined path.
 */
#include "util/dirwalk/dirwalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "base/fmt.h"
#include "base/sync.h"

namespace hollin::dirwalk {

namespace {

// The S_IFMT part is a number to compare, not a set of flags, hence the switch. A directory with
// mode 041777 gives ModeDir, ModeSticky and 0777.
FileMode ModeFromStat(mode_t m) {
  FileMode mode = FileMode(m & 0777);
  switch (m & S_IFMT) {
    case S_IFDIR: mode |= ModeDir; break;
    case S_IFLNK: mode |= ModeSymlink; break;
    case S_IFIFO: mode |= ModeNamedPipe; break;
    case S_IFSOCK: mode |= ModeSocket; break;
    case S_IFBLK: mode |= ModeDevice; break;
    case S_IFCHR: mode |= ModeDevice | ModeCharDevice; break;
    case S_IFREG: break;
    default: mode |= ModeIrregular;
  }
  if (m & S_ISUID) mode |= ModeSetuid;
  if (m & S_ISGID) mode |= ModeSetgid;
  if (m & S_ISVTX) mode |= ModeSticky;
  return mode;
}

Result<FileInfo> Lstat(const std::string& path, std::string_view name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoErr(errno, "lstat " + path);
  FileInfo fi;
  fi.name = std::string(name);
  fi.size = int64_t(st.st_size);
  fi.mode = ModeFromStat(st.st_mode);
  fi.modTime = Time::Unix(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  return fi;
}

// The mode bits of a directory entry's type (a DT_ value).
FileMode ModeOfType(unsigned char type) {
  switch (type) {
    case DT_FIFO: return ModeNamedPipe;
    case DT_CHR: return ModeCharDevice;
    case DT_DIR: return ModeDir;
    case DT_BLK: return ModeDevice;
    case DT_REG: return 0;
    case DT_LNK: return ModeSymlink;
    case DT_SOCK: return ModeSocket;
    default: return ModeIrregular;
  }
}

#if defined(__linux__)

constexpr size_t kBufSize = 8192;
constexpr size_t kHeaderMin = 18;  // inode, offset and record length
// The type byte sits at offset 18, between the record length and the name.
constexpr size_t kNameOffset = 19;

// The kernel's getdents64 record, as far as it is copied.
struct direntRecord {
  uint64_t ino;
  int64_t off;
  uint16_t reclen;
  uint8_t type;
  char name[256];
};

class linuxDirEnt final : public DirEntry {
 public:
  std::string Name() const override { return std::string(name); }
  bool IsDir() const override { return d.type == DT_DIR; }
  FileMode Type() const override { return ModeOfType(d.type); }
  Result<FileInfo> Info() const override { return Lstat(JoinClean(root, name), name); }

  // The views point into the caller's path and the read buffer, so they must not outlive the walk
  // in a pooled walker.
  void Clear() {
    root = {};
    name = {};
    std::memset(&d, 0, sizeof d);
  }

  std::string_view root;
  direntRecord d{};
  std::string_view name;
};

// The reusable parts of a walk: the entry and the two fixed buffers.
struct walker {
  linuxDirEnt ent;
  std::vector<char> path = std::vector<char>(kBufSize);
  alignas(8) char buf[kBufSize];
};

class WalkerPool {
 public:
  std::unique_ptr<walker> Get() {
    MutexLock l(mu_);
    if (free_.empty()) {
      // Releases the lock first, so that allocating a walker does not hold up other walks.
      l.Unlock();
      return std::make_unique<walker>();
    }
    std::unique_ptr<walker> w = std::move(free_.back());
    free_.pop_back();
    return w;
  }
  void Put(std::unique_ptr<walker> w) {
    w->ent.Clear();
    MutexLock l(mu_);
    // At most eight idle walkers are kept; a further one is freed with its buffers.
    if (free_.size() < 8) free_.push_back(std::move(w));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<walker>> free_ HOLLIN_GUARDED_BY(mu_);
};

WalkerPool& Pool() {
  // Never destroyed, so a walk during process exit still finds a valid pool.
  static WalkerPool* const p = new WalkerPool();
  return *p;
}

Error linuxWalkShallow(std::string_view dirName, const WalkFunc& fn) {
  // openat stops at the first zero byte, so a name with one inside would open a different path.
  if (dirName.empty() || dirName.find('\0') != std::string_view::npos) return ErrnoErr(EINVAL);
  std::unique_ptr<walker> w = Pool().Get();
  // Declared after w, so it is destroyed first and can still move w back into the pool. Each
  // running walk owns its walker, which lets fn start another walk.
  struct Release {
    std::unique_ptr<walker>& w;
    int fd = -1;
    ~Release() {
      if (fd >= 0) ::close(fd);
      Pool().Put(std::move(w));
    }
  } release{w};

  // The view need not end in a zero byte, so the path is copied and terminated here. A buffer
  // grown for a long path keeps its size in the pool.
  if (w->path.size() < dirName.size() + 1) w->path.resize(dirName.size() + 1);
  std::memcpy(w->path.data(), dirName.data(), dirName.size());
  w->path[dirName.size()] = '\0';
  int fd;
  do {
    fd = ::openat(AT_FDCWD, w->path.data(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoErr(errno);
  release.fd = fd;
  w->ent.root = dirName;

  for (;;) {
    long n;
    do {
      n = ::syscall(SYS_getdents64, fd, w->buf, kBufSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoErr(errno);
    if (n == 0) return {};
    const char* p = w->buf;
    size_t left = size_t(n);
    while (left > 0) {
      if (left < kHeaderMin) {
        Fatal(Sprintf("buf size of %d smaller than dirent header size %d", left, kHeaderMin));
      }
      uint16_t reclen;
      // Copied bytewise from offset 16, after the 8-byte inode and 8-byte offset, to avoid an
      // unaligned or aliased read.
      std::memcpy(&reclen, p + 16, sizeof reclen);
      if (left < reclen) Fatal(Sprintf("buf size %d < record length %d", left, reclen));
      direntRecord& d = w->ent.d;
      // Bounded both ways: a short record is not read past its end, and a long one does not
      // overflow d. Bytes of d.name beyond a short record are left over from earlier entries, so
      // the name is taken from the buffer instead.
      std::memcpy(&d, p, std::min<size_t>(reclen, sizeof d));
      const char* rec = p;
      // Advances before the skips below, so that each continue moves on to the next record.
      p += reclen;
      left -= reclen;
      if (d.ino == 0) continue;
      // Limits the search to this record. With reclen 24, five bytes can hold the name and its
      // padding; for "abc" the zero is found at index 3, giving a name of length 3.
      size_t nameMax = std::min<size_t>(reclen > kNameOffset ? reclen - kNameOffset : 0, 256);
      const void* z = std::memchr(rec + kNameOffset, 0, nameMax);
      if (z == nullptr) Fatal("failed to find terminating 0 byte in dirent");
      std::string_view name(rec + kNameOffset, size_t(static_cast<const char*>(z) - (rec + kNameOffset)));
      if (name == "." || name == "..") continue;
      w->ent.name = name;
      if (Error err = fn(name, w->ent)) return err;
    }
  }
}

#endif  // __linux__

// The portable walk, for platforms without a walker of their own.
class portableDirEnt final : public DirEntry {
 public:
  portableDirEnt(std::string_view root, std::string_view name, unsigned char type)
      : root_(root), name_(name), type_(type) {}
  std::string Name() const override { return std::string(name_); }
  bool IsDir() const override { return (Type() & ModeDir) != 0; }
  FileMode Type() const override {
    // Some file systems leave the type unknown. Then lstat supplies it, with permission, set-id
    // and sticky bits masked off to leave type bits alone.
    if (type_ != DT_UNKNOWN) return ModeOfType(type_);
    Result<FileInfo> fi = Info();
    return fi.ok() ? fi->mode & ~ModePerm & ~(ModeSetuid | ModeSetgid | ModeSticky) : 0;
  }
  Result<FileInfo> Info() const override { return Lstat(JoinClean(root_, name_), name_); }

 private:
  std::string_view root_, name_;
  unsigned char type_;
};

Error portableWalkShallow(std::string_view dirName, const WalkFunc& fn) {
  std::string dir(dirName);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoErr(errno);
  Error err;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset on every round because fn may have changed it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = ErrnoErr(errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    portableDirEnt de(dirName, name, e->d_type);
    // Leaves the loop rather than returning, so that the stream is still closed.
    if ((err = fn(name, de))) break;
  }
  ::closedir(d);
  return err;
}

using WalkShallowFn = Error (*)(std::string_view, const WalkFunc&);

// The platform's walker, installed when the package is first used.
WalkShallowFn OsWalkShallow() {
#if defined(__linux__)
  static const WalkShallowFn fn = &linuxWalkShallow;
#else
  static const WalkShallowFn fn = nullptr;
#endif
  return fn;
}

}  // namespace

Error WalkShallow(std::string_view dirName, const WalkFunc& fn) {
  if (WalkShallowFn os = OsWalkShallow()) return os(dirName, fn);
  return portableWalkShallow(dirName, fn);
}

// Works on the text alone and never touches the file system. "a/../../b" becomes "../b", while
// "/a/../../b" becomes "/b".
std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir).append("/").append(name);
  }
  if (joined.empty()) return ".";
  // Lexical cleaning: collapse slashes, drop "." elements, resolve ".." against what precedes.
  const bool rooted = joined[0] == '/';
  // These views point into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel, it is kept in a relative path and dropped at the root, which has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

}  // namespace hollin::dirwalk
