// The extension host: builds the registered extensions at backend construction, initialises them
// at the first start, tells them about profile, preference and control-client changes and shuts
// them down in reverse order. Its lock comes after the backend's.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "base/sync.h"
#include "ipn/ipn_view.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/notify.h"
#include "util/execqueue/execqueue.h"

namespace hollin::ipnlocal {

// What the host needs of the backend.
class Backend : public ipnext::SafeBackend {
 public:
  virtual ipnext::NodeBackend& NodeBackendOf() = 0;
  virtual void SendNotify(const ipn::Notify& n) = 0;
  virtual void SwitchToBestProfile(std::string_view reason) = 0;
  virtual void authReconfig() = 0;
};

// The serial queue the host runs backend operations on.
class execQueue {
 public:
  virtual ~execQueue() = default;
  virtual void Add(std::function<void()> f) = 0;
  virtual void Shutdown() = 0;
  virtual Error Wait(const Context& ctx) = 0;
  // Shuts down and waits for the running operation; ctx's error when ctx ends first.
  virtual Error ShutdownAndWait(const Context& ctx) = 0;
};

// An extension that may be registered twice under its type offers this.
class PermitDoubleRegister {
 public:
  virtual ~PermitDoubleRegister() = default;
  virtual void permitDoubleRegister() = 0;
};

class ExtensionHost final : public ipnext::Host,
                            public ipnext::ExtensionServices,
                            public ipnext::ProfileServices {
  struct token {};

 public:
  // defs: the definitions to build; none means the registered ones. queue: none means an
  // ExecQueue. The 5 s shutdown wait runs on b's clock.
  static Result<std::shared_ptr<ExtensionHost>> newExtensionHost(
      Logf logf, Backend* b, const std::vector<ipnext::Definition>* defs = nullptr,
      std::unique_ptr<execQueue> queue = nullptr);
  ExtensionHost(token, Logf logf, Backend* b, std::unique_ptr<execQueue> queue);
  ~ExtensionHost() override;

  void Init();
  void Shutdown();
  ipnext::Hooks& Hooks() override { return hooks_; }
  // nullptr when none.
  std::shared_ptr<ipnext::Extension> extensionOfType(std::type_index t) const;

  void NotifyProfileChange(const ipn::LoginProfileView& profile, const ipn::PrefsView& prefs,
                           bool sameNode);
  void NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile,
                                 const ipn::PrefsView& oldPrefs, const ipn::PrefsView& newPrefs);
  std::vector<std::function<void()>> NotifyNewControlClient(controlclient::Client& cc,
                                                            const ipn::LoginProfileView& profile);
  bool active() const { return !shuttingDown_.load(); }
  bool initDone() const { return initDone_.load(); }
  std::vector<std::string> activeNames();
  std::pair<ipn::LoginProfileView, ipn::PrefsView> currentState();

  // ipnext::Host
  ipnext::AuditLogFunc AuditLogger() override;
  void AuthReconfigAsync() override;
  ipnext::ExtensionServices& Extensions() override { return *this; }
  ipnext::NodeBackend& NodeBackend() override { return b_->NodeBackendOf(); }
  ipnext::ProfileServices& Profiles() override { return *this; }
  void SendNotifyAsync(const ipn::Notify& n) override;

  // ipnext::ExtensionServices
  std::shared_ptr<ipnext::Extension> FindExtensionByName(std::string_view name) override;
  bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) override;

  // ipnext::ProfileServices
  ipn::PrefsView CurrentPrefs() override;
  std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() override;
  void SwitchToBestProfileAsync(std::string_view reason) override;

 private:
  void init();
  void shutdown();
  void enqueueBackendOperation(std::function<void(Backend&)> op);

  Backend* b_;
  ipnext::Hooks hooks_;
  Logf logf_;
  std::vector<std::shared_ptr<ipnext::Extension>> allExtensions_;
  Once initOnce_;
  std::atomic<bool> initDone_{false};
  Once shutdownOnce_;
  std::unique_ptr<execQueue> workQueue_;
  std::atomic<bool> shuttingDown_{false};
  mutable Mutex extByTypeMu_;  // the concurrent type table's own lock
  std::unordered_map<std::type_index, std::shared_ptr<ipnext::Extension>> extByType_
      HOLLIN_GUARDED_BY(extByTypeMu_);
  std::atomic<bool> hasPendingAuthReconfig_{false};

  Mutex mu_;
  std::atomic<bool> initialized_{false};
  std::vector<std::shared_ptr<ipnext::Extension>> activeExtensions_ HOLLIN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ipnext::Extension>, std::less<>> extensionsByName_
      HOLLIN_GUARDED_BY(mu_);
  std::vector<std::function<void(Backend&)>> postInitWorkQueue_ HOLLIN_GUARDED_BY(mu_);
  ipn::LoginProfileView currentProfile_ HOLLIN_GUARDED_BY(mu_);
  ipn::PrefsView currentPrefs_ HOLLIN_GUARDED_BY(mu_);
};

// The extension of type T of a host; nullptr when there is none or no host.
template <class T>
std::shared_ptr<T> GetExt(ExtensionHost* h) {
  if (h == nullptr) return nullptr;
  return std::static_pointer_cast<T>(h->extensionOfType(std::type_index(typeid(T))));
}

}  // namespace hollin::ipnlocal
