#include "wgengine/magicsock/relaymanager.h"

#include <utility>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/select.h"

namespace hollin::magicsock {

relayManager::relayManager(relayManagerHost* host) : host_(host) {
  auto [ctx, cancel] = WithCancel(Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
  (void)runLoopStoppedCh_.TrySend(std::monostate{});
}

relayManager::~relayManager() { Close(); }

void relayManager::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  closeCancel_();
  wg_.Wait();
}

void relayManager::goTask(std::string name, std::function<void()> fn) {
  wg_.Go(std::move(name), std::move(fn));
}

bool relayManager::startRunLoop() {
  MutexLock l(mu_);
  if (closed_) return false;
  wg_.Go("relaymanager-loop", [this] { runLoop(); });
  return true;
}

// Delivers ev to ch, starting the loop when none runs. A poster racing a loop that is ending
// keeps waiting until that loop returned its token, then starts the next one.
template <class T>
void relayManager::inputEvent(const Context* ctx, const Chan<T>& ch, T ev) {
  for (;;) {
    if (closeCtx_.Err() || (ctx && ctx->Err())) return;
    bool done = false;
    Select({
        OnSend(ch, ev, [&] { done = true; }),
        OnRecv(runLoopStoppedCh_,
               [&](std::optional<std::monostate>) {
                 if (!startRunLoop()) {
                   (void)runLoopStoppedCh_.TrySend(std::monostate{});
                   done = true;
                 }
               }),
        OnDone(closeCtx_, [&] { done = true; }),
        ctx ? OnDone(*ctx, [&] { done = true; }) : SelectCase(),
    });
    if (done) return;
  }
}

void relayManager::startUDPRelayPathDiscoveryFor(std::shared_ptr<endpoint> ep,
                                                 const addrQuality& lastBest,
                                                 bool lastBestIsTrusted) {
  inputEvent<endpointWithLastBest>(nullptr, startDiscoveryCh_,
                                   {std::move(ep), lastBest, lastBestIsTrusted});
}

void relayManager::stopWork(std::shared_ptr<endpoint> ep) {
  inputEvent(nullptr, cancelWorkCh_, std::move(ep));
}

void relayManager::handleDERPHomeChange(const key::NodePublic& nk, uint16_t region) {
  if (!hasPeerRelayServers_.load()) return;
  inputEvent<derpHomeChangeEvent>(nullptr, derpHomeChangeCh_, {nk, region});
}

void relayManager::handleRelayServersSet(relayServerSet servers) {
  inputEvent(nullptr, serversCh_, std::move(servers));
}

void relayManager::handleRelayServerUpsert(const candidatePeerRelay& c) {
  inputEvent(nullptr, serverUpsertCh_, candidatePeerRelay(c));
}

void relayManager::handleRelayServerRemove(const key::NodePublic& nk) {
  inputEvent(nullptr, serverRemoveCh_, key::NodePublic(nk));
}

void relayManager::handleRxDiscoMsg(const disco::Message& m,
                                    const key::NodePublic& relayServerNodeKey,
                                    const key::DiscoPublic& sender, const epAddr& src) {
  relayDiscoMsgEvent ev{m, relayServerNodeKey, sender, src,
                        src.vni.IsSet() ? src.vni.Get() : 0};
  inputEvent(nullptr, rxDiscoMsgCh_, std::move(ev));
}

void relayManager::handleCallMeMaybeVia(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                                        bool lastBestIsTrusted, const disco::CallMeMaybeVia& v) {
  newRelayServerEndpointEvent ev{{std::move(ep), lastBest, lastBestIsTrusted},
                                 v.UDPRelayEndpoint,
                                 std::nullopt};
  inputEvent(nullptr, newServerEndpointCh_, std::move(ev));
}

relayServerSet relayManager::getServers() {
  Chan<relayServerSet> reply;
  inputEvent(nullptr, getServersCh_, Chan<relayServerSet>(reply));
  relayServerSet out;
  Select({OnRecv(reply, [&](std::optional<relayServerSet> s) { if (s) out = std::move(*s); }),
          OnDone(closeCtx_)});
  return out;
}

bool relayManager::hasActiveWorkRunLoop() const {
  return !allocWorkByCandidatePeerRelayByEndpoint_.empty();
}

bool relayManager::hasActiveWorkForEndpointRunLoop(endpoint* ep) const {
  return allocWorkByCandidatePeerRelayByEndpoint_.count(ep) != 0;
}

void relayManager::runLoop() {
  for (;;) {
    bool closing = false;
    Select({
        OnRecv(startDiscoveryCh_,
               [&](std::optional<endpointWithLastBest> w) {
                 if (w && !hasActiveWorkForEndpointRunLoop(w->ep.get())) {
                   allocateAllServersRunLoop(*w);
                 }
               }),
        OnRecv(allocateWorkDoneCh_,
               [&](std::optional<relayEndpointAllocWorkDoneEvent> d) {
                 if (d) handleAllocWorkDoneRunLoop(*d);
               }),
        OnRecv(cancelWorkCh_,
               [&](std::optional<std::shared_ptr<endpoint>> ep) {
                 if (ep) stopWorkRunLoop(ep->get());
               }),
        OnRecv(newServerEndpointCh_,
               [&](std::optional<newRelayServerEndpointEvent> ev) {
                 if (ev) handleNewServerEndpointRunLoop(*ev);
               }),
        OnRecv(rxDiscoMsgCh_,
               [&](std::optional<relayDiscoMsgEvent> ev) {
                 if (ev) handleRxDiscoMsgRunLoop(*ev);
               }),
        OnRecv(serversCh_,
               [&](std::optional<relayServerSet> s) {
                 if (s) handleServersUpdateRunLoop(*s);
               }),
        OnRecv(serverUpsertCh_,
               [&](std::optional<candidatePeerRelay> c) {
                 if (!c) return;
                 serversByNodeKey_[c->nodeKey] = *c;
                 publishHasServersRunLoop();
               }),
        OnRecv(serverRemoveCh_,
               [&](std::optional<key::NodePublic> nk) {
                 if (nk && serversByNodeKey_.erase(*nk) != 0) publishHasServersRunLoop();
               }),
        OnRecv(getServersCh_,
               [&](std::optional<Chan<relayServerSet>> reply) {
                 if (!reply) return;
                 relayServerSet s;
                 s.reserve(serversByNodeKey_.size());
                 for (const auto& [nk, c] : serversByNodeKey_) s.push_back(c);
                 Select({OnSend(*reply, std::move(s)), OnDone(closeCtx_)});
               }),
        OnRecv(derpHomeChangeCh_,
               [&](std::optional<derpHomeChangeEvent> ev) {
                 if (!ev) return;
                 auto it = serversByNodeKey_.find(ev->nodeKey);
                 if (it != serversByNodeKey_.end()) it->second.derpHomeRegionID = ev->regionID;
               }),
        OnDone(closeCtx_, [&] { closing = true; }),
    });
    if (closing) {
      std::vector<endpoint*> eps;
      for (const auto& [ep, works] : allocWorkByCandidatePeerRelayByEndpoint_) eps.push_back(ep);
      for (endpoint* ep : eps) stopWorkRunLoop(ep);
    }
    if (closing || !hasActiveWorkRunLoop()) break;
  }
  (void)runLoopStoppedCh_.TrySend(std::monostate{});
}

void relayManager::handleServersUpdateRunLoop(const relayServerSet& servers) {
  for (auto it = serversByNodeKey_.begin(); it != serversByNodeKey_.end();) {
    bool keep = false;
    for (const auto& s : servers) keep = keep || s == it->second;
    it = keep ? std::next(it) : serversByNodeKey_.erase(it);
  }
  for (const auto& s : servers) serversByNodeKey_[s.nodeKey] = s;
  publishHasServersRunLoop();
}

void relayManager::allocateAllServersRunLoop(const endpointWithLastBest& wlb) {
  if (serversByNodeKey_.empty() || !wlb.ep) return;
  const key::DiscoPublic peer = host_->peerDisco(*wlb.ep);
  if (peer.IsZero()) return;
  const key::SortedPairOfDiscoPublic keys =
      key::NewSortedPairOfDiscoPublic(host_->discoPublic(), peer);
  for (const auto& [nk, server] : serversByNodeKey_) {
    auto& byKeys = allocWorkByDiscoKeysByServerNodeKey_[nk];
    if (byKeys.count(keys) != 0) {
      host_->logf(Sprintf("[unexpected] magicsock: relayManager: suspected disco key collision on "
                          "server %v for keys: %v",
                          nk.ShortString(), keys.String()));
      continue;
    }
    auto work = std::make_shared<relayEndpointAllocWork>();
    auto [ctx, cancel] = WithCancel(closeCtx_);
    work->ctx = ctx;
    work->cancel = cancel;
    work->wlb = wlb;
    work->discoKeys = keys;
    work->server = server;
    work->allocGen = ++allocGeneration_;
    byKeys[keys] = work;
    allocWorkByCandidatePeerRelayByEndpoint_[wlb.ep.get()][server] = work;
    goTask("relaymanager-alloc", [this, work] { allocateServerEndpoint(work); });
  }
}

void relayManager::dlogf(const relayEndpointAllocWork& w, const std::string& msg) {
  if (!host_->debugLogging()) return;
  host_->logf(Sprintf("%s node=%v relay=%v allocGen=%d disco[0]=%v disco[1]=%v", msg,
                      w.wlb.ep->publicKey().ShortString(), w.server.nodeKey.ShortString(),
                      w.allocGen, w.discoKeys.First().ShortString(),
                      w.discoKeys.Second().ShortString()));
}

void relayManager::allocateServerEndpoint(const std::shared_ptr<relayEndpointAllocWork>& work) {
  relayEndpointAllocWorkDoneEvent done{work, {}};
  disco::AllocateUDPRelayEndpointRequest req;
  req.ClientDisco = {work->discoKeys.First(), work->discoKeys.Second()};
  req.Generation = work->allocGen;
  auto send = [this, work, req] {
    goTask("relaymanager-alloc-send", [this, work, req] {
      host_->sendAllocRequest(work->server, req);
      dlogf(*work, "[v1] magicsock: relayManager: sent alloc request");
    });
  };
  send();
  Clock* clock = host_->clock();
  Timer giveUp = clock->NewTimer(allocGiveUpAfter);
  Timer retry = clock->NewTimer(allocRetryAfter);
  bool retried = false, finished = false;
  while (!finished) {
    Select({
        OnDone(work->ctx,
               [&] {
                 dlogf(*work, "[v1] magicsock: relayManager: alloc request canceled");
                 finished = true;
               }),
        OnTimer(giveUp,
                [&] {
                  dlogf(*work, "[v1] magicsock: relayManager: alloc request timed out");
                  finished = true;
                }),
        OnlyIf(!retried, OnTimer(retry,
                                 [&] {
                                   retried = true;
                                   send();
                                 })),
        OnRecv(work->rxDiscoMsgCh,
               [&](std::optional<disco::AllocateUDPRelayEndpointResponse> resp) {
                 if (!resp || resp->Generation != work->allocGen) return;
                 const auto& cd = resp->UDPRelayEndpoint.ClientDisco;
                 if (key::NewSortedPairOfDiscoPublic(cd[0], cd[1]) != work->discoKeys) return;
                 dlogf(*work, "[v1] magicsock: relayManager: got alloc response");
                 done.allocated = resp->UDPRelayEndpoint;
                 finished = true;
               }),
    });
  }
  (void)giveUp.Stop();
  (void)retry.Stop();
  (void)work->doneCh.TrySend(ServerEndpoint(done.allocated));
  inputEvent(&work->ctx, allocateWorkDoneCh_, std::move(done));
  work->cancel();
}

void relayManager::handleRxDiscoMsgRunLoop(const relayDiscoMsgEvent& ev) {
  const auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&ev.msg);
  if (resp == nullptr) return;  // bind handshake messages: no handshake work exists to take them
  auto s = allocWorkByDiscoKeysByServerNodeKey_.find(ev.relayServerNodeKey);
  if (s == allocWorkByDiscoKeysByServerNodeKey_.end()) return;
  const auto& cd = resp->UDPRelayEndpoint.ClientDisco;
  auto w = s->second.find(key::NewSortedPairOfDiscoPublic(cd[0], cd[1]));
  if (w == s->second.end()) return;
  const std::shared_ptr<relayEndpointAllocWork> work = w->second;
  Select({
      OnSend(work->rxDiscoMsgCh, *resp),
      OnRecv(work->doneCh,
             [&](std::optional<ServerEndpoint> se) {
               if (se) handleAllocWorkDoneRunLoop({work, std::move(*se)});
             }),
  });
}

