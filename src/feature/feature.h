// Optional features and the hooks they fill.
//
// A feature package registers itself from its Init() and installs its functions through the
// registration it got back:
//
//   void acme::Init() {
//     feature::Registration reg = feature::Register("acme");
//     if (!reg) return;  // switched off by CV_DISABLE_FEATURE
//     reg.Set(ipnlocal::HookGetCertPEM, getCertPEM);
//   }
//
// A consumer asks a hook and takes its ordinary path when it is empty. Installs made through the
// registration of a disabled feature are ignored; direct Set and Add calls from non-feature code
// always take effect. Registration and installs happen only during the library's ordered load-time
// initialisation; afterwards everything here is only read, without locks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/result.h"

namespace hollin::feature {

// A typed, process-wide function slot, set at most once. Constant-initialised, so it may be a
// namespace-scope `constinit` variable.
template <class Sig>
class Hook {
 public:
  constexpr Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Installs f. Aborts if the slot is set already or f is empty.
  void Set(std::function<Sig> f) {
    if (f_) Fatal("Set on already-set feature hook");
    if (!f) Fatal("Set with zero value");
    f_.emplace(std::move(f));
  }
  // The function and whether the slot is set.
  std::pair<std::function<Sig>, bool> GetOk() const {
    if (!f_) return {nullptr, false};
    return {*f_, true};
  }
  // The function, or an empty one.
  std::function<Sig> GetOrNil() const { return f_ ? *f_ : nullptr; }
  bool IsSet() const { return f_.has_value(); }

 private:
  std::optional<std::function<Sig>> f_;
};

// An ordered, append-only list of functions. Constant-initialised like Hook.
template <class Sig>
class Hooks {
 public:
  constexpr Hooks() = default;
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Appends f. Aborts if f is empty.
  void Add(std::function<Sig> f) {
    if (!f) Fatal("Add with zero value");
    if (!fns_) fns_.emplace();
    fns_->push_back(std::move(f));
  }
  // The functions in insertion order.
  std::span<const std::function<Sig>> Fns() const {
    if (!fns_) return {};
    return *fns_;
  }
  auto begin() const { return Fns().begin(); }
  auto end() const { return Fns().end(); }
  size_t size() const { return fns_ ? fns_->size() : 0; }

 private:
  std::optional<std::vector<std::function<Sig>>> fns_;
};

// What Register hands a feature: true when the feature is enabled. Installs through a false
// registration do nothing and never abort.
class Registration {
 public:
  Registration(std::string name, bool enabled) : name_(std::move(name)), enabled_(enabled) {}
  explicit operator bool() const { return enabled_; }
  const std::string& Name() const { return name_; }

  template <class Sig, class F>
  void Set(Hook<Sig>& h, F&& f) const {
    if (enabled_) h.Set(std::function<Sig>(std::forward<F>(f)));
  }
  template <class Sig, class F>
  void Add(Hooks<Sig>& h, F&& f) const {
    if (enabled_) h.Add(std::function<Sig>(std::forward<F>(f)));
  }

 private:
  std::string name_;
  bool enabled_;
};

// Registers the feature unless CV_DISABLE_FEATURE switches it off. A second registration of an
// enabled name aborts with "duplicate feature registration for <name>".
Registration Register(std::string_view name);
// Whether the normalised name is switched off.
bool Disabled(std::string_view name);
// The switched-off names, sorted.
std::vector<std::string> EnvDisabled();
// Whether the name (as given, case-sensitive) is registered.
bool IsRegistered(std::string_view name);
// Every registered feature, name to true.
const std::map<std::string, bool>& Registered();

// The normalised form of a feature name: trimmed, lower case, without a leading "cv_omit_", with
// underscores as hyphens.
std::string NormalizeName(std::string_view name);
// The normalised, non-empty items of a comma-separated list, sorted and without repeats: how
// CV_DISABLE_FEATURE is read.
std::vector<std::string> ParseDisabled(std::string_view value);

// True when CV_TEST_ALLOW_AUTO_UPDATE is exactly "1"; else what the can-auto-update hook says;
// else false.
bool CanAutoUpdate();

// Hands a status line to the service manager's hook, when one is set.
template <class... Args>
void SystemdStatus(std::string_view format, const Args&... args);

// ---- hooks owned here ----

inline constinit Hook<bool()> HookCanAutoUpdate;
inline constinit Hook<void(std::string_view format, std::span<const FmtArg> args)>
    HookSystemdStatus;

// The proxy for a request (none: connect directly).
inline constinit Hook<Result<std::optional<http::URL>>(const http::Request& req)>
    HookProxyFromEnvironment;
// Forgets cached proxy settings (on a network change).
inline constinit Hook<void()> HookProxyInvalidateCache;
// The Proxy-Authorization value for a proxy.
inline constinit Hook<Result<std::string>(const http::URL& proxy)> HookProxyGetAuthHeader;
// Addresses of a proxy this process serves itself, never to be used as its own upstream.
inline constinit Hook<void(const std::vector<std::string>& addrs)> HookProxySetSelfProxy;
// Installs the CONNECT header source on a transport.
inline constinit Hook<void(http::Transport& tr)> HookProxySetTransportGetProxyConnectHeader;

// Registers the package's knob. Called by the library's load-time initialisation before any
// feature package's Init.
void Init();

template <class... Args>
void SystemdStatus(std::string_view format, const Args&... args) {
  auto [f, ok] = HookSystemdStatus.GetOk();
  if (!ok) return;
  const std::array<FmtArg, sizeof...(Args)> a{hollin::detail::MakeFmtArg(args)...};
  f(format, std::span<const FmtArg>(a));
}

}  // namespace hollin::feature
