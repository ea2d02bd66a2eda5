#include "ipn/ipnlocal/extension_host.h"

#include <algorithm>
#include <typeinfo>

#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {
namespace {

class execQueueAdapter final : public execQueue {
 public:
  void Add(std::function<void()> f) override { q_.Add(std::move(f)); }
  void Shutdown() override { q_.Shutdown(); }
  Error Wait(const Context& ctx) override { return q_.Wait(ctx); }
  Error ShutdownAndWait(const Context& ctx) override { return q_.ShutdownAndWait(ctx); }

 private:
  execqueue::ExecQueue q_;
};

ipn::PrefsView stripKeys(const ipn::PrefsView& p) {
  if (!p.Valid()) return p;
  ipn::Prefs c = (*p.AsStruct());
  if (c.Persist) {
    c.Persist->PrivateNodeKey = key::NodePrivate();
    c.Persist->OldPrivateNodeKey = key::NodePrivate();
    c.Persist->NetworkLockKey = key::NLPrivate();
    c.Persist->AttestationKey = {};
  }
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(c)));
}

}  // namespace

Result<std::shared_ptr<ExtensionHost>> ExtensionHost::newExtensionHost(
    Logf logf, Backend* b, const std::vector<ipnext::Definition>* defs,
    std::unique_ptr<execQueue> queue) {
  if (!queue) queue = std::make_unique<execQueueAdapter>();
  auto h = std::make_shared<ExtensionHost>(token{}, logf, b, std::move(queue));
  std::vector<ipnext::Definition> registered;
  if (defs == nullptr) {
    ipnext::Extensions([&](const ipnext::Definition& d) {
      registered.push_back(d);
      return true;
    });
    defs = &registered;
  }
  for (const auto& d : *defs) {
    auto ext = d.MakeExtension(logf, *b);
    if (!ext.ok()) {
      if (Is(ext.err(), ipnext::ErrExtensionSkipped())) {
        h->logf_("%q: %v", d.Name(), ext.err());
        continue;
      }
      return Errorf("failed to create %q extension: %v", d.Name(), ext.err());
    }
    std::shared_ptr<ipnext::Extension> e = *ext;
    h->allExtensions_.push_back(e);
    if (e->Name() != d.Name()) {
      return Errorf("extension name %q does not match the registered name %q", e->Name(), d.Name());
    }
    {
      MutexLock l(h->mu_);
      if (h->extensionsByName_.count(e->Name()) != 0) {
        return Errorf("duplicate extension name %q", e->Name());
      }
      h->extensionsByName_[e->Name()] = e;
    }
    const ipnext::Extension& made = *e;
    std::type_index t(typeid(made));
    MutexLock l(h->extByTypeMu_);
    if (h->extByType_.count(t) != 0 && dynamic_cast<PermitDoubleRegister*>(e.get()) == nullptr) {
      return Errorf("duplicate extension type %v", t.name());
    }
    h->extByType_.insert_or_assign(t, e);
  }
  return h;
}

ExtensionHost::ExtensionHost(token, Logf logf, Backend* b, std::unique_ptr<execQueue> queue)
    : b_(b), logf_(WithPrefix(std::move(logf), "ipnext: ")), workQueue_(std::move(queue)) {
  MutexLock l(mu_);
  currentProfile_ = ipn::View(std::make_shared<const ipn::LoginProfile>());
  currentPrefs_ = defaultPrefs();
}

ExtensionHost::~ExtensionHost() = default;

void ExtensionHost::enqueueBackendOperation(std::function<void(Backend&)> op) {
  if (!op) Fatal("nil backend operation");
  Backend* b = b_;
  workQueue_->Add([b, op = std::move(op)] { op(*b); });
}

void ExtensionHost::Init() {
  initOnce_.Do([this] { init(); });
}

void ExtensionHost::init() {
  for (const auto& e : allExtensions_) {
    if (Error err = e->Init(*this)) {
      if (Is(err, ipnext::ErrExtensionSkipped())) {
        logf_("%q: %v", e->Name(), err);
      } else {
        logf_("%q init failed: %v", e->Name(), err);
      }
      continue;
    }
    MutexLock l(mu_);
    activeExtensions_.push_back(e);
  }
  std::string names;
  std::vector<std::function<void(Backend&)>> work;
  {
    MutexLock l(mu_);
    for (size_t i = 0; i < activeExtensions_.size(); ++i) {
      if (i) names += ", ";
      names += activeExtensions_[i]->Name();
    }
    work = std::move(postInitWorkQueue_);
    postInitWorkQueue_.clear();
    initialized_.store(true);
  }
  logf_("active extensions: %v", names);
  enqueueBackendOperation([work = std::move(work)](Backend& b) {
    for (const auto& f : work) f(b);
  });
  initDone_.store(true);
}

