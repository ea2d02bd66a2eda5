/*
 * Finds UDP paths to peers through relay servers: it asks the known servers to allocate an
 * endpoint, then handshakes over that endpoint until a pong proves the path. The maps of servers
 * and work belong to one event loop, which is fed through channels, starts on demand and ends when
 * no work is left. Allocations and handshakes run as tasks of their own; the loop passes them
 * incoming messages. A task publishes its result on its own done channel before it posts an event,
 * so the loop can collect it even while it waits for that very task. Close cancels everything and
 * waits.
 */
#include "wgengine/magicsock/relaymanager.h"

#include <utility>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/select.h"

namespace hollin::magicsock {

// The token put into runLoopStoppedCh_ means that no loop is running. Whoever receives it may
// start one, and the loop gives it back when it ends, which keeps the number of loops at one or
// zero.
relayManager::relayManager(relayManagerHost* host) : host_(host) {
  auto [ctx, cancel] = WithCancel(Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
  (void)runLoopStoppedCh_.TrySend(std::monostate{});
}

relayManager::~relayManager() { Close(); }

// The order matters: closed_ is set under mu_ first, so startRunLoop has either already registered
// its loop with wg_ or will refuse. Only then are the context cancelled and the tasks awaited. A
// second call, such as the destructor's after an explicit Close, finds nothing left to do. It must
// not run on one of the manager's own tasks, since it would wait for itself.
void relayManager::Close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  closeCancel_();
  wg_.Wait();
}

// Callers are the loop or tasks that wg_ already counts, so the count cannot drop to zero between
// a task and the one it spawns, even while Close is waiting.
void relayManager::goTask(std::string name, std::function<void()> fn) {
  wg_.Go(std::move(name), std::move(fn));
}

// The caller must hold the token from runLoopStoppedCh_. The check and the registration share one
// hold of mu_, so no loop can be added after Close has set closed_.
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
    // After Close, or once the caller's context is cancelled, the event is dropped without notice.
    if (closeCtx_.Err() || (ctx && ctx->Err())) return;
    bool done = false;
    // ev is offered as a copy, not moved, because a round that only starts the loop has to offer
    // it again in the next round.
    Select({
        OnSend(ch, ev, [&] { done = true; }),
        OnRecv(runLoopStoppedCh_,
               [&](std::optional<std::monostate>) {
                 // On success the loop now owns the token and returns it when it ends. On refusal
                 // the token goes back at once, so that it is not lost to other posters.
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
  // The flag is published by the loop and read here without it, so with no servers known a home
  // change does not start a loop just to find nothing to update.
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

// A source without a VNI is recorded as VNI 0. Allocation responses are matched by server node key
// and disco pair and do not use it; handshake messages are looked up by it.
void relayManager::handleRxDiscoMsg(const disco::Message& m,
                                    const key::NodePublic& relayServerNodeKey,
                                    const key::DiscoPublic& sender, const epAddr& src) {
  relayDiscoMsgEvent ev{m, relayServerNodeKey, sender, src,
                        src.vni.IsSet() ? src.vni.Get() : 0};
  inputEvent(nullptr, rxDiscoMsgCh_, std::move(ev));
}

// The server is left as nullopt because the peer did the allocating. This later keeps the manager
// from sending a CallMeMaybeVia back for the same endpoint.
void relayManager::handleCallMeMaybeVia(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                                        bool lastBestIsTrusted, const disco::CallMeMaybeVia& v) {
  newRelayServerEndpointEvent ev{{std::move(ep), lastBest, lastBestIsTrusted},
                                 v.UDPRelayEndpoint,
                                 std::nullopt};
  inputEvent(nullptr, newServerEndpointCh_, std::move(ev));
}

// Asks the loop for a copy and waits on a private reply channel. If the manager closes before the
// reply arrives, the result is an empty set, so empty can mean either no servers or closed.
relayServerSet relayManager::getServers() {
  Chan<relayServerSet> reply;
  inputEvent(nullptr, getServersCh_, Chan<relayServerSet>(reply));
  relayServerSet out;
  Select({OnRecv(reply, [&](std::optional<relayServerSet> s) { if (s) out = std::move(*s); }),
          OnDone(closeCtx_)});
  return out;
}

// Decides whether the loop may end, so a finished work item left in either map would keep it
// running.
bool relayManager::hasActiveWorkRunLoop() const {
  return !allocWorkByCandidatePeerRelayByEndpoint_.empty() ||
         !handshakeWorkByServerDiscoByEndpoint_.empty();
}

bool relayManager::hasActiveWorkForEndpointRunLoop(endpoint* ep) const {
  return allocWorkByCandidatePeerRelayByEndpoint_.count(ep) != 0 ||
         handshakeWorkByServerDiscoByEndpoint_.count(ep) != 0;
}

// Handles one event at a time, which is why the functions ending in RunLoop touch the maps without
// a lock. The server map outlives a loop: a lone server update starts a loop, is stored, and the
// loop ends again at once.
void relayManager::runLoop() {
  for (;;) {
    bool closing = false;
    Select({
        OnRecv(startDiscoveryCh_,
               [&](std::optional<endpointWithLastBest> w) {
                 // Discovery is skipped while the endpoint still has any allocation or handshake
                 // in flight, so repeated requests do not pile up work.
                 if (w && !hasActiveWorkForEndpointRunLoop(w->ep.get())) {
                   allocateAllServersRunLoop(*w);
                 }
               }),
        OnRecv(allocateWorkDoneCh_,
               [&](std::optional<relayEndpointAllocWorkDoneEvent> d) {
                 if (d) handleAllocWorkDoneRunLoop(*d);
               }),
        OnRecv(handshakeWorkDoneCh_,
               [&](std::optional<relayEndpointHandshakeWorkDoneEvent> d) {
                 if (d) handleHandshakeWorkDoneRunLoop(*d);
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
                 // Watching closeCtx_ as well keeps the loop from hanging on a caller that stopped
                 // waiting because of Close.
                 Select({OnSend(*reply, std::move(s)), OnDone(closeCtx_)});
               }),
        OnRecv(derpHomeChangeCh_,
               [&](std::optional<derpHomeChangeEvent> ev) {
                 if (!ev) return;
                 auto it = serversByNodeKey_.find(ev->nodeKey);
                 // Work in flight holds its own copy of the server, which is also its key in the
                 // allocation map, so the new region applies only to later allocations and running
                 // work can still be found and removed.
                 if (it != serversByNodeKey_.end()) it->second.derpHomeRegionID = ev->regionID;
               }),
        OnDone(closeCtx_, [&] { closing = true; }),
    });
    if (closing) {
      // The endpoints are gathered first because stopWorkRunLoop erases from both maps. One that
      // has both kinds of work is listed twice; the second call uses the pointer only as a lookup
      // key and finds nothing.
      std::vector<endpoint*> eps;
      for (const auto& [ep, works] : allocWorkByCandidatePeerRelayByEndpoint_) eps.push_back(ep);
      for (const auto& [ep, works] : handshakeWorkByServerDiscoByEndpoint_) eps.push_back(ep);
      for (endpoint* ep : eps) stopWorkRunLoop(ep);
    }
    if (closing || !hasActiveWorkRunLoop()) break;
  }
  (void)runLoopStoppedCh_.TrySend(std::monostate{});
}

// Makes the map equal to servers. An entry is kept only if a record matches it in full, so a
// server whose region changed from 1 to 2 is erased and then stored again by the second loop.
// Allocations and handshakes already running on a removed server go on.
void relayManager::handleServersUpdateRunLoop(const relayServerSet& servers) {
  for (auto it = serversByNodeKey_.begin(); it != serversByNodeKey_.end();) {
    bool keep = false;
    for (const auto& s : servers) keep = keep || s == it->second;
    it = keep ? std::next(it) : serversByNodeKey_.erase(it);
  }
  for (const auto& s : servers) serversByNodeKey_[s.nodeKey] = s;
  publishHasServersRunLoop();
}

// Starts one allocation per known server for this endpoint. Without a disco key for the peer there
// is no key pair to allocate for, so nothing starts.
void relayManager::allocateAllServersRunLoop(const endpointWithLastBest& wlb) {
  if (serversByNodeKey_.empty() || !wlb.ep) return;
  const key::DiscoPublic peer = host_->peerDisco(*wlb.ep);
  if (peer.IsZero()) return;
  const key::SortedPairOfDiscoPublic keys =
      key::NewSortedPairOfDiscoPublic(host_->discoPublic(), peer);
  for (const auto& [nk, server] : serversByNodeKey_) {
    auto& byKeys = allocWorkByDiscoKeysByServerNodeKey_[nk];
    // Responses are matched by server and key pair, so two allocations with the same pair on one
    // server could not be told apart. As this endpoint has no work of its own at this point, the
    // entry found belongs to another endpoint.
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
    // The generation ties responses to this allocation. The retry repeats the same number, so an
    // answer to either request is accepted.
    work->allocGen = ++allocGeneration_;
    // The same work is filed under two indexes, one for matching responses and one for stopping by
    // endpoint. handleAllocWorkDoneRunLoop has to clear both.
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

// Runs on its own task until a matching response, the timeout or a cancel. In the last two cases
// done.allocated keeps its default value, whose zero ServerDisco tells the loop that nothing was
// allocated.
void relayManager::allocateServerEndpoint(const std::shared_ptr<relayEndpointAllocWork>& work) {
  relayEndpointAllocWorkDoneEvent done{work, {}};
  disco::AllocateUDPRelayEndpointRequest req;
  req.ClientDisco = {work->discoKeys.First(), work->discoKeys.Second()};
  req.Generation = work->allocGen;
  // The send gets a task of its own so that this one is free to receive: the loop may be blocked
  // handing it a response.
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
                                   // Setting this switches the retry case off, so at most two
                                   // requests go out for one allocation.
                                   retried = true;
                                   send();
                                 })),
        OnRecv(work->rxDiscoMsgCh,
               [&](std::optional<disco::AllocateUDPRelayEndpointResponse> resp) {
                 // A response with another generation or key pair is ignored and the wait goes on;
                 // it does not end the attempt.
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
  // The result is on doneCh by now, and that order is needed: stopWorkRunLoop blocks on doneCh and
  // receives no events meanwhile. It cancels the context first, so this post then returns without
  // sending. If the loop took the result from doneCh without cancelling, the event still arrives
  // and is discarded as stale.
  inputEvent(&work->ctx, allocateWorkDoneCh_, std::move(done));
  work->cancel();
}

// Allocation responses go to allocation work, everything else to handshakes. A challenge is
// matched by the server's disco key and VNI; pings and pongs are matched by source address and
// VNI, which are known only after a challenge has bound them.
void relayManager::handleRxDiscoMsgRunLoop(const relayDiscoMsgEvent& ev) {
  const auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&ev.msg);
  if (resp == nullptr) {
    const addrPortVNI apv{ev.from.ap, ev.vni};
    if (std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(ev.msg)) {
      auto w = handshakeWorkByServerDiscoVNI_.find({ev.disco, ev.vni});
      if (w == handshakeWorkByServerDiscoVNI_.end()) return;
      // The pointer is copied because forwarding can end with the work being erased from the maps,
      // and with it the entry that w refers to.
      const std::shared_ptr<relayHandshakeWork> work = w->second;
      // Only the first challenge binds the work to its source.
      if (handshakeWorkAwaitingPong_.count(work.get()) != 0 ||
          addrPortVNIToHandshakeWork_.count(apv) != 0) {
        return;
      }
      // Remembers which address entry belongs to the work, so that handleHandshakeWorkDoneRunLoop
      // can remove it when the handshake ends.
      handshakeWorkAwaitingPong_[work.get()] = apv;
      addrPortVNIToHandshakeWork_[apv] = work;
      forwardToHandshakeRunLoop(work, ev);
      return;
    }
    if (const auto* ping = std::get_if<disco::Ping>(&ev.msg)) {
      // The pong is sent before the lookup, so a ping is answered even when no handshake is bound
      // to its source. It carries the VNI it came with and leaves from a separate task, so the
      // loop does not wait for the send.
      disco::Pong pong;
      pong.TxID = ping->TxID;
      pong.Src = ev.from.ap;
      epAddr to{ev.from.ap, {}};
      to.vni.Set(ev.vni);
      goTask("relaymanager-pong", [this, to, dk = ev.disco, pong] {
        host_->sendDisco(to, key::NodePublic(), dk, disco::Message(pong));
      });
    } else if (!std::holds_alternative<disco::Pong>(ev.msg)) {
      return;
    }
    auto w = addrPortVNIToHandshakeWork_.find(apv);
    if (w == addrPortVNIToHandshakeWork_.end()) return;
    const std::shared_ptr<relayHandshakeWork> work = w->second;
    forwardToHandshakeRunLoop(work, ev);
    return;
  }
  auto s = allocWorkByDiscoKeysByServerNodeKey_.find(ev.relayServerNodeKey);
  if (s == allocWorkByDiscoKeysByServerNodeKey_.end()) return;
  const auto& cd = resp->UDPRelayEndpoint.ClientDisco;
  auto w = s->second.find(key::NewSortedPairOfDiscoPublic(cd[0], cd[1]));
  if (w == s->second.end()) return;
  const std::shared_ptr<relayEndpointAllocWork> work = w->second;
  // The task may have stopped receiving, for instance on its timeout, so a plain send could block
  // forever. When its result shows up instead, it is handled here and the response is dropped.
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
  // One work item can be reported twice, through doneCh and through the event. Comparing the
  // pointer makes the second report a no-op, even if newer work has taken the same slot.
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

// Begins a handshake for an endpoint allocated here or announced by the peer. Results collected
// while closing also arrive here and are stopped by the context check.
void relayManager::handleNewServerEndpointRunLoop(const newRelayServerEndpointEvent& ev) {
  if (closeCtx_.Err() || !ev.wlb.ep) return;
  const ServerEndpoint& se = ev.se;
  if (se.ServerDisco.IsZero()) {
    host_->logf("magicsock: relayManager: ignoring relay server endpoint with zero ServerDisco");
    return;
  }
  // Only a newer endpoint replaces the one in flight, per server and VNI and per endpoint.
  if (auto w = handshakeWorkByServerDiscoVNI_.find({se.ServerDisco, se.VNI});
      w != handshakeWorkByServerDiscoVNI_.end()) {
    // With LamportID 7 in flight, a new 6 or 7 is ignored, while 8 cancels the old handshake and
    // takes its place.
    if (w->second->se.LamportID >= se.LamportID) return;
    // Passes a fresh shared_ptr because the cancel erases the map entry that w->second lives in; a
    // reference to it would dangle.
    cancelHandshakeRunLoop(std::shared_ptr<relayHandshakeWork>(w->second));
  }
  // This lookup comes after the cancel above, which may have erased the endpoint's entry. It
  // catches a handshake with the same server under a different VNI.
  if (auto byEp = handshakeWorkByServerDiscoByEndpoint_.find(ev.wlb.ep.get());
      byEp != handshakeWorkByServerDiscoByEndpoint_.end()) {
    if (auto w = byEp->second.find(se.ServerDisco); w != byEp->second.end()) {
      if (w->second->se.LamportID >= se.LamportID) return;
      cancelHandshakeRunLoop(std::shared_ptr<relayHandshakeWork>(w->second));
    }
  }
  const candidatePeerRelay server = ev.server.value_or(candidatePeerRelay{});
  // Both keys are present only when this node did the allocation. The peer is told even if the
  // trusted path check below then skips the handshake on this side.
  if (!server.nodeKey.IsZero() && !server.discoKey.IsZero()) {
    goTask("relaymanager-call-me-maybe-via",
           [this, ep = ev.wlb.ep, se] { host_->sendCallMeMaybeVia(ep, se); });
  }
  const addrQuality& lb = ev.wlb.lastBest;
  if (lb.ep.vni.IsSet() && lb.relayServerDisco == se.ServerDisco && lb.ep.vni.Get() == se.VNI &&
      ev.wlb.lastBestIsTrusted) {
    return;  // already the trusted path
  }
  auto work = std::make_shared<relayHandshakeWork>();
  auto [ctx, cancel] = WithCancel(closeCtx_);
  work->ctx = ctx;
  work->cancel = cancel;
  work->wlb = ev.wlb;
  work->se = se;
  work->server = server;
  handshakeWorkByServerDiscoByEndpoint_[ev.wlb.ep.get()][se.ServerDisco] = work;
  handshakeWorkByServerDiscoVNI_[{se.ServerDisco, se.VNI}] = work;
  // A counter that wraps to 0 moves on to 1, so generation 0 is never handed out.
  if (++handshakeGeneration_ == 0) handshakeGeneration_ = 1;
  work->handshakeGen = handshakeGeneration_;
  goTask("relaymanager-handshake", [this, work] { handshakeServerEndpoint(work); });
}

// Allocations are stopped before handshakes because an allocation that succeeded just before the
// cancel still starts a handshake when its result is handled, and the second half then stops that
// one too. Both halves copy their work lists first, as the handlers erase from the maps being
// walked.
void relayManager::stopWorkRunLoop(endpoint* ep) {
  if (auto byEp = allocWorkByCandidatePeerRelayByEndpoint_.find(ep);
      byEp != allocWorkByCandidatePeerRelayByEndpoint_.end()) {
    std::vector<std::shared_ptr<relayEndpointAllocWork>> works;
    for (const auto& [server, w] : byEp->second) works.push_back(w);
    for (const auto& w : works) {
      w->cancel();
      if (auto se = w->doneCh.Recv()) handleAllocWorkDoneRunLoop({w, std::move(*se)});
    }
  }
  if (auto byEp = handshakeWorkByServerDiscoByEndpoint_.find(ep);
      byEp != handshakeWorkByServerDiscoByEndpoint_.end()) {
    std::vector<std::shared_ptr<relayHandshakeWork>> works;
    for (const auto& [sd, w] : byEp->second) works.push_back(w);
    for (const auto& w : works) cancelHandshakeRunLoop(w);
  }
}

// Blocks the loop until the task has published its result. A handshake that got its pong before
// the cancel is still reported as a usable path.
void relayManager::cancelHandshakeRunLoop(const std::shared_ptr<relayHandshakeWork>& w) {
  w->cancel();
  if (auto r = w->doneCh.Recv()) handleHandshakeWorkDoneRunLoop({w, *r});
}

// Waits for delivery or for the task's end, whichever comes first, so the loop cannot hang on a
// handshake that no longer receives.
void relayManager::forwardToHandshakeRunLoop(const std::shared_ptr<relayHandshakeWork>& w,
                                             const relayDiscoMsgEvent& ev) {
  Select({
      OnSend(w->rxDiscoMsgCh, relayDiscoMsgEvent(ev)),
      OnRecv(w->doneCh,
             [&](std::optional<relayHandshakeResult> r) {
               if (r) handleHandshakeWorkDoneRunLoop({w, *r});
             }),
  });
}

void relayManager::handleHandshakeWorkDoneRunLoop(const relayEndpointHandshakeWorkDoneEvent& done) {
  const auto& work = done.work;
  endpoint* ep = work->wlb.ep.get();
  auto byEp = handshakeWorkByServerDiscoByEndpoint_.find(ep);
  if (byEp == handshakeWorkByServerDiscoByEndpoint_.end()) return;
  auto it = byEp->second.find(work->se.ServerDisco);
  if (it == byEp->second.end() || it->second != work) return;  // stale
  byEp->second.erase(it);
  if (byEp->second.empty()) handshakeWorkByServerDiscoByEndpoint_.erase(byEp);
  handshakeWorkByServerDiscoVNI_.erase({work->se.ServerDisco, work->se.VNI});
  // Only a handshake that was bound by a challenge has an address entry to remove. A leftover
  // would send later messages from that address to finished work.
  if (auto a = handshakeWorkAwaitingPong_.find(work.get()); a != handshakeWorkAwaitingPong_.end()) {
    addrPortVNIToHandshakeWork_.erase(a->second);
    handshakeWorkAwaitingPong_.erase(a);
  }
  // No address means that the handshake failed, timed out or was cancelled, and the endpoint is
  // not told.
  if (!done.result.pongReceivedFrom.IsValid()) return;
  addrQuality aq;
  aq.ep.ap = done.result.pongReceivedFrom;
  aq.ep.vni.Set(work->se.VNI);
  aq.relayServerDisco = work->se.ServerDisco;
  aq.latency = done.result.latency;
  aq.wireMTU = safeWireMTU;
  goTask("relaymanager-path-ready",
         [this, ep = work->wlb.ep, aq] { host_->udpRelayEndpointReady(ep, aq); });
}

// Returns null when no handshake with this server is in progress. The caller's shared_ptr stays
// usable after the entry is erased.
std::shared_ptr<discoInfo> relayManager::serverDiscoInfo(const key::DiscoPublic& serverDisco) {
  MutexLock l(discoInfoMu_);
  auto it = discoInfoByServerDisco_.find(serverDisco);
  return it == discoInfoByServerDisco_.end() ? nullptr : it->second.di;
}

// Registers the work as a user of the server's disco record and creates the record if needed. Two
// tasks can both compute one at the same time; the second to take the lock keeps the record
// already stored and discards its own.
void relayManager::ensureDiscoInfoFor(const relayHandshakeWork& w) {
  // Computed outside the lock: nothing under discoInfoMu takes another lock.
  std::optional<key::DiscoShared> shared;
  {
    MutexLock l(discoInfoMu_);
    auto it = discoInfoByServerDisco_.find(w.se.ServerDisco);
    if (it != discoInfoByServerDisco_.end() && it->second.di) {
      it->second.work.insert(&w);
      return;
    }
  }
  shared = host_->discoShared(w.se.ServerDisco);
  auto di = std::make_shared<discoInfo>();
  di->discoKey = w.se.ServerDisco;
  di->discoShort = w.se.ServerDisco.ShortString();
  if (shared) di->sharedKey = *shared;
  MutexLock l(discoInfoMu_);
  auto& e = discoInfoByServerDisco_[w.se.ServerDisco];
  e.work.insert(&w);
  if (!e.di) e.di = std::move(di);
}

// Must be paired with ensureDiscoInfoFor on the same work, as the set holds its address. The
// record goes away with its last user.
void relayManager::derefDiscoInfoFor(const relayHandshakeWork& w) {
  MutexLock l(discoInfoMu_);
  auto it = discoInfoByServerDisco_.find(w.se.ServerDisco);
  if (it == discoInfoByServerDisco_.end()) return;
  it->second.work.erase(&w);
  if (it->second.work.empty()) discoInfoByServerDisco_.erase(it);
}

void relayManager::dlogf(const relayHandshakeWork& w, const std::string& msg) {
  if (!host_->debugLogging()) return;
  const std::string relay =
      w.server.nodeKey.IsZero() ? std::string("from-call-me-maybe-via") : w.server.nodeKey.ShortString();
  host_->logf(Sprintf("%s node=%v relay=%v handshakeGen=%d disco[0]=%v disco[1]=%v", msg,
                      w.wlb.ep->publicKey().ShortString(), relay, w.handshakeGen,
                      w.se.ClientDisco[0].ShortString(), w.se.ClientDisco[1].ShortString()));
}

void relayManager::handshakeServerEndpoint(const std::shared_ptr<relayHandshakeWork>& work) {
  ensureDiscoInfoFor(*work);
  relayHandshakeResult res;
  const ServerEndpoint& se = work->se;
  // Every exit has to pass through here, because cancelHandshakeRunLoop waits on doneCh without a
  // timeout. The result is published there before the event is posted, for the same reason as in
  // allocateServerEndpoint.
  auto finish = [&] {
    derefDiscoInfoFor(*work);
    (void)work->doneCh.TrySend(relayHandshakeResult(res));
    inputEvent<relayEndpointHandshakeWorkDoneEvent>(&work->ctx, handshakeWorkDoneCh_, {work, res});
    work->cancel();
  };
  const key::DiscoPublic peer = host_->peerDisco(*work->wlb.ep);
  if (peer.IsZero()) return finish();
  disco::BindUDPRelayEndpointCommon common;
  common.VNI = se.VNI;
  common.Generation = work->handshakeGen;
  common.RemoteKey = peer;
  if (host_->debugLogging()) {
    std::string aps;
    for (const auto& ap : se.AddrPorts) aps += (aps.empty() ? "" : " ") + ap.String();
    dlogf(*work, Sprintf("[v1] magicsock: relayManager: starting handshake addrPorts=[%s]", aps));
  }
  packet::VirtualNetworkID vni;
  vni.Set(se.VNI);
  bool sent = false;
  for (const auto& ap : se.AddrPorts) {
    if (!ap.IsValid()) continue;
    sent = true;
    disco::BindUDPRelayEndpoint bind;
    static_cast<disco::BindUDPRelayEndpointCommon&>(bind) = common;
    goTask("relaymanager-bind", [this, to = epAddr{ap, vni}, sd = se.ServerDisco, bind] {
      host_->sendDisco(to, key::NodePublic(), sd, disco::Message(bind));
    });
  }
  if (!sent) return finish();

  // The server's lifetime counts only up to maxHandshakeLifetime. A BindLifetime of 0 gives a
  // lifetime of 0, and the handshake ends at once although the binds are already queued.
  const Duration lifetime = std::min(se.BindLifetime, maxHandshakeLifetime);
  if (lifetime <= Duration::zero()) {
    dlogf(*work, "[v1] magicsock: relayManager: handshake timed out");
    return finish();
  }
  Clock* clock = host_->clock();
  Timer limit = clock->NewTimer(lifetime);
  std::vector<std::pair<disco::TxID, Time>> sentPings;
  // Records the ping, then sends it. With a challenge, the answer goes out first on the same task,
  // keeping the two in order; it is addressed to the server's disco key, the ping to the peer's.
  // Past maxHandshakePings the call does nothing, which bounds both traffic and sentPings.
  auto sendPing = [&](const netip::AddrPort& to, const std::array<uint8_t, 32>* challenge) {
    if (sentPings.size() >= size_t(maxHandshakePings)) return;
    disco::Ping ping;
    ping.TxID = newTxID();
    ping.NodeKey = host_->nodePublic();
    sentPings.emplace_back(ping.TxID, clock->Now());
    std::optional<disco::BindUDPRelayEndpointAnswer> answer;
    if (challenge != nullptr) {
      answer.emplace();
      static_cast<disco::BindUDPRelayEndpointCommon&>(*answer) = common;
      answer->Challenge = *challenge;
    }
    goTask("relaymanager-ping", [this, dst = epAddr{to, vni}, sd = se.ServerDisco, peer, ping,
                                 answer] {
      if (answer) host_->sendDisco(dst, key::NodePublic(), sd, disco::Message(*answer));
      host_->sendDisco(dst, key::NodePublic(), peer, disco::Message(ping));
    });
  };
  bool answered = false, finished = false;
  while (!finished) {
    Select({
        OnDone(work->ctx,
               [&] {
                 dlogf(*work, "[v1] magicsock: relayManager: handshake canceled");
                 finished = true;
               }),
        OnTimer(limit,
                [&] {
                  dlogf(*work, "[v1] magicsock: relayManager: handshake timed out");
                  finished = true;
                }),
        OnRecv(work->rxDiscoMsgCh, [&](std::optional<relayDiscoMsgEvent> ev) {
          if (!ev) return;
          if (const auto* c = std::get_if<disco::BindUDPRelayEndpointChallenge>(&ev->msg)) {
            // Only one challenge is answered, and it must name this endpoint's VNI and this peer.
            // One that does not match leaves the handshake waiting.
            if (answered || c->VNI != se.VNI || c->RemoteKey != peer) return;
            dlogf(*work, Sprintf("[v1] magicsock: relayManager: got handshake challenge from %v",
                                 ev->from.String()));
            sendPing(ev->from.ap, &c->Challenge);
            answered = true;
          } else if (std::holds_alternative<disco::Ping>(ev->msg)) {
            if (!answered) return;
            dlogf(*work, Sprintf("[v1] magicsock: relayManager: got relayed ping from %v",
                                 ev->from.String()));
            // The peer's ping came through the relay, so another ping is sent back along that
            // address in case the one sent with the answer got no reply.
            sendPing(ev->from.ap, nullptr);
          } else if (const auto* p = std::get_if<disco::Pong>(&ev->msg)) {
            for (const auto& [tx, at] : sentPings) {
              // A pong for an unknown TxID changes nothing. Latency is taken from the matching
              // ping: with pings at 100 ms and 160 ms, a pong for the second at 190 ms gives 30
              // ms, not 90.
              if (tx != p->TxID) continue;
              res.pongReceivedFrom = ev->from.ap;
              res.latency = clock->Now().Sub(at);
              dlogf(*work, Sprintf("[v1] magicsock: relayManager: got relayed pong from %v "
                                   "latency=%v",
                                   ev->from.String(),
                                   std::chrono::round<std::chrono::milliseconds>(res.latency)));
              finished = true;
              break;
            }
          }
        }),
    });
  }
  (void)limit.Stop();
  finish();
}


}  // namespace hollin::magicsock
