#include "hostinfo/hostinfo.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "base/json/json.h"
#include "envknob/envknob.h"
#include "util/cloudenv/cloudenv.h"
#include "util/dnsname/dnsname.h"
#include "util/osuser/osuser.h"
#include "version/distro/distro.h"
#include "version/version.h"

namespace hollin::hostinfo {

namespace {

std::string Trim(std::string_view s, std::string_view set = " \t\r\n\v\f") {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(set);
  return std::string(s.substr(b, e - b + 1));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Prober::Prober(ProbeEnv env) : env_(std::move(env)) {
  loaded_ = (env_.clock ? *env_.clock : DefaultClock()).Now();
}

namespace {
struct Session {
  std::string session;
  HOLLIN_RECORD(Session, "hostinfo.session", HOLLIN_FIELD(session))
};
}  // namespace

std::string Prober::Desktop() {
  {
    MutexLock l(mu_);
    if (desktop_) return *desktop_;
  }
  Clock& clock = env_.clock ? *env_.clock : DefaultClock();
  bool found = false;
  if (std::string bin = LookPath("loginctl"); !bin.empty()) {
    // One deadline shared by every call below.
    CancelContext cc = WithTimeout(Background(), std::chrono::milliseconds(100), &clock);
    const Context& ctx = cc.ctx;
    auto run = [&](const std::vector<std::string>& args) {
      return env_.run ? env_.run(ctx, bin, args) : osuser::RunCommand(ctx, bin, args);
    };
    auto out = run({"list-sessions", "--json=short"});
    std::vector<Session> sessions;
    if (out.ok() && !json::Unmarshal(*out, sessions)) {
      for (const auto& s : sessions) {
        auto t = run({"show-session", s.session, "--property=Type", "--value"});
        if (!t.ok()) continue;
        std::string type = Trim(*t);
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (type == "x11" || type == "wayland" || type == "mir") {
          found = true;
          break;
        }
      }
    }
    cc.cancel();
  }
  if (!found) {
    for (const auto& l : Lines("/proc/net/unix")) {
      if (l.find(".X11-unix") != std::string::npos || l.find("/wayland-") != std::string::npos ||
          l.find("mir_socket") != std::string::npos || l.find("gamescope-") != std::string::npos) {
        found = true;
        break;
      }
    }
  }
  std::string answer = found ? "true" : "false";
  if (clock.Now().Sub(loaded_) > std::chrono::seconds(60)) {
    MutexLock l(mu_);
    desktop_ = answer;
  }
  return answer;
}

std::string Prober::Getenv(std::string_view k) const {
  return env_.getenv ? env_.getenv(k) : envknob::Getenv(k);
}

std::vector<std::string> Prober::Lines(std::string_view path) const {
  std::vector<std::string> out;
  std::ifstream f(Path(path));
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::string Prober::ReadTrimmed(std::string_view path) const {
  std::ifstream f(Path(path), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return Trim(s);
}

std::string Prober::EnvType() {
  {
    MutexLock l(mu_);
    if (envType_) return *envType_;
  }
  auto set = [&](std::initializer_list<std::string_view> ks) {
    for (auto k : ks) {
      if (Getenv(k).empty()) return false;
    }
    return true;
  };
  std::string code;
  if (set({"K_REVISION", "K_CONFIGURATION", "K_SERVICE", "PORT"})) code = "kn";
  else if (set({"AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
                "AWS_LAMBDA_INITIALIZATION_TYPE", "AWS_LAMBDA_RUNTIME_API"})) code = "lm";
  else if (set({"PORT", "DYNO"})) code = "hr";
  else if (set({"APPSVC_RUN_ZIP", "WEBSITE_STACK", "WEBSITE_AUTH_AUTO_AAD"})) code = "az";
  else if (Getenv("AWS_EXECUTION_ENV") == "AWS_ECS_FARGATE") code = "fg";
  else if (set({"FLY_APP_NAME", "FLY_REGION"})) code = "fly";
  else if (set({"KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"})) code = "k8s";
  else if (Getenv("CV_HOST_ENV") == "dde") code = "dde";
  else if (set({"REPL_OWNER", "REPL_SLUG"})) code = "repl";
  else if (set({"SUPERVISOR_TOKEN"}) || set({"HASSIO_TOKEN"})) code = "haao";
  MutexLock l(mu_);
  envType_ = code;
  return code;
}

std::string Prober::Container() {
  {
    MutexLock l(mu_);
    if (container_) return *container_;
  }
  // The Linux package type is "snap" or empty, never "container", so the markers decide.
  bool in = Exists(Path("/.dockerenv")) || Exists(Path("/run/.containerenv"));
  if (!in) {
    for (const auto& l : Lines("/proc/1/cgroup")) {
      if (l.find("/docker/") != std::string::npos || l.find("/lxc/") != std::string::npos) {
        in = true;
        break;
      }
    }
  }
  if (!in) {
    for (const auto& l : Lines("/proc/mounts")) {
      if (l.find("lxcfs /proc/cpuinfo fuse.lxcfs") != std::string::npos) {
        in = true;
        break;
      }
    }
  }
  MutexLock l(mu_);
  container_ = in ? "true" : "false";
  return *container_;
}

VersionMeta Prober::Version() {
  {
    MutexLock l(mu_);
    if (version_) return *version_;
  }
  std::string d = env_.distro;
  if (d.empty() && env_.root.empty()) d = std::string(distro::Get());
  VersionMeta m;
  if (d == "qnap") {
    m.DistroName = d;
    std::string s = ReadTrimmed("/etc/version_info");
    size_t i = s.find("QTSFW_");
    if (i != std::string::npos && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1])))) {
      size_t e = s.find_first_of(" \t\r\n", i);
      m.DistroVersion = s.substr(i + 6, e == std::string::npos ? std::string::npos : e - i - 6);
    }
  } else if (d == "wdmycloud") {
    m.DistroName = d;
    m.DistroVersion = ReadTrimmed("/etc/version");
  } else {
    std::string file = d == "synology" ? "/etc.defaults/VERSION"
                       : d == "openwrt" ? "/etc/openwrt_release"
                       : d == "unraid"  ? "/etc/unraid-version"
                                        : "/etc/os-release";
    std::map<std::string, std::string> kv;
    for (const auto& line : Lines(file)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      kv[line.substr(0, eq)] = Trim(std::string_view(line).substr(eq + 1), "\"'");
    }
    std::string code = kv["VERSION_CODENAME"], ver = kv["VERSION_ID"], id = kv["ID"];
    if ((id.empty() || id == "centos") && ver.empty()) {
      if (auto c = ReadTrimmed("/etc/centos-release"); !c.empty()) ver = c;
    }
    if (id == "debian") {
      if (auto dv = ReadTrimmed("/etc/debian_version"); !dv.empty()) {
        if (std::isdigit(static_cast<unsigned char>(dv[0]))) ver = dv;
        else if (code.empty()) code = dv;
      }
    }
    const std::string& pretty = kv["PRETTY_NAME"];
    if (!pretty.empty() && ver.empty() && !pretty.ends_with("/sid")) ver = pretty;
    if (d == "openwrt") ver = kv["DISTRIB_RELEASE"];
    if (d == "synology") ver = kv["productversion"];
    if (d == "unraid") ver = kv["version"];
    m = {id.empty() ? d : id, ver, code};
  }
  MutexLock l(mu_);
  version_ = m;
  return m;
}

std::string Prober::DeviceModel() {
  {
    MutexLock l(mu_);
    if (!deviceModel_.empty()) return deviceModel_;
  }
  constexpr std::string_view kStrip("\0\r\n\t ", 5);
  for (const char* p : {"/proc/sys/kernel/syno_hw_version", "/sys/firmware/devicetree/base/model"}) {
    std::ifstream f(Path(p), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string m = Trim(s, kStrip);
    if (!m.empty()) {
      MutexLock l(mu_);
      deviceModel_ = m;
      return m;
    }
  }
  return "";
}

bool Prober::DisabledEtcAptSource() {
  std::string p = Path("/etc/apt/sources.list.d/corvane.list");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int64_t mod = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    MutexLock l(mu_);
    if (apt_ && apt_->first == mod) return apt_->second;
  }
  std::ifstream f(p);
  if (!f) return false;
  bool disabled = false, active = false;
  for (std::string line; std::getline(f, line);) {
    if (line.size() > 64 * 1024) break;
    std::string t = Trim(line);
    if (!t.empty() && t[0] != '#') {
      active = true;
      break;
    }
    if (t.find("# disabled on upgrade") != std::string::npos) disabled = true;
  }
  bool answer = !active && disabled;
  MutexLock l(mu_);
  apt_ = {mod, answer};
  return answer;
}

std::string Prober::LookPath(std::string_view name) {
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + std::string(name);
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

bool Prober::IsSELinuxEnforcing() {
  std::string bin = LookPath("getenforce");
  if (bin.empty()) return false;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), env_.clock);
  auto out = env_.run ? env_.run(ctx, bin, {}) : osuser::RunCommand(ctx, bin, {});
  cancel();
  return out.ok() && Trim(*out) == "Enforcing";
}

