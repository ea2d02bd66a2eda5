// This machine described as a host-information record, and the small host probes behind it. Every
// probe reads local files, variables or a local command's output and never fails: a missing file
// or a failed command is the negative answer. Probes run through a Prober, whose file root,
// variables, clock and command runner tests replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "vellcfg/hostinfo.h"

namespace hollin::hostinfo {

struct VersionMeta {
  std::string DistroName;
  std::string DistroVersion;
  std::string DistroCodeName;
  bool operator==(const VersionMeta&) const = default;
};

struct ProbeEnv {
  std::string root;                                        // "" is the real file tree
  std::function<std::string(std::string_view)> getenv;     // null: envknob::Getenv
  // Runs an absolute path with arguments (no shell); null: osuser::RunCommand.
  std::function<Result<std::string>(const Context&, const std::string&,
                                    const std::vector<std::string>&)>
      run;
  Clock* clock = nullptr;  // null: DefaultClock()
  std::string distro;      // the distribution name; empty: distro::Get() for the real tree
};

class Prober {
 public:
  explicit Prober(ProbeEnv env);

  // The hosting-environment code ("kn", "lm", ... or empty), computed once.
  std::string EnvType();
  // "true" or "false", computed once.
  std::string Container();
  VersionMeta Version();
  std::string DeviceModel();
  // Whether the product's apt source exists and every entry was disabled by an upgrade; re-read
  // when the file's modification time changes.
  bool DisabledEtcAptSource();
  // "getenforce" prints exactly "Enforcing".
  bool IsSELinuxEnforcing();
  // A gokrazy guest started by the NAT test lab: its kernel command line says "corvane-tta=1".
  bool IsNATLabGuestVM();
  // The device model is "copy-v86" (the in-browser emulator), computed once.
  bool IsInVM86();
  // "true" when a login session is graphical (loginctl, 100 ms in all) or a display socket is in
  // /proc/net/unix; kept only once 60 s have passed since the prober was made.
  std::string Desktop();
  // "snap" under snapd, else what SetPackage stored.
  std::string PackageType();
  void SetPackage(std::string p);

  // The absolute path of name on PATH, or empty.
  std::string LookPath(std::string_view name);

 private:
  std::string Path(std::string_view p) const { return env_.root + std::string(p); }
  std::string Getenv(std::string_view k) const;
  std::vector<std::string> Lines(std::string_view path) const;
  std::string ReadTrimmed(std::string_view path) const;

  ProbeEnv env_;
  Mutex mu_;
  std::optional<std::string> envType_ HOLLIN_GUARDED_BY(mu_);
  std::optional<std::string> container_ HOLLIN_GUARDED_BY(mu_);
  std::optional<VersionMeta> version_ HOLLIN_GUARDED_BY(mu_);
  std::string deviceModel_ HOLLIN_GUARDED_BY(mu_);
  std::optional<bool> inVM86_ HOLLIN_GUARDED_BY(mu_);
  std::string package_ HOLLIN_GUARDED_BY(mu_);
  std::optional<std::pair<int64_t, bool>> apt_ HOLLIN_GUARDED_BY(mu_);  // (mtime ns, disabled)
  std::optional<std::string> desktop_ HOLLIN_GUARDED_BY(mu_);
  Time loaded_;
};

// The process's prober over the real host.
Prober& Default();

// A new record for this machine.
vellcfg::Hostinfo New();
// The kernel release (uname), computed once.
std::string GetOSVersion();
std::string GetEnvType();
bool IsNATLabGuestVM();
bool IsInVM86();
// The host's firewall mode; nothing in this system sets one, so it is empty.
std::string FirewallMode();
Result<std::string> Hostname();
void SetPackage(std::string p);

}  // namespace hollin::hostinfo
