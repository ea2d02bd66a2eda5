#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/fmt.h"
#include "envknob/envknob.h"
#include "version/distro/distro.h"

namespace hollin::paths {

namespace {

std::string ModeText(mode_t m);

Error EnsureStateDirPermsUnix(const std::string& dir) {
  if (std::filesystem::path(dir).filename() != "corvane") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoErr(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("expected %q to be a directory; is %v", dir, ModeText(st.st_mode));
  }
  if ((st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) return ErrnoErr(errno, "chmod " + dir);
  }
  return {};
}

// A mode as "-rw-r--r--": the type letter ('-' for a regular file) and the nine permission bits.
std::string ModeText(mode_t m) {
  std::string s(1, S_ISREG(m) ? '-' : S_ISLNK(m) ? 'L' : S_ISSOCK(m) ? 'S' : S_ISFIFO(m) ? 'p' : 'D');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

bool Writable(const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }

std::string StateFileUnix() {
  if (distro::Get() == distro::Gokrazy) return "/perm/corvaned/corvaned.state";
  std::filesystem::path p = "/var/lib/corvane/corvaned.state";
  if (distro::Get() == std::string_view("jetkvm")) p = "/userdata/corvane/var/corvaned.state";
  if (Writable(p) || Writable(p.parent_path()) || Writable(p.parent_path().parent_path())) {
    return p.string();
  }
  if (::getuid() != 0) {
    std::string home = envknob::Getenv("XDG_DATA_HOME");
    std::filesystem::path base =
        home.empty() ? std::filesystem::path(envknob::Getenv("HOME")) / ".local/share"
                     : std::filesystem::path(home);
    return (base / "corvane" / "corvaned.state").string();
  }
  return "";
}

using DirRule = Error (*)(const std::string&);
using FileRule = std::string (*)();
Error NoDirRule(const std::string&) { return {}; }
std::atomic<DirRule> dirRule{&NoDirRule};
std::atomic<FileRule> fileRule{nullptr};

}  // namespace

void Init() {
  dirRule.store(&EnsureStateDirPermsUnix);
  fileRule.store(&StateFileUnix);
}

Error MkStateDir(const std::string& dir) {
  std::filesystem::path p(dir);
  // create_directories applies the umask to 0777; make each new level 0700 instead.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoErr(errno, "mkdir " + cur.string());
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoErr(errno, "mkdir " + dir);
  if (!S_ISDIR(st.st_mode)) return ErrnoErr(ENOTDIR, "mkdir " + dir);
  return dirRule.load()(dir);
}

std::string DefaultCorvanedSocket() {
  auto d = distro::Get();
  if (d == distro::Gokrazy) return "/perm/corvaned/corvaned.sock";
  if (d == distro::Synology) {
    return distro::DSMVersion() == 6 ? "/var/packages/Corvane/etc/corvaned.sock"
                                     : "/var/packages/Corvane/var/corvaned.sock";
  }
  if (d == distro::QNAP) return "/tmp/corvane/corvaned.sock";
  struct stat st;
  if (::stat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) return "/var/run/corvane/corvaned.sock";
  return "corvaned.sock";
}

std::string DefaultCorvanedStateFile() {
  FileRule r = fileRule.load();
  return r ? r() : std::string();
}

}  // namespace hollin::paths
