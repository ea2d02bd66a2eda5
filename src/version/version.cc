#include "version/version.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strconv.h"
#include "types/lazy/lazy.h"
#include "version/build_record.h"

namespace hollin::version {

namespace {

// Kept as the release file holds it, line end included.
constexpr std::string_view kVersionFile = "1.104.4\n";

constexpr detail::Overrides kOverrides{};

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Build {
  bool hasRecord = false;
  std::string mainModule;
  std::vector<BuildSetting> settings;
};

const Build& GetBuild() {
  static const Build* b = [] {
    auto* out = new Build;
    const detail::BuildRecord* r = detail::EmbeddedBuildRecord();
    if (r == nullptr) return out;
    out->hasRecord = true;
    out->mainModule = std::string(r->mainModule);
    std::string_view arch;
    for (const detail::BuildSettingView& s : r->settings) {
      out->settings.push_back({std::string(s.key), std::string(s.value)});
      if (s.key == "arch") arch = s.value;
    }
    std::string_view variant = detail::CompiledArchVariant(arch);
    if (!arch.empty() && !variant.empty()) {
      out->settings.push_back(
          {std::string(ArchVariantSettingPrefix) + ToUpper(arch), std::string(variant)});
    }
    return out;
  }();
  return *b;
}

}  // namespace

std::string_view BaseVersion() { return TrimSpace(kVersionFile); }

const std::vector<BuildSetting>& BuildSettings() { return GetBuild().settings; }

std::string_view BuildSettingValue(std::string_view key) {
  for (const BuildSetting& s : BuildSettings()) {
    if (s.key == key) return s.value;
  }
  return {};
}

std::string_view Arch() { return BuildSettingValue("arch"); }
std::string_view Toolchain() { return BuildSettingValue("toolchain"); }

const EmbeddedInfo& GetEmbeddedInfo() {
  static lazy::SyncValue<EmbeddedInfo> v;
  return v.Get([] {
    const Build& b = GetBuild();
    return detail::InfoFromSettings(b.hasRecord, b.mainModule, b.settings);
  });
}

const std::string& Short() {
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return detail::MakeShort(BaseVersion(), GetEmbeddedInfo(), kOverrides); });
}

const std::string& Long() {
  static lazy::SyncValue<std::string> v;
  return v.Get([] { return detail::MakeLong(BaseVersion(), GetEmbeddedInfo(), kOverrides); });
}

bool IsUnstableBuild() {
  static lazy::SyncValue<bool> v;
  return v.Get([] { return detail::IsUnstable(Short()); });
}

std::string_view OS() { return "linux"; }
bool IsSandboxedMacOS() { return false; }
bool IsMacSys() { return false; }
bool IsMacAppStore() { return false; }
bool IsAppleTV() { return false; }
bool IsWindowsGUI() { return false; }

namespace detail {

EmbeddedInfo InfoFromSettings(bool hasRecord, std::string_view mainModule,
                              std::span<const BuildSetting> settings) {
  EmbeddedInfo info;
  if (!hasRecord) return info;
  info.mainModule = std::string(mainModule);
  for (const BuildSetting& s : settings) {
    if (s.key == "vcs.revision") {
      info.commit = s.value;
    } else if (s.key == "vcs.time") {
      info.commitTime = s.value;
      if (s.value.size() >= 10) {
        info.commitDate = s.value.substr(0, 10);
        std::erase(info.commitDate, '-');
      }
    } else if (s.key == "vcs.modified") {
      info.dirty = s.value == "true";
    }
  }
  if (info.commit.empty() || info.commitDate.empty()) return EmbeddedInfo{};
  info.valid = true;
  return info;
}

std::string MakeShort(std::string_view base, const EmbeddedInfo& info, const Overrides& o) {
  if (!o.shortVersion.empty()) return std::string(o.shortVersion);
  if (info.valid) return Sprintf("%s-dev%s", base, info.commitDate);
  return Sprintf("%s-ERR-BuildInfo", base);
}

std::string MakeLong(std::string_view base, const EmbeddedInfo& info, const Overrides& o) {
  if (!o.longVersion.empty()) return std::string(o.longVersion);
  if (!info.valid) return Sprintf("%s-ERR-BuildInfo", base);
  std::string_view commit = info.commit;
  if (commit.size() > 9) commit = commit.substr(0, 9);
  std::string_view dirty = (o.dirty || info.dirty) ? "-dirty" : "";
  std::string_view kind = info.mainModule == NodeModulePath ? "t" : "g";
  return Sprintf("%s-dev%s-%s%s%s", base, info.commitDate, kind, commit, dirty);
}

bool IsUnstable(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = v.substr(dot + 1);
  dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  Result<int64_t> minor = ParseInt(rest.substr(0, dot), 10, 64);
  return minor.ok() && *minor % 2 == 1;
}

std::string_view CompiledArchVariant(std::string_view arch) {
  // The baseline levels unless the compiler was told to target more.
  if (arch == "arm64") return "v8.0";
  if (arch == "amd64") {
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__)
    return "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
    return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__)
    return "v2";
#else
    return "v1";
#endif
  }
  return {};
}

}  // namespace detail

}  // namespace hollin::version