bool Prober::IsNATLabGuestVM() {
  std::string d = env_.distro;
  if (d.empty() && env_.root.empty()) d = std::string(distro::Get());
  if (d != distro::Gokrazy) return false;
  std::ifstream f(Path("/proc/cmdline"), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s.find("corvane-tta=1") != std::string::npos;
}

bool Prober::IsInVM86() {
  {
    MutexLock l(mu_);
    if (inVM86_) return *inVM86_;
  }
  const bool v = DeviceModel() == "copy-v86";
  MutexLock l(mu_);
  if (!inVM86_) inVM86_ = v;
  return *inVM86_;
}

std::string Prober::PackageType() {
  MutexLock l(mu_);
  if (!package_.empty()) return package_;
  if (!Getenv("SNAP_NAME").empty() && !Getenv("SNAP").empty()) package_ = "snap";
  return package_;
}

void Prober::SetPackage(std::string p) {
  MutexLock l(mu_);
  package_ = std::move(p);
}

Prober& Default() {
  static Prober* p = new Prober(ProbeEnv{});
  return *p;
}

namespace {
const struct utsname& Uname() {
  static const struct utsname u = [] {
    struct utsname v {};
    ::uname(&v);
    return v;
  }();
  return u;
}
}  // namespace

std::string GetOSVersion() { return Uname().release; }
std::string GetEnvType() { return Default().EnvType(); }
bool IsNATLabGuestVM() { return Default().IsNATLabGuestVM(); }
bool IsInVM86() { return Default().IsInVM86(); }
std::string FirewallMode() { return {}; }
void SetPackage(std::string p) { Default().SetPackage(std::move(p)); }

Result<std::string> Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return ErrnoErr(errno, "gethostname");
  return std::string(buf);
}

