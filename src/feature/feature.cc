#include "feature/feature.h"

#include <algorithm>
#include <cctype>

#include "base/sync.h"
#include "envknob/envknob.h"

namespace hollin::feature {

namespace {

constinit envknob::StringKnob disableFeature("CV_DISABLE_FEATURE");

// Written only during load-time initialisation.
std::map<std::string, bool>& registry() {
  static auto* r = new std::map<std::string, bool>();
  return *r;
}

const std::vector<std::string>& disabledSet() {
  static const auto* s = new std::vector<std::string>(ParseDisabled(disableFeature()));
  return *s;
}

}  // namespace

void Init() { disableFeature.Register(); }

std::string NormalizeName(std::string_view name) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  std::string s(name);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kOmit = "cv_omit_";
  if (s.size() >= kOmit.size() && s.compare(0, kOmit.size(), kOmit) == 0) s.erase(0, kOmit.size());
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> ParseDisabled(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string n = NormalizeName(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!n.empty()) out.push_back(std::move(n));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Disabled(std::string_view name) {
  const auto& s = disabledSet();
  return std::binary_search(s.begin(), s.end(), NormalizeName(name));
}

std::vector<std::string> EnvDisabled() { return disabledSet(); }

Registration Register(std::string_view name) {
  if (Disabled(name)) return Registration(std::string(name), false);
  auto [it, inserted] = registry().emplace(std::string(name), true);
  if (!inserted) Fatal("duplicate feature registration for " + std::string(name));
  return Registration(std::string(name), true);
}

bool IsRegistered(std::string_view name) { return registry().count(std::string(name)) > 0; }

const std::map<std::string, bool>& Registered() { return registry(); }

bool CanAutoUpdate() {
  // Not a registered knob: the switch is read from the environment once.
  static const bool allow = envknob::Getenv("CV_TEST_ALLOW_AUTO_UPDATE") == "1";
  if (allow) return true;
  if (auto [f, ok] = HookCanAutoUpdate.GetOk(); ok) return f();
  return false;
}

}  // namespace hollin::feature