void relayManager::handleAllocWorkDoneRunLoop(const relayEndpointAllocWorkDoneEvent& done) {
  const auto& work = done.work;
  endpoint* ep = work->wlb.ep.get();
  auto byEp = allocWorkByCandidatePeerRelayByEndpoint_.find(ep);
  if (byEp == allocWorkByCandidatePeerRelayByEndpoint_.end()) return;
  auto it = byEp->second.find(work->server);
  if (it == byEp->second.end() || it->second != work) return;
  byEp->second.erase(it);
  if (byEp->second.empty()) allocWorkByCandidatePeerRelayByEndpoint_.erase(byEp);
  if (auto s = allocWorkByDiscoKeysByServerNodeKey_.find(work->server.nodeKey);
      s != allocWorkByDiscoKeysByServerNodeKey_.end()) {
    s->second.erase(work->discoKeys);
    if (s->second.empty()) allocWorkByDiscoKeysByServerNodeKey_.erase(s);
  }
  if (done.allocated.ServerDisco.IsZero()) return;
  handleNewServerEndpointRunLoop({work->wlb, done.allocated, work->server});
}

void relayManager::handleNewServerEndpointRunLoop(const newRelayServerEndpointEvent& ev) {
  if (closeCtx_.Err() || !ev.wlb.ep) return;
  // The handshake side runs outside the loop: it may take the socket's and endpoint's locks.
  const candidatePeerRelay server = ev.server.value_or(candidatePeerRelay{});
  goTask("relaymanager-new-server-endpoint",
         [this, wlb = ev.wlb, se = ev.se, server] { host_->newServerEndpoint(wlb, se, server); });
}

void relayManager::stopWorkRunLoop(endpoint* ep) {
  auto byEp = allocWorkByCandidatePeerRelayByEndpoint_.find(ep);
  if (byEp == allocWorkByCandidatePeerRelayByEndpoint_.end()) return;
  std::vector<std::shared_ptr<relayEndpointAllocWork>> works;
  for (const auto& [server, w] : byEp->second) works.push_back(w);
  for (const auto& w : works) {
    w->cancel();
    if (auto se = w->doneCh.Recv()) handleAllocWorkDoneRunLoop({w, std::move(*se)});
  }
}

}  // namespace hollin::magicsock
