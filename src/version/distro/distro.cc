#include "version/distro/distro.h"

#include <sys/stat.h>

#include "base/strconv.h"
#include "envknob/envknob.h"
#include "util/lineiter/lineiter.h"

namespace hollin::distro {

namespace {

Detector& Host() {
  static Detector* d = new Detector("");
  return *d;
}

// Links are followed; any failure counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Distro Get() { return Host().Get(); }

int DSMVersion() { return Host().DSMVersion(); }

Distro Detector::Get() {
  return distro_.Get([this] { return Detect(); });
}

int Detector::DSMVersion() {
  return dsm_.Get([this] { return ReadDSMVersion(); });
}

Distro Detector::Detect() const {
  auto at = [this](std::string_view p) { return root_ + std::string(p); };
  if (IsDir(at("/usr/syno"))) return Synology;
  if (Exists(at("/usr/local/bin/freenas-debug"))) return TrueNAS;
  if (Exists(at("/usr/bin/ubnt-device-info"))) return Ubiquiti;
  if (Exists(at("/opt/google/cros-containers/bin/garcon"))) return Crostini;
  if (Exists(at("/etc/debian_version"))) return Debian;
  if (Exists(at("/etc/arch-release"))) return Arch;
  if (Exists(at("/etc/openwrt_version"))) return OpenWrt;
  if (Exists(at("/run/current-system/sw/bin/nixos-version"))) return NixOS;
  if (Exists(at("/etc/config/uLinux.conf"))) return QNAP;
  if (IsDir(at("/gokrazy"))) return Gokrazy;
  if (Exists(at("/usr/local/wdmcserver/bin/wdmc.xml")) || Exists(at("/usr/sbin/wd_crontab.sh"))) {
    return WDMyCloud;
  }
  if (Exists(at("/etc/unraid-version"))) return Unraid;
  if (Exists(at("/etc/alpine-release"))) return Alpine;
  return {};
}

int Detector::ReadDSMVersion() {
  if (Get() != Synology) return 0;
  Result<int64_t> v = ParseInt(envknob::Getenv("SYNOPKG_DSM_VERSION_MAJOR"), 10, 64);
  if (v.ok() && *v != 0 && *v >= INT32_MIN && *v <= INT32_MAX) return static_cast<int>(*v);
  for (const lineiter::Lines::Item& item : lineiter::File(root_ + "/etc/VERSION")) {
    auto [line, err] = item.Value();
    if (err) break;
    std::string_view l = TrimSpace(line);
    if (l == "majorversion=\"7\"") return 7;
    if (l == "majorversion=\"6\"") return 6;
  }
  return 0;
}

}  // namespace hollin::distro
