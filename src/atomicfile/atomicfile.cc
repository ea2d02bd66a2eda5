#include "atomicfile/atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/random.h"
#include "base/fmt.h"

namespace hollin::atomicfile {

namespace {

// The directory part of path ("." when it has none) and its last element, as a split at the
// last slash gives them.
std::pair<std::string, std::string> Split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string JoinTemp(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Creates dir/<base>.tmp<random> exclusively with mode 0600, retrying on a name clash.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, const std::string& base) {
  for (int attempt = 0;; attempt++) {
    std::string tmp = JoinTemp(dir, base + ".tmp" + std::to_string(crypto::RandomUniform(UINT32_MAX)));
    int fd;
    do {
      fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::make_pair(fd, tmp);
    if (errno != EEXIST || attempt >= 10000) return ErrnoErr(errno, "open " + tmp);
  }
}

Error WriteAll(int fd, std::span<const uint8_t> data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno, "write " + name);
    }
    data = data.subspan(size_t(n));
  }
  return {};
}

}  // namespace

Error WriteFile(const std::string& path, std::span<const uint8_t> data, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Errorf("%s already exists and is not a regular file", path);
  }
  auto [dir, base] = Split(path);
  Result<std::pair<int, std::string>> created = CreateTemp(dir, base);
  if (!created.ok()) return created.err();
  auto [fd, tmp] = *created;

  bool closed = false;
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fchmod(fd, mode_t(mode & 07777)) != 0) err = ErrnoErr(errno, "chmod " + tmp);
  if (!err && ::fsync(fd) != 0) err = ErrnoErr(errno, "sync " + tmp);
  if (!err) {
    closed = true;
    if (::close(fd) != 0) err = ErrnoErr(errno, "close " + tmp);
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = ErrnoErr(errno, "rename " + tmp + " " + path);
  }
  if (err) {
    if (!closed) ::close(fd);
    ::unlink(tmp.c_str());
  }
  return err;
}

Error Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return ErrnoErr(errno, "rename " + oldPath + " " + newPath);
  }
  return {};
}

}  // namespace hollin::atomicfile