vellcfg::Hostinfo New() {
  Prober& p = Default();
  vellcfg::Hostinfo hi;
  hi.IPNVersion = version::Long();
  if (auto h = Hostname(); h.ok()) hi.Hostname = dnsname::FirstLabel(*h);
  hi.OS = "linux";
  hi.OSVersion = GetOSVersion();
  hi.Container = opt::Bool(p.Container());
  VersionMeta m = p.Version();
  hi.Distro = m.DistroName;
  hi.DistroVersion = m.DistroVersion;
  hi.DistroCodeName = m.DistroCodeName;
  hi.Env = p.EnvType();
  hi.Desktop = opt::Bool(p.Desktop());
  hi.Package = p.PackageType();
  hi.DeviceModel = p.DeviceModel();
  hi.GoArch = std::string(version::Arch());
  hi.GoArchVar = std::string(version::detail::CompiledArchVariant(version::Arch()));
  hi.GoVersion = std::string(version::Toolchain());
  hi.Machine = Uname().machine;
  hi.Cloud = std::string(cloudenv::Get().String());
  hi.NoLogsNoSupport = envknob::NoLogsNoSupport();
  hi.AllowsUpdate = envknob::AllowsRemoteUpdate();
  return hi;
}

}  // namespace hollin::hostinfo
