// Serve listeners: on a node with a real TUN interface, one socket per node address and serve port,
// rebinding with back-off, each accepted connection handed to the serve handler.
#include "base/net/sock.h"
#include "base/task.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_access.h"

namespace hollin::ipnlocal {

localListener::localListener(LocalBackend* b, netip::AddrPort ap_, const Context& parent, Logf logf,
                             std::string backoffName, std::function<Error(net::ConnPtr)> handler,
                             bool allowAllInterfaces)
    : ap(ap_),
      b_(b),
      logf_(logf),
      bo_(std::move(backoffName), logf, std::chrono::seconds(30)),
      handler_(std::move(handler)),
      allowAllInterfaces_(allowAllInterfaces) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  bo_.Clock = &DefaultClock();
}

bool localListener::shouldWarnAboutListenError(const Error&) {
  return serveAccess::interfaceHasIP(*b_, ap.Addr());
}

void localListener::Run() {
  struct onReturn {
    Signal& s;
    ~onReturn() { s.Close(); }
  } closeDone{done_};
  for (;;) {
    net::ListenConfig lc;
    const std::string network = ap.Addr().Is4() ? "tcp4" : "tcp6";
    if (ctx_.Err()) {
      logf_("localListener context closed before binding");
      return;
    }
    auto ln = lc.Listen(ctx_, network, ap.String());
    if (!ln) {
      if (shouldWarnAboutListenError(ln.err())) {
        logf_("localListener failed to listen on %v, backing off: %v", ap, ln.err());
      }
      bo_.BackOff(ctx_, ln.err());
      continue;
    }
    std::shared_ptr<net::TCPListener> l = *ln;
    {
      MutexLock g(mu_);
      closeListener_ = [l] { (void)l->Close(); };
    }
    // Close may have run between the bind and the store above: it then found no socket to close.
    if (ctx_.Err()) {
      std::function<void()> f;
      {
        MutexLock g(mu_);
        f = std::exchange(closeListener_, nullptr);
      }
      if (f) f();
      return;
    }
    logf_("listening on %v", ap);
    Error err = handleListenersAccept(l);
    if (ctx_.Err()) return;
    logf_("localListener accept error, retrying: %v", err);
    {
      MutexLock g(mu_);
      closeListener_ = nullptr;
    }
    (void)l->Close();
  }
}

Error localListener::handleListenersAccept(const net::ListenerPtr& ln) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) return c.err();
    b_->taskTracker().Spawn("serve.localListener.conn", [h = handler_, c = *c] { (void)h(c); });
  }
}

void localListener::Close() {
  cancel_();
  std::function<void()> f;
  {
    MutexLock g(mu_);
    f = std::exchange(closeListener_, nullptr);
  }
  if (f) f();
}

void localBackendImpl::updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports) {
  if (onlyNetstack() || shutdownCalled) return;
  for (auto it = serveListeners.begin(); it != serveListeners.end();) {
    if (std::find(ports.begin(), ports.end(), it->first.Port()) != ports.end()) {
      ++it;
      continue;
    }
    logf("closing listener %v", it->first);
    it->second->Close();
    it = serveListeners.erase(it);
  }
  auto nm = currentNode()->NetMap();
  if (!nm) return logf("netMap is nil");
  if (!nm->SelfNode) return logf("netMap SelfNode is nil");
  for (const auto& pfx : nm->SelfNode->Addresses.value_or(std::vector<netip::Prefix>{})) {
    for (uint16_t port : ports) {
      const auto ap = netip::AddrPortFrom(pfx.Addr(), port);
      if (serveListeners.count(ap)) continue;
      localBackendImpl* b = this;
      auto handler = [b, port](net::ConnPtr c) -> Error {
        auto ra = c->RemoteAddr();
        auto src = ra ? ra->IPPort() : std::nullopt;
        auto h = src ? b->tcpHandlerForServe(port, *src, nullptr) : nullptr;
        if (h) return h(std::move(c));
        b->logf_()("[unexpected] local-serve: no handler for %v to port %v", ra ? ra->String() : "", port);
        (void)c->Close();
        return {};
      };
      auto ll = std::make_shared<localListener>(this, ap, ctx_, logf, "serve-listener",
                                                handler, knobServeAllowAllInterfaces());
      serveListeners[ap] = ll;
      taskTracker_.Spawn("serve.localListener", [ll] { ll->Run(); });
    }
  }
}

void localBackendImpl::serveListenersShutdown() {
  std::vector<std::shared_ptr<localListener>> lns;
  {
    MutexLock l(mu);
    for (auto& [ap, ln] : serveListeners) {
      ln->Close();
      lns.push_back(ln);
    }
    serveListeners.clear();
  }
  // Their tasks use the backend and its log function: none may outlive the shutdown.
  for (const auto& ln : lns) ln->Wait();
}

}  // namespace hollin::ipnlocal
