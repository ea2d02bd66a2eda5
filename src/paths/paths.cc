#include "paths/paths.h"

#include <unistd.h>

#include "envknob/envknob.h"
#include "version/distro/distro.h"

namespace hollin::paths {

namespace {

std::string Dir(const std::string& p) {
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

bool Writable(const std::string& p) { return access(p.c_str(), W_OK) == 0; }

}  // namespace

std::string DefaultCorvanedStateFile() {
  distro::Distro d = distro::Get();
  if (d == distro::Gokrazy) return "/perm/corvaned/corvaned.state";
  std::string path = d == "jetkvm" ? "/userdata/corvane/var/corvaned.state" : "/var/lib/corvane/corvaned.state";
  std::string dir = Dir(path);
  if (Writable(path) || Writable(dir) || Writable(Dir(dir))) return path;
  if (geteuid() == 0) return {};
  std::string dataHome = envknob::Getenv("XDG_DATA_HOME");
  if (dataHome.empty()) {
    std::string home = envknob::Getenv("HOME");
    if (home.empty()) return {};
    dataHome = home + "/.local/share";
  }
  return dataHome + "/corvane/corvaned.state";
}

}  // namespace hollin::paths
