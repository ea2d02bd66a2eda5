// The node's version texts and a few facts about the build and the platform.
//
// The versions come from the base version and the build information the build embeds (revision,
// commit time, modified flag): for a build from a modified tree at a commit dated 2026-12-10,
// Short() is "1.104.4-dev20261210" and Long() "1.104.4-dev20261210-g<9 hex digits>-dirty". A build
// without that information reports "1.104.4-ERR-BuildInfo" for both.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::version {

// The release this code corresponds to.
std::string_view BaseVersion();

// Computed once; the same text for the life of the process.
const std::string& Short();
const std::string& Long();
// Whether the minor number of Short() is odd.
bool IsUnstableBuild();

// The platform: always Linux here, whatever the device calls itself.
std::string_view OS();
bool IsSandboxedMacOS();
bool IsMacSys();
bool IsMacAppStore();
bool IsAppleTV();
bool IsWindowsGUI();

// One setting of the embedded build record ("vcs.revision", "vcs.time", "vcs.modified", "arch",
// "os", "toolchain", and ArchVariantSettingPrefix plus the upper-cased architecture).
struct BuildSetting {
  std::string key;
  std::string value;
  bool operator==(const BuildSetting&) const = default;
};

// The build record's settings, in the order the build wrote them; empty without a record.
const std::vector<BuildSetting>& BuildSettings();
// The value of one build setting, or empty.
std::string_view BuildSettingValue(std::string_view key);

// The settings key prefix of the architecture variant level: "arch.variant." + "ARM64" -> "v8.0".
inline constexpr std::string_view ArchVariantSettingPrefix = "arch.variant.";

// The processor architecture the library was built for, in the system's names ("arm64",
// "amd64", ...).
std::string_view Arch();
// The toolchain that built the library ("GNU 12.2.0").
std::string_view Toolchain();

// The path of the node code's own module; a main module with this path marks a build of the node
// itself ("t" in Long), any other the node embedded in a host application ("g").
inline constexpr std::string_view NodeModulePath = "corvane.com";

// What the build record says about the checkout, read once.
struct EmbeddedInfo {
  bool valid = false;
  std::string mainModule;
  std::string commit;      // revision, hex
  std::string commitDate;  // YYYYMMDD
  std::string commitTime;  // as recorded, "2026-12-10T08:30:00Z"
  bool dirty = false;
  bool operator==(const EmbeddedInfo&) const = default;
};
const EmbeddedInfo& GetEmbeddedInfo();

// The pieces behind the cached values, for tests and tools.
namespace detail {

// Build-time overrides; all empty or false in this system.
struct Overrides {
  std::string_view shortVersion;
  std::string_view longVersion;
  std::string_view commit;
  std::string_view extraCommit;
  bool dirty = false;
};

// Fills EmbeddedInfo from a build record (none: hasRecord false); invalid unless both the commit
// and the commit date are known, and then every field is zero.
EmbeddedInfo InfoFromSettings(bool hasRecord, std::string_view mainModule,
                              std::span<const BuildSetting> settings);
std::string MakeShort(std::string_view base, const EmbeddedInfo& info, const Overrides& o);
std::string MakeLong(std::string_view base, const EmbeddedInfo& info, const Overrides& o);
bool IsUnstable(std::string_view shortVersion);
// The variant level the compiler targets for arch ("v8.0" for plain arm64, "v1" .. "v4" for
// amd64), or empty when unknown.
std::string_view CompiledArchVariant(std::string_view arch);

}  // namespace detail

}  // namespace hollin::version