void ExtensionHost::Shutdown() {
  initOnce_.Do([] {});
  shutdownOnce_.Do([this] { shutdown(); });
}

void ExtensionHost::shutdown() {
  shuttingDown_.store(true);
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), &b_->Clock());
    Error err = workQueue_->ShutdownAndWait(ctx);
    cancel();
    if (err) logf_("work queue shutdown failed: %v", err);
  }
  std::vector<std::shared_ptr<ipnext::Extension>> exts;
  {
    MutexLock l(mu_);
    exts = activeExtensions_;
  }
  for (auto it = exts.rbegin(); it != exts.rend(); ++it) {
    if (Error err = (*it)->Shutdown()) logf_("%q: shutdown callback failed: %v", (*it)->Name(), err);
  }
}

std::shared_ptr<ipnext::Extension> ExtensionHost::extensionOfType(std::type_index t) const {
  MutexLock l(extByTypeMu_);
  auto it = extByType_.find(t);
  return it == extByType_.end() ? nullptr : it->second;
}

std::vector<std::string> ExtensionHost::activeNames() {
  MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& e : activeExtensions_) out.push_back(e->Name());
  return out;
}

std::pair<ipn::LoginProfileView, ipn::PrefsView> ExtensionHost::currentState() {
  MutexLock l(mu_);
  return {currentProfile_, currentPrefs_};
}

void ExtensionHost::NotifyProfileChange(const ipn::LoginProfileView& profile,
                                        const ipn::PrefsView& prefs, bool sameNode) {
  if (!active()) return;
  ipn::PrefsView p = stripKeys(prefs);
  {
    MutexLock l(mu_);
    currentProfile_ = profile;
    currentPrefs_ = p;
  }
  for (const auto& f : hooks_.ProfileStateChange) f(profile, p, sameNode);
}

void ExtensionHost::NotifyProfilePrefsChanged(const ipn::LoginProfileView& profile,
                                              const ipn::PrefsView&, const ipn::PrefsView& newPrefs) {
  NotifyProfileChange(profile, newPrefs, true);
}

std::vector<std::function<void()>> ExtensionHost::NotifyNewControlClient(
    controlclient::Client& cc, const ipn::LoginProfileView& profile) {
  std::vector<std::function<void()>> out;
  if (!active()) return out;
  for (const auto& f : hooks_.NewControlClient) {
    if (auto fn = f(cc, profile)) out.push_back(std::move(fn));
  }
  return out;
}

ipnext::AuditLogFunc ExtensionHost::AuditLogger() {
  if (!active()) {
    return [](const vellcfg::ClientAuditAction&, std::string_view) { return Error(); };
  }
  std::vector<ipnext::AuditLogFunc> fns;
  for (const auto& p : hooks_.AuditLoggers) {
    if (auto f = p()) fns.push_back(std::move(f));
  }
  Logf lf = logf_;
  return [lf, fns](const vellcfg::ClientAuditAction& action, std::string_view details) {
    lf("auditlog: %v: %v", action, details);
    std::vector<Error> errs;
    for (const auto& f : fns) {
      if (Error err = f(action, details)) errs.push_back(err);
    }
    return Join(errs);
  };
}

void ExtensionHost::AuthReconfigAsync() {
  if (hasPendingAuthReconfig_.exchange(true)) return;
  enqueueBackendOperation([this](Backend& b) {
    hasPendingAuthReconfig_.store(false);
    b.authReconfig();
  });
}

void ExtensionHost::SendNotifyAsync(const ipn::Notify& n) {
  enqueueBackendOperation([n](Backend& b) { b.SendNotify(n); });
}

std::shared_ptr<ipnext::Extension> ExtensionHost::FindExtensionByName(std::string_view name) {
  MutexLock l(mu_);
  auto it = extensionsByName_.find(name);
  return it == extensionsByName_.end() ? nullptr : it->second;
}

bool ExtensionHost::FindMatchingExtension(
    const std::function<bool(const std::shared_ptr<ipnext::Extension>&)>& match) {
  std::vector<std::shared_ptr<ipnext::Extension>> exts;
  {
    MutexLock l(mu_);
    exts = activeExtensions_;
  }
  return std::any_of(exts.begin(), exts.end(), match);
}

ipn::PrefsView ExtensionHost::CurrentPrefs() {
  MutexLock l(mu_);
  return currentPrefs_;
}

std::pair<ipn::LoginProfileView, ipn::PrefsView> ExtensionHost::CurrentProfileState() {
  return currentState();
}

void ExtensionHost::SwitchToBestProfileAsync(std::string_view reason) {
  std::string r(reason);
  enqueueBackendOperation([r](Backend& b) { b.SwitchToBestProfile(r); });
}

}  // namespace hollin::ipnlocal
