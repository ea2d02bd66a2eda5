/*
 * Answers requests with files and directory listings from beneath one open root descriptor.
 * ServeHTTP cleans the path, has OpenBeneath turn it into a descriptor, and chooses between a
 * redirect, an index page, a listing and a file by fstat of that descriptor, not by a second path
 * lookup. File bodies go through fdSeeker to ServeContent, which needs both reading and seeking.
 * The descriptors ServeHTTP opens are closed by fdCloser on each way out, while ServeOpenFile
 * leaves its descriptor to the caller.
 */
#include "base/http/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/http/content.h"
#include "base/http/mux.h"

namespace hollin::http {
namespace {

// Borrows the descriptor and does not close it, so the owner must keep it open while ServeContent
// runs. Read and Seek work on the descriptor's one kernel file offset.
class fdSeeker final : public ReadSeeker {
 public:
  explicit fdSeeker(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return size_t(n);
      if (n == 0) return io::ErrEOF();
      if (errno != EINTR) return ErrnoErr(errno, "read");
    }
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    off_t r = ::lseek(fd_, off, whence == SeekStart ? SEEK_SET : whence == SeekCurrent ? SEEK_CUR : SEEK_END);
    if (r < 0) return ErrnoErr(errno, "seek");
    return int64_t(r);
  }

 private:
  int fd_;
};

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeText(ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Time modTime(const struct stat& st) {
  return Time::Unix(int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
}

void listDir(ResponseWriter& w, int dfd) {
  // closedir closes the descriptor that fdopendir took over, so the listing works on a duplicate
  // and dfd stays the caller's to close.
  int fd = ::dup(dfd);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    ReplyError(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) n += "/";
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) out += "<a href=\"" + htmlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
  out += "</pre>\n";
  writeText(w, out);
}

}  // namespace

void ServeOpenFile(ResponseWriter& w, Request& r, std::string_view name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReplyError(w, "500 Internal Server Error", 500);
  fdSeeker s(fd);
  ServeContent(w, r, name, modTime(st), s);
}

Result<std::shared_ptr<FileServer>> FileServer::Open(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoErr(errno, "open " + root);
  return std::shared_ptr<FileServer>(new FileServer(fd));
}

FileServer::~FileServer() { ::close(root_); }

int FileServer::OpenBeneath(int dirfd, const std::string& rel) {
  if (rel.empty() || rel == ".") return ::openat(dirfd, ".", O_RDONLY | O_CLOEXEC);
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail a lookup that would leave dirfd, through ".." or a link,
  // while ordinary links that stay beneath it still work; the fallback below refuses those too.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = int(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how)));
  if (fd >= 0 || errno != ENOSYS) return fd;
  // No openat2: walk the components, refusing every link and every "..".
  int cur = ::dup(dirfd);
  size_t i = 0;
  while (cur >= 0 && i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    // Each name is opened relative to the descriptor before it: for "a/b", a from the copy of
    // dirfd, then b from a. O_NOFOLLOW makes a link fail. errno is kept across the close because
    // ServeHTTP picks 403 or 404 by it.
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int saved = errno;
    ::close(cur);
    errno = saved;
    cur = next;
  }
  return cur;
}

void FileServer::ServeHTTP(ResponseWriter& w, Request& r) {
  std::string upath = r.URL.Path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  const std::string clean = CleanSlashPath(upath);  // rooted, so no ".." survives
  const std::string rel = clean == "/" ? "." : clean.substr(1);
  int fd = OpenBeneath(root_, rel);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return ReplyError(w, "403 Forbidden", 403);
    return NotFound(w, r);
  }
  fdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReplyError(w, "500 Internal Server Error", 500);
  if (S_ISDIR(st.st_mode)) {
    if (upath.back() != '/') {
      // Relative links in a page resolve inside the directory only when its URL ends in a slash,
      // so "/docs" is sent to "docs/".
      std::string last = clean.substr(clean.rfind('/') + 1);
      return Redirect(w, r, last + "/", 301);
    }
    int idx = ::openat(fd, "index.html", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (idx >= 0) {
      fdCloser ic{idx};
      struct stat ist {};
      // An index.html that is missing, a link or not a regular file is no error: the listing is
      // sent instead.
      if (::fstat(idx, &ist) == 0 && S_ISREG(ist.st_mode)) {
        fdSeeker s(idx);
        ServeContent(w, r, "index.html", modTime(ist), s);
        return;
      }
    }
    return listDir(w, fd);
  }
  if (!S_ISREG(st.st_mode)) return NotFound(w, r);
  if (upath.size() > 1 && upath.back() == '/') {
    // Where clean is "/a.txt" this passes "../a.txt", which a client at "/a.txt/" resolves to
    // "/a.txt".
    std::string last = clean.substr(clean.rfind('/') + 1);
    return Redirect(w, r, "../" + last, 301);
  }
  fdSeeker s(fd);
  ServeContent(w, r, clean.substr(clean.rfind('/') + 1), modTime(st), s);
}

}  // namespace hollin::http
