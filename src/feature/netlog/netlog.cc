#include "feature/netlog/netlog.h"

#include "base/context.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "feature/feature.h"

namespace hollin::netlog {

namespace {

class TunDevice final : public Device {
 public:
  explicit TunDevice(cvtun::Wrapper* w) : w_(w) {}
  void SetConnectionCounter(ConnectionCounter c) override { w_->SetConnectionCounter(std::move(c)); }

 private:
  cvtun::Wrapper* w_;
};

class SockDevice final : public Device {
 public:
  explicit SockDevice(wgengine::MagicConn* m) : m_(m) {}
  void SetConnectionCounter(ConnectionCounter c) override { m_->SetConnectionCounter(std::move(c)); }

 private:
  wgengine::MagicConn* m_;
};

class netLogger final : public wgengine::NetLogger {
 public:
  netLogger(wgengine::NetLoggerDeps deps, LoggerOptions opts)
      : deps_(std::move(deps)), logger_(std::move(opts)) {
    if (!deps_.logf) deps_.logf = Discard();
    if (deps_.Tun) tun_.emplace(deps_.Tun);
    if (deps_.Sock) sock_.emplace(deps_.Sock);
  }

  bool Reconfig(const router::Config& cfg, bool routerChanged) override {
    MutexLock l(mu_);
    std::shared_ptr<wgengine::NetLogSource> src = deps_.Source ? deps_.Source() : nullptr;
    wgengine::NetLogIDSet ids;
    if (src) ids = src->NetLogIDs();
    if (!ids.OK) ids = {};
    const bool newValid = !ids.NodeID.IsZero() && !ids.DomainID.IsZero();
    const bool oldValid = !nodeID_.IsZero() && !domainID_.IsZero();
    const bool changed = ids.NodeID != nodeID_ || ids.DomainID != domainID_ ||
                         ids.LogExitFlows != logExitFlows_;
    const bool restart = newValid && oldValid && changed;
    nodeID_ = ids.NodeID;
    domainID_ = ids.DomainID;
    logExitFlows_ = ids.LogExitFlows;
    shouldRun_ = newValid && !(cfg == router::Config{}) && !envknob::NoLogsNoSupport();

    if (restart && logger_.Running()) {
      deps_.logf("wgengine: Reconfig: shutting down network logger");
      stopLocked();
    }
    if (shouldRun_ && !logger_.Running()) {
      deps_.logf("wgengine: Reconfig: starting up network logger (node:%s vellnet:%s)",
                 nodeID_.Public().String(), domainID_.Public().String());
      StartupOptions so;
      so.logf = deps_.logf;
      so.Source = src;
      so.Tun = tun_ ? &*tun_ : nullptr;
      so.Sock = sock_ ? &*sock_ : nullptr;
      so.NetMon = deps_.NetMon;
      so.Health = deps_.Health;
      so.Bus = deps_.Bus;
      so.LogExitFlows = logExitFlows_;
      so.NodeID = nodeID_;
      so.DomainID = domainID_;
      if (Error err = logger_.Startup(std::move(so))) {
        deps_.logf("wgengine: Reconfig: error starting up network logger: %v", err);
      }
      logger_.ReconfigRoutes(cfg);
    } else if (routerChanged && logger_.Running()) {
      logger_.ReconfigRoutes(cfg);
    }
    return changed;
  }

  void ReconfigDone() override {
    MutexLock l(mu_);
    if (!shouldRun_ && logger_.Running()) {
      deps_.logf("wgengine: Reconfig: shutting down network logger");
      stopLocked();
    }
  }

  void Shutdown() override {
    MutexLock l(mu_);
    stopLocked();
  }

 private:
  void stopLocked() HOLLIN_REQUIRES(mu_) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    if (Error err = logger_.Shutdown(ctx)) {
      deps_.logf("wgengine: error shutting down network logger: %v", err);
    }
    cancel();
  }

  Mutex mu_;
  wgengine::NetLoggerDeps deps_;
  std::optional<TunDevice> tun_;
  std::optional<SockDevice> sock_;
  Logger logger_;
  logid::PrivateID nodeID_ HOLLIN_GUARDED_BY(mu_);
  logid::PrivateID domainID_ HOLLIN_GUARDED_BY(mu_);
  bool logExitFlows_ HOLLIN_GUARDED_BY(mu_) = false;
  bool shouldRun_ HOLLIN_GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<wgengine::NetLogger> newNetLogger(wgengine::NetLoggerDeps deps,
                                                  LoggerOptions opts) {
  return std::make_shared<netLogger>(std::move(deps), std::move(opts));
}

void Init() {
  feature::Registration r = feature::Register("netlog");
  if (!r) return;
  r.Set(wgengine::HookNewNetLogger,
        [](wgengine::NetLoggerDeps deps) { return newNetLogger(std::move(deps)); });
}

}  // namespace hollin::netlog
