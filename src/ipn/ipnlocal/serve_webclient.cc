// The backend's side of the device web interface: its server made on first use through the
// feature's hook, one connection at a time, the port-5252 listeners and the login relay.
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/oneconn.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/webclient.h"

namespace hollin::ipnlocal {

void localBackendImpl::ConfigureWebClient(std::shared_ptr<local::Client> lc) {
  MutexLock l(webClient->mu);
  webClient->lc = std::move(lc);
}

Result<http::HandlerPtr> localBackendImpl::webClientGetOrInit() {
  if (!webClientAtomicBool.load()) return NewError("web client not enabled for this device");
  auto wc = webClient;
  MutexLock l(wc->mu);
  if (wc->server) return wc->server->Handler;
  logf("webClientGetOrInit: initializing web ui");
  auto make = HookNewWebClientServer.GetOrNil();
  if (!make) return NewError("web client not available");
  WebClientServerOptions o;
  o.Mode = "manage";
  o.LocalClient = wc->lc;
  o.Logf = logf;
  // The interface's request tasks may outlive a connection, never the backend's owner.
  std::weak_ptr<localBackendImpl> weak = weak_from_this();
  o.NewAuthURL = [weak](const Context& ctx, vellcfg::NodeID src) -> Result<vellcfg::WebClientAuthResponse> {
    auto b = weak.lock();
    if (!b) return NewError("shutting down");
    return b->doWebClientNoiseRequest(ctx, "", src);
  };
  o.WaitAuthURL = [weak](const Context& ctx, std::string_view id,
                         vellcfg::NodeID src) -> Result<vellcfg::WebClientAuthResponse> {
    auto b = weak.lock();
    if (!b) return NewError("shutting down");
    return b->doWebClientNoiseRequest(ctx, id, src);
  };
  auto s = make(std::move(o));
  if (!s.ok()) return Errorf("web.NewServer: %w", s.err());
  wc->server = std::move(s).value();
  logf("webClientGetOrInit: started web ui");
  return wc->server->Handler;
}

Error localBackendImpl::handleWebClientConn(net::ConnPtr c) {
  auto h = webClientGetOrInit();
  if (!h.ok()) {
    (void)c->Close();
    return h.err();
  }
  auto srv = std::make_shared<http::Server>();
  srv->Handler = *h;
  srv->ErrorLog = logf;
  auto wc = webClient;
  {
    MutexLock l(wc->mu);
    // Shut down between the lookup and here: the stale server is not used.
    if (!wc->server || wc->server->Handler != *h) {
      (void)c->Close();
      return NewError("web client not enabled for this device");
    }
    wc->conns.insert(srv);
  }
  // The stack's task for this connection serves it; the shutdown closes it.
  Error err = srv->Serve(net::NewOneConnListener(std::move(c)));
  {
    MutexLock l(wc->mu);
    wc->conns.erase(srv);
  }
  if (Is(err, io::ErrEOF()) || Is(err, http::ErrServerClosed()) || Is(err, net::ErrClosed())) return {};
  return err;
}

void localBackendImpl::webClientShutdown() {
  std::vector<std::shared_ptr<localListener>> lns;
  {
    MutexLock l(mu);
    for (auto& [ap, ln] : webClientListeners) {
      ln->Close();
      lns.push_back(ln);
    }
    webClientListeners.clear();
  }
  // Their tasks use the backend and its log function: none may outlive the shutdown.
  for (const auto& ln : lns) ln->Wait();
  std::optional<WebClientServer> s;
  std::set<std::shared_ptr<http::Server>> conns;
  {
    MutexLock l(webClient->mu);
    s = std::exchange(webClient->server, std::nullopt);
    conns = std::exchange(webClient->conns, {});
  }
  for (const auto& srv : conns) (void)srv->Close();
  if (s) {
    if (s->Shutdown) s->Shutdown();
    logf("WebClientShutdown: shut down web ui");
  }
}

std::shared_ptr<localListener> localBackendImpl::newWebClientListener(const Context& ctx, netip::AddrPort ap,
                                                                  Logf lf) {
  localBackendImpl* b = this;
  return std::make_shared<localListener>(
      this, ap, ctx, std::move(lf), "webclient-listener",
      [b](net::ConnPtr c) { return b->handleWebClientConn(std::move(c)); }, false);
}

void localBackendImpl::updateWebClientListenersLocked() {
  if (shutdownCalled) return;
  auto nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode) return;
  for (const auto& pfx : nm->SelfNode->Addresses.value_or(std::vector<netip::Prefix>{})) {
    const auto ap = netip::AddrPortFrom(pfx.Addr(), 5252);
    if (webClientListeners.count(ap)) continue;
    auto ll = newWebClientListener(ctx_, ap, logf);
    webClientListeners[ap] = ll;
    taskTracker_.Spawn("webclient.localListener", [ll] { ll->Run(); });
  }
}

Result<vellcfg::WebClientAuthResponse> localBackendImpl::doWebClientNoiseRequest(const Context& ctx,
                                                                             std::string_view id,
                                                                             vellcfg::NodeID src) {
  auto nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode) return NewError("[unexpected] no self node");
  const auto self = int64_t(nm->SelfNode->ID);
  const std::string path =
      id.empty() ? Sprintf("/machine/webclient/init/%d/to/%d", int64_t(src), self)
                 : Sprintf("/machine/webclient/wait/%d/to/%d/%s", int64_t(src), self, id);
  // Only the path matters: the request travels over the Noise channel.
  auto req = http::NewRequest(ctx, "POST", "https://unused" + path, std::string());
  if (!req.ok()) return req.err();
  auto resp = webClientNoiseForTest ? webClientNoiseForTest(std::move(req).value())
                                    : DoNoiseRequest(std::move(req).value());
  if (!resp.ok()) return resp.err();
  http::Response& r = *resp.value();
  Result<std::string> body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (r.Body) (void)r.Body->Close();
  if (!body.ok()) return body.err();
  if (r.StatusCode != 200) return Errorf("failed request: %s", *body);
  vellcfg::WebClientAuthResponse out;
  if (Error err = json::Unmarshal(*body, out)) return err;
  return out;
}

}  // namespace hollin::ipnlocal
