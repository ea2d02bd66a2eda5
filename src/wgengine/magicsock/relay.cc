// Relay-region connections: one client, reader, writer and write queue per region, the hand-off
// of received packets to the relay receive function, learnt routes, and the connections' upkeep
// (relay map, idle sweep, closing, rebind check, log).
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/mono.h"
#include "base/net/errors.h"
#include "net/dnscache/dnscache.h"
#include "net/tlsdial/tlsdial.h"
#include "util/backoff/backoff.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// This is both the queue's capacity and the largest batch runDerpWriter collects, so one wake-up
// can take all that a full queue holds.
constexpr size_t kWriteQueueLen = 32;
constexpr Duration kSweepEvery = seconds(15);
// Compared with each connection's last write at every sweep. Sweeps come 15 s apart, so an idle
// connection goes roughly 60 to 75 s after its last write, not at 60 s sharp.
constexpr Duration kIdleAfter = seconds(60);
// Limits how often a reader tells the health tracker of a received frame: at most one note per 5
// s, however many frames arrive.
constexpr Duration kFrameNoteEvery = seconds(5);

const Error& errConnClosed() {
  // Allocated once and never destroyed, so the returned reference stays valid even while static
  // objects are being torn down at exit.
  static const Error& e = *new Error(NewError("Conn closed"));
  return e;
}
const Error& errTooMany() {
  static const Error& e = *new Error(NewError("too many DERP packets queued; dropping"));
  return e;
}

// derphttp's region client behind the socket's interface.
class defaultRelayClient final : public RelayClient {
 public:
  explicit defaultRelayClient(RelayClientConfig cfg)
      : reporter_(std::make_unique<tlsdial::TrackerReporter>(cfg.health)),
        c_(derphttp::Client::NewRegionClient(cfg.privateKey, cfg.logf, cfg.netMon,
                                             std::move(cfg.getRegion))) {
    c_->HealthTracker = reporter_.get();
    c_->AppName = cfg.appName;
    // Without extra roots TLSConfig is not touched, and the client keeps whatever it was built
    // with.
    if (cfg.rootCAs) {
      auto tc = std::make_shared<tls::Config>();
      tc->RootCAs = cfg.rootCAs;
      c_->TLSConfig = tc;
    }
    c_->DNSCache = dnscache::Get();
    c_->clock = cfg.clock;
    c_->OnBusy = std::move(cfg.onBusy);
  }
  void SetCanAckPings(bool v) override { c_->SetCanAckPings(v); }
  void NotePreferred(bool v) override { c_->NotePreferred(v); }
  void SetAddressFamilySelector(std::shared_ptr<const derphttp::AddressFamilySelector> s) override {
    c_->SetAddressFamilySelector(std::move(s));
  }
  Error Connect(const Context& ctx) override { return c_->Connect(ctx); }
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) override {
    return c_->Send(dst, pkt);
  }
  Error SendBatch(std::span<const derp::OutPacket> pkts) override { return c_->SendBatch(pkts); }
  bool TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err) override {
    return c_->TrySend(dst, pkt, err);
  }
  Result<derp::ReceivedMessage> RecvDetail(int* connGen) override { return c_->RecvDetail(connGen); }
  std::optional<derp::ReceivedPacket> TryRecvBufferedPacket() override {
    return c_->TryRecvBufferedPacket();
  }
  Error SendPong(std::span<const uint8_t, 8> data) override { return c_->SendPong(data); }
  Error Ping(const Context& ctx) override { return c_->Ping(ctx); }
  Result<netip::AddrPort> LocalAddr() const override { return c_->LocalAddr(); }
  Error Close() override { return c_->Close(); }

 private:
  // Declared before c_ so that it is destroyed after it: c_ holds a raw pointer to this reporter.
  std::unique_ptr<tlsdial::TrackerReporter> reporter_;
  std::unique_ptr<derphttp::Client> c_;
};

// Tells a region client to try IPv6 first when the last report saw it working.
class addrFamSelector final : public derphttp::AddressFamilySelector {
 public:
  explicit addrFamSelector(std::weak_ptr<Conn> c) : c_(std::move(c)) {}
  // Answers false when the socket is gone or no report exists yet, so IPv6 goes first only on
  // positive evidence.
  bool PreferIPv6() const override {
    auto c = c_.lock();
    if (!c) return false;
    auto r = c->lastNetCheckReport();
    return r && r->IPv6;
  }

 private:
  // Weak because the socket owns the client, which holds this selector. A strong pointer here
  // would close the cycle and keep the socket alive.
  std::weak_ptr<Conn> c_;
};

// The pool behind copyToPooled; never freed, so a buffer may come back at any time.
struct bufferPool {
  Mutex mu;
  std::vector<std::vector<uint8_t>*> free HOLLIN_GUARDED_BY(mu);
};
bufferPool& pool() {
  static bufferPool* p = new bufferPool;
  return *p;
}

// A gate that is already open: a wait on it has nothing to wait for. It serves regions with no
// earlier generation to follow.
Signal closedSignal() {
  Signal s;
  s.Close();
  return s;
}

}  // namespace

RelayClientFactory DefaultRelayClient() {
  return [](RelayClientConfig cfg) -> std::shared_ptr<RelayClient> {
    return std::make_shared<defaultRelayClient>(std::move(cfg));
  };
}

void poolReturn::operator()(std::vector<uint8_t>* b) const {
  bufferPool& p = pool();
  MutexLock l(p.mu);
  // Caps what the pool keeps after a burst. With 1024 buffers already free, the next one returned
  // is deleted instead.
  if (p.free.size() < 1024) {
    p.free.push_back(b);
    return;
  }
  // The lock is dropped first so that freeing memory does not hold up other users of the pool.
  l.Unlock();
  delete b;
}

pooledBuf copyToPooled(std::span<const uint8_t> data) {
  std::vector<uint8_t>* b = nullptr;
  {
    bufferPool& p = pool();
    MutexLock l(p.mu);
    if (!p.free.empty()) {
      // Takes the buffer returned last, which is the likeliest to be still in the CPU cache.
      b = p.free.back();
      p.free.pop_back();
    }
  }
  if (b == nullptr) {
    b = new std::vector<uint8_t>();
    // Allocated outside the pool's lock. Packets up to 2048 bytes fit without growing; a larger
    // one grows the buffer, and the buffer keeps that capacity when it goes back to the pool.
    b->reserve(2048);
  }
  b->assign(data.begin(), data.end());
  return pooledBuf(b);
}

// Fallback for clients with no batch write of their own. It stops at the first error: packets
// before it have been handed to Send, later ones are not tried.
Error RelayClient::SendBatch(std::span<const derp::OutPacket> pkts) {
  for (const derp::OutPacket& p : pkts) {
    if (Error e = Send(p.dst, p.pkt)) return e;
  }
  return {};
}

// ---- the relay receive function ----

namespace {
// Where the next packet of a batch goes: 16-byte steps keep each packet's start aligned as the
// first one's.
size_t alignUp16(size_t v) { return (v + 15) & ~size_t(15); }
}  // namespace

// Fills the slab with as many queued packets as fit. It blocks only while it has none, then takes
// what is ready without waiting. Example with a 4096-byte slab and 1400-byte packets: they start
// at 0 and 1408, the next would start at 2816 where 1280 bytes remain, so the third is carried to
// the next call.
conn::ReceiveResult connBind::receiveDERP(std::span<uint8_t> slab,
                                          std::span<conn::ReceivedPacket> packets) {
  health::ReceiveFuncStats* stats = conn_->health_.ReceiveFuncStats(health::ReceiveFunc::DERP);
  if (stats) stats->Enter();
  struct exit {
    health::ReceiveFuncStats* s;
    ~exit() {
      if (s) s->Exit();
    }
  } leave{stats};
  // The device is done with what the last call returned.
  if (derpTaken_ != 0) conn_->derpDirect_.Done(std::exchange(derpTaken_, 0));
  size_t n = 0, used = 0;
  while (n < packets.size()) {
    std::optional<derpReadResult> dm;
    // The carried packet comes before anything in the channel, which keeps arrival order.
    if (derpCarry_) {
      dm = std::move(derpCarry_);
      derpCarry_.reset();
    } else if (n == 0) {
      // An empty result here means the channel is closed; with n still 0 the call then reports
      // ErrClosed.
      dm = conn_->derpRecvCh.Recv();
      if (!dm) break;
    } else {
      dm = conn_->derpRecvCh.TryRecv();
      if (!dm) break;
    }
    // deliverDerpBatch called Queued once for each such result. The matching Done waits until the
    // next call, when the device has finished with the bytes.
    if (dm->b) derpTaken_++;
    // A result taken now is dropped with the binding's close.
    if (n == 0 && isClosed()) return {0, net::ErrClosed()};
    // Rounding can push used past the end: a 1495-byte packet in a 1500-byte slab gives 1504. The
    // min then yields an empty span instead of an out-of-range offset.
    std::span<uint8_t> room = slab.subspan(std::min(used, slab.size()));
    if (n > 0 && room.size() < size_t(dm->n)) {
      // It gets the whole slab next time, where it fits or is reported too big.
      derpTaken_--;  // still pending
      derpCarry_ = std::move(dm);
      break;
    }
    auto [len, ep] = conn_->processDERPReadResult(*dm, room);
    // Zero means the packet was handled elsewhere or dropped. Neither n nor used moves, so the
    // next packet reuses the same slot and slab space.
    if (len == 0) continue;
    packets[n].Offset = int64_t(used);
    packets[n].Size = len;
    packets[n].Endpoint = std::move(ep);
    n++;
    used = alignUp16(used + size_t(len));
  }
  if (n == 0) return {0, net::ErrClosed()};
  return {int(n), {}};
}

std::pair<int, std::shared_ptr<endpoint>> Conn::processDERPReadResult(const derpReadResult& dm,
                                                                      std::span<uint8_t> b) {
  if (!dm.b) return {0, nullptr};
  return processDERPPacket(dm.regionID, dm.src, *dm.b, b);
}

// Common to the queued path (receiveDERP) and the direct one (deliverDerpBatch). It copies the
// packet into b, then decides who gets it. A length of 0 with a null endpoint tells the caller
// there is nothing for the device.
std::pair<int, std::shared_ptr<endpoint>> Conn::processDERPPacket(int regionID,
                                                                  const key::NodePublic& from,
                                                                  std::span<const uint8_t> data,
                                                                  std::span<uint8_t> b) {
  const int n = int(data.size());
  const int ncopy = int(std::min(b.size(), data.size()));
  if (ncopy > 0) std::memcpy(b.data(), data.data(), size_t(ncopy));
  // A truncated packet is useless to WireGuard, so it is dropped whole: 2000 bytes into a
  // 1500-byte buffer logs both sizes and returns 0.
  if (ncopy != n) {
    logf_("magicsock: %v",
          Errorf("received DERP packet of length %d that's too big for WireGuard buf size %d", n,
                 ncopy));
    return {0, nullptr};
  }
  std::span<const uint8_t> pkt = b.first(size_t(n));
  // The region travels as the port of a made-up address. sendDerp reads it back from addr.Port(),
  // so the two must agree.
  const epAddr src{DerpAddr(uint16_t(regionID)), {}};
  const packetLooks looks = packetLooksLike(pkt);
  if (looks.kind == packetKind::disco && !looks.geneve) {
    handleDiscoMessage(pkt, src, false, from, "DERP");
    return {0, nullptr};
  }
  // The hook runs before the peer lookup, so it also sees packets from keys with no endpoint.
  // Returning true consumes the packet.
  if (onDERPRecv_ && onDERPRecv_(regionID, from, pkt)) return {0, nullptr};
  std::shared_ptr<endpoint> ep;
  {
    // Held for the lookup alone. The shared pointer taken under it keeps the endpoint alive
    // through the accounting below.
    MutexLock l(mu);
    if (!from.IsZero()) {
      if (endpoint* e = peers.endpointForNodeKey(from)) ep = e->shared_from_this();
    }
  }
  if (!ep) return {0, nullptr};
  (void)ep->noteRecvActivity(src, monoNow());
  // Counted this late on purpose: disco messages, packets the hook took and packets from unknown
  // keys do not show up as inbound data.
  countConn(ep->DstIP(), src.ap, 1, n, true);
  metrics_->inboundPacketsDERPTotal.fetch_add(1, std::memory_order_relaxed);
  metrics_->inboundBytesDERPTotal.fetch_add(n, std::memory_order_relaxed);
  return {n, std::move(ep)};
}

// ---- finding or opening a region's connection ----

std::optional<derpWriteQueue> Conn::derpWriteChanForRegion(int region,
                                                                   const key::NodePublic& peer) {
  if (networkDown()) return std::nullopt;
  MutexLock l(mu);
  // Copied while mu is held, because the pointer leads into activeDerps and a close could erase
  // the entry once mu is released.
  if (const derpWriteQueue* ch = derpWriteChanForRegionLocked(region, peer)) return *ch;
  return std::nullopt;
}

// Tries in order: the region's open connection, a connection on which the peer was heard, a new
// connection. Null means no network, no usable map entry, no private key or a closed socket. The
// caller holds mu, and the pointer is good only while it does and the entry stays.
const derpWriteQueue* Conn::derpWriteChanForRegionLocked(int region,
                                                                 const key::NodePublic& peer,
                                                                 const mono::Time* pongAt) {
  if (networkDown()) return nullptr;
  if (!derpMap || closed) return nullptr;
  if (!derpMap->Regions) return nullptr;
  auto rit = derpMap->Regions->find(vellcfg::DERPRegionID(region));
  if (rit == derpMap->Regions->end() || !rit->second) return nullptr;
  // The flag, not the key: its constant-time zero test costs more than this whole lookup.
  if (!havePrivateKey_.load()) {
    logf_("magicsock: DERP lookup of region %v with no private key; ignoring", region);
    return nullptr;
  }
  // Short path for a caller that already has a time reading. It spares a clock call and refreshes
  // lastWrite at most once a second, which is fine-grained enough for a 60 s idle limit.
  if (activeDerps && pongAt != nullptr) {
    if (auto it = activeDerps->find(region); it != activeDerps->end()) {
      activeDerp& ad = it->second;
      if (ad.pongWrite.IsZero() || pongAt->Sub(ad.pongWrite) >= std::chrono::seconds(1)) {
        *ad.lastWrite = clock_->Now();
        ad.pongWrite = *pongAt;
      }
      setPeerLastDerpLocked(peer, region, region);
      return &ad.writeCh;
    }
  }
  const Time now = clock_->Now();
  if (activeDerps) {
    if (auto it = activeDerps->find(region); it != activeDerps->end()) {
      *it->second.lastWrite = now;
      setPeerLastDerpLocked(peer, region, region);
      return &it->second.writeCh;
    }
    if (!peer.IsZero()) {
      if (auto r = derpRoute.find(peer); r != derpRoute.end()) {
        // A learnt route counts only if the region's current client is the one it was learnt on.
        // Example: the peer's home is 7, we have no connection there, but its packets came over
        // our connection to 2; the write goes through 2 and none is opened to 7.
        if (auto it = activeDerps->find(r->second.regionID);
            it != activeDerps->end() && it->second.c == r->second.dc) {
          setPeerLastDerpLocked(peer, r->second.regionID, region);
          *it->second.lastWrite = now;
          return &it->second.writeCh;
        }
      }
    }
  }

  logf_("magicsock: adding connection to derp-%v for %v", region,
        peer.IsZero() ? std::string("home-keep-alive") : peer.ShortString());
  // True for the first connection only: closing connections empties the map but leaves the
  // optional engaged.
  const bool firstDerp = !activeDerps.has_value();
  if (firstDerp) activeDerps.emplace();

  // The client's callbacks get a weak pointer, since the socket owns the client through
  // activeDerps.
  const std::weak_ptr<Conn> weak = weak_from_this();
  RelayClientConfig cfg;
  cfg.privateKey = privateKey_;
  cfg.logf = logf_;
  cfg.netMon = netMon_;
  // Looks the region up afresh on each call, so a reconnect sees the current map. Nothing is
  // returned once the socket is gone or closing, or the region has left the map.
  cfg.getRegion = [weak, region]() -> std::optional<vellcfg::DERPRegion> {
    auto c = weak.lock();
    if (!c || c->connCtx_.Err()) return std::nullopt;
    // The atomic copy is read instead of derpMap so that the client can call this without mu.
    auto dm = c->derpMapAtomic.Load();
    if (!dm || !dm->Regions) return std::nullopt;
    auto it = dm->Regions->find(vellcfg::DERPRegionID(region));
    if (it == dm->Regions->end() || !it->second) return std::nullopt;
    return *it->second;
  };
  cfg.health = health_;
  cfg.appName = derpAppName_;
  cfg.rootCAs = std::static_pointer_cast<const tls::CertPool>(extraRootCAs_);
  cfg.clock = clock_;
  // Each connection says busy and not busy in turn; the socket is busy while any of them is.
  cfg.onBusy = [b = relayBusy_](bool busy) {
    MutexLock l(b->mu);
    b->busy += busy ? 1 : -1;
    // Reports only the edges. Two connections turning busy give counts 1 and 2 and one fn(true);
    // turning idle gives 1 and 0 and one fn(false). Calling fn under b->mu keeps those reports in
    // order.
    if (b->fn && b->busy == (busy ? 1 : 0)) b->fn(busy);
  };
  std::shared_ptr<RelayClient> dc = relayClientFactory_(std::move(cfg));
  dc->SetCanAckPings(true);
  dc->NotePreferred(myDerp == region);
  dc->SetAddressFamilySelector(std::make_shared<addrFamSelector>(weak));

  // One context for all tasks of this generation. closeDerpLocked cancels it alone; cancelling
  // connCtx_ ends it too.
  auto gen = WithCancel(connCtx_);
  derpWriteQueue ch(kWriteQueueLen);
  // lastWrite starts at now, so the sweep gives a new connection its full idle time. The zero
  // pongWrite lets the first pong refresh it at once.
  activeDerp ad{dc, gen.cancel, ch, std::make_shared<Time>(now), now, {}};
  activeDerp& stored = (*activeDerps)[region] = std::move(ad);
  Metrics().numDerpConns->Set(int64_t(activeDerps->size()));
  logActiveDerpLocked();
  setPeerLastDerpLocked(peer, region, region);
  scheduleCleanStaleDerpLocked();

  Signal startGate = closedSignal();
  // A reopened region waits for its previous generation to finish, so two generations never read
  // or write for one region side by side.
  if (auto it = prevDerp.find(region); it != prevDerp.end()) startGate = it->second->DoneChan();
  auto wg = syncs::NewWaitGroupChan();
  // One count for the reader and one for the writer. Each must take its own off on every exit, or
  // the region's next generation never starts.
  wg->Add(2);
  prevDerp[region] = wg;

  if (firstDerp) {
    // The very first connection gates its tasks on its own Connect attempt instead; there is no
    // earlier generation to wait for.
    startGate = derpStarted;
    (void)goTask("derp-first-connect", [this, dc, ctx = gen.ctx] {
      (void)dc->Connect(ctx);
      // Closed whether Connect succeeded or failed. The reader then meets the error itself and
      // does the retrying.
      derpStarted.Close();
      // Broadcasting under mu means a waiter that has just checked its condition under mu cannot
      // miss the wake-up.
      MutexLock l2(mu);
      muCond_.Broadcast();
    });
  }
  (void)goTask("derp-reader", [this, ctx = gen.ctx, region, dc, wg, startGate] {
    runDerpReader(ctx, region, dc, wg, startGate);
  });
  (void)goTask("derp-writer", [this, ctx = gen.ctx, dc, ch, wg, startGate] {
    runDerpWriter(ctx, dc, ch, wg, startGate);
  });
  (void)goTask("derp-active", [this, ctx = gen.ctx, startGate] {
    if (startGate.Wait(ctx)) return;
    derpActiveFunc_();
  });
  return &stored.writeCh;
}

void Conn::goDerpConnect(int region) {
  // Region 0 stands for having no home. The rest runs as a task because callers such as
  // closeOrReconnectDERPLocked hold mu, which derpWriteChanForRegion takes.
  if (region == 0) return;
  (void)goTask("derp-connect", [this, region] { (void)derpWriteChanForRegion(region, key::NodePublic()); });
}

// Writes on the caller's thread when TryCall accepts, and otherwise queues a copy. A true result
// means the packet was taken on, not that it arrived: a failed direct write also returns true with
// no error, just as a queued write that fails later would.
std::pair<bool, Error> Conn::sendDerp(const netip::AddrPort& addr, const key::NodePublic& pub,
                                      std::span<const uint8_t> b, bool isDisco) {
  auto ch = derpWriteChanForRegion(int(addr.Port()), pub);
  if (!ch) return queueDerpWrite(ch, addr, pub, nullptr, isDisco);
  Error err;
  if (!closing_.load() && ch->direct->TryCall(pub, b, &err)) {
    // Logged and counted as the writer does, so the caller sees what a queued write shows it.
    Metrics().sendDerpDirect->Add(1);
    if (err) logf_("magicsock: derp.Send(%v): %v", addr, err);
    accountDerpWrite(isDisco, b.size(), err);
    return {true, {}};
  }
  // The bytes are copied only on this path, because b belongs to the caller and the writer runs
  // after this returns.
  return queueDerpWrite(ch, addr, pub, copyToPooled(b), isDisco);
}

// Puts a packet on the region's queue, making room by dropping the oldest when it is full. With 32
// waiting, the first try fails, the head is removed, and the second try normally succeeds. Other
// senders may grab the freed slot, hence a few tries.
std::pair<bool, Error> Conn::queueDerpWrite(const std::optional<derpWriteQueue>& ch,
                                            const netip::AddrPort& addr,
                                            const key::NodePublic& pub, pooledBuf b, bool isDisco) {
  if (!ch) {
    Metrics().sendDerpErrorChan->Add(1);
    return {false, {}};
  }
  derpWriteRequest wr{addr, pub, std::move(b), isDisco};
  // Counted before it is queued and off once written or dropped, so no direct write passes it.
  derpDirectWrite& direct = *ch->direct;
  for (int i = 0; i < 3; i++) {
    if (closing_.load()) {
      Metrics().sendDerpErrorClosed->Add(1);
      return {false, errConnClosed()};
    }
    direct.Queued();
    // The retry depends on a refused TrySend leaving wr intact, buffer included.
    if (ch->TrySend(std::move(wr))) {
      Metrics().sendDerpQueued->Add(1);
      return {true, {}};
    }
    // Takes off this packet's own count, as it did not get in; the Done below is for the older
    // packet removed from the queue.
    direct.Done();
    if (ch->TryRecv()) {
      direct.Done();
      Metrics().sendDerpDropped->Add(1);
    }
  }
  // Reached after three refusals. The new packet is lost here, and up to three older ones may have
  // been dropped on the way.
  Metrics().sendDerpErrorQueue->Add(1);
  return {false, errTooMany()};
}

// Shared by direct and queued writes so that both count alike. Disco packets appear only in the
// send-error counter, never in the traffic or drop metrics.
void Conn::accountDerpWrite(bool isDisco, size_t size, const Error& err) {
  if (err) {
    Metrics().sendDerpError->Add(1);
    if (!isDisco) metrics_->outboundPacketsDroppedErrors.fetch_add(1, std::memory_order_relaxed);
  } else if (!isDisco) {
    metrics_->outboundPacketsDERPTotal.fetch_add(1, std::memory_order_relaxed);
    metrics_->outboundBytesDERPTotal.fetch_add(int64_t(size), std::memory_order_relaxed);
  }
}

// ---- the tasks of a generation ----

void Conn::runDerpWriter(Context ctx, std::shared_ptr<RelayClient> dc, derpWriteQueue ch,
                         std::shared_ptr<syncs::WaitGroupChan> wg, Signal startGate) {
  struct done {
    syncs::WaitGroupChan* wg;
    derpDirectWrite* direct;
    ~done() {
      direct->Set(nullptr);  // waits for a direct write in progress
      // Comes after Set(nullptr): this count opens the gate of the region's next generation, which
      // must not start while a direct write still uses the old client.
      wg->Decr();
    }
  } d{wg.get(), ch.direct.get()};
  // Leaving here still runs d's destructor, so a generation cancelled before its start releases
  // its count too.
  if (startGate.Wait(ctx)) return;
  // Cleared (waiting for a write in progress) before this task lets go of the client.
  ch.direct->Set([c = dc.get()](const key::NodePublic& dst, std::span<const uint8_t> pkt,
                                Error* err) { return c->TrySend(dst, pkt, err); });
  // Everything queued by the time the writer wakes goes out in one flush: a burst of sends costs
  // one write, and the queue is empty again as soon as that write is done.
  std::vector<derpWriteRequest> batch;
  std::vector<derp::OutPacket> out;
  batch.reserve(kWriteQueueLen);
  out.reserve(kWriteQueueLen);
  auto account = [&](const derpWriteRequest& wr, const Error& err) {
    accountDerpWrite(wr.isDisco, wr.b->size(), err);
  };
  for (;;) {
    std::optional<derpWriteRequest> wr = ch.Recv(ctx);
    if (!wr) return;
    batch.clear();
    batch.push_back(std::move(*wr));
    // Takes only what is already waiting and never blocks, so a lone packet is sent without delay.
    while (batch.size() < kWriteQueueLen) {
      std::optional<derpWriteRequest> more = ch.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (batch.size() == 1) {
      Error err = dc->Send(batch[0].pubKey, *batch[0].b);
      if (err) logf_("magicsock: derp.Send(%v): %v", batch[0].addr, err);
      account(batch[0], err);
      batch.clear();  // the copies go back to the pool now, not at the next wake-up
      ch.direct->Done();
      continue;
    }
    out.clear();
    for (const derpWriteRequest& r : batch) out.push_back(derp::OutPacket{r.pubKey, *r.b});
    Error err = dc->SendBatch(out);
    // Which packets of a failed batch left is not known: all count as failed, one line for them.
    if (err) logf_("magicsock: derp.Send(%v): %v", batch[0].addr, err);
    for (const derpWriteRequest& r : batch) account(r, err);
    out.clear();
    // Must precede batch.clear(), since it takes off as many as the batch holds.
    ch.direct->Done(int64_t(batch.size()));
    batch.clear();
  }
}

// Offers the packets to the device on this thread first, and queues copies of the rest for
// receiveDERP. Packets are taken in order by one cursor, so the queued ones are later than those
// handed over. False means ctx ended before all were queued.
bool Conn::deliverDerpBatch(const Context& ctx, int region, std::span<const derp::ReceivedPacket> pkts) {
  // The whole batch, with the replies and the data it releases, shares a few clock readings.
  ClockHold held;
  // One pointer: small enough for the function's own storage, so a delivery allocates nothing
  // for it.
  struct cursor {
    Conn* c;
    int region;
    std::span<const derp::ReceivedPacket> pkts;
    size_t next = 0;
  } at{this, region, pkts};
  auto fill = [a = &at](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> out) {
    size_t n = 0, used = 0;
    while (n < out.size() && a->next < a->pkts.size()) {
      const derp::ReceivedPacket& p = a->pkts[a->next];
      std::span<uint8_t> room = slab.subspan(std::min(used, slab.size()));
      // The rest goes in the next fill, where the slab is empty again.
      if (n > 0 && room.size() < p.Data.size()) break;
      // Advanced before processing, so a packet that is consumed or dropped counts as done and is
      // not offered again.
      a->next++;
      auto [len, ep] = a->c->processDERPPacket(a->region, p.Source, p.Data, room);
      if (len == 0) continue;
      out[n] = conn::ReceivedPacket{int64_t(used), len, std::move(ep)};
      n++;
      used = alignUp16(used + size_t(len));
    }
    return conn::ReceiveResult{int(n), {}};
  };
  while (at.next < pkts.size()) {
    size_t size = 0;
    // Adds up the slab space with the same rounding fill uses. Packets of 100 and 50 bytes need
    // 162: the second starts at 112.
    for (size_t i = at.next; i < pkts.size(); i++) size = alignUp16(size) + pkts[i].Data.size();
    const size_t before = at.next;
    // A call that moves nothing ends the loop as a refusal does; without that test it could spin
    // forever.
    if (!bind_.deliverDERPDirect(size, fill) || at.next == before) break;
  }
  for (size_t i = at.next; i < pkts.size(); i++) {
    const derp::ReceivedPacket& p = pkts[i];
    // The copy frees the client's read buffer for the next frame at once.
    derpDirect_.Queued();
    if (derpRecvCh.Send(derpReadResult{region, int(p.Data.size()), p.Source, copyToPooled(p.Data)},
                        ctx)) {
      // Undoes the Queued above: the result never entered the channel, so receiveDERP will not
      // take it off.
      derpDirect_.Done();
      return false;
    }
  }
  return true;
}

void Conn::runDerpReader(Context ctx, int region, std::shared_ptr<RelayClient> dc,
                         std::shared_ptr<syncs::WaitGroupChan> wg, Signal startGate) {
  const vellcfg::DERPRegionID rid(region);
  // Set once the gate has opened. A generation cancelled before that must not clear health state
  // it never set.
  bool armed = false;
  auto finish = [&] {
    if (armed) {
      health_.SetDERPRegionHealth(rid, "");
      health_.SetDERPRegionConnectedState(rid, false);
    }
    (void)dc->Close();
    // After the Close, so the next generation of the region starts only when this client has been
    // closed.
    wg->Decr();
  };
  if (startGate.Wait(ctx)) return finish();
  armed = true;

  // Sources whose route this connection has recorded. It saves taking mu for every packet; lastSrc
  // goes further and skips the set lookup for a run of packets from one peer.
  std::unordered_set<key::NodePublic, nodeKeyHash> heard;
  std::vector<derp::ReceivedPacket> batch;
  batch.reserve(kDerpReadBatch);
  backoff::Backoff bo(Sprintf("derp-%d", region), logf_, seconds(5));
  bo.Clock = clock_;
  Time lastFrame;
  bool haveLastFrame = false;
  key::NodePublic lastSrc;
  // Clears all three records together. If the peer stayed in heard or lastSrc, its next packet
  // would not put the route back.
  auto forget = [&](const key::NodePublic& k) {
    removeDerpPeerRoute(k, region, dc);
    heard.erase(k);
    lastSrc = key::NodePublic();
  };

  for (;;) {
    int connGen = 0;
    auto msg = dc->RecvDetail(&connGen);
    if (!msg.ok()) {
      const Error err = msg.err();
      health_.SetDERPRegionConnectedState(rid, false);
      // The same client object is used again after a reconnect, so comparing clients would not
      // expose these routes as old. They have to be removed here.
      for (const auto& k : heard) removeDerpPeerRoute(k, region, dc);
      heard.clear();
      lastSrc = key::NodePublic();
      if (Is(err, derphttp::ErrClientClosed())) return finish();
      if (networkDown()) {
        logf_("[v1] magicsock: derp.Recv(derp-%d): network down, closing", region);
        return finish();
      }
      // Tested before the log line and the ReSTUN, so a deliberate close does not look like a
      // receive failure.
      if (ctx.Err()) return finish();
      logf_("magicsock: [%p] derp.Recv(derp-%d): %v", static_cast<const void*>(dc.get()), region, err);
      ReSTUN("derp-recv-error");
      bo.BackOff(ctx, err);
      // The back-off may have ended because ctx did, so it is tested again before another read.
      if (ctx.Err()) return finish();
      continue;
    }
    bo.Reset();
    const Time now = clock_->Now();
    // With frames at 0 s, 5 s and 5.1 s, the first and the last are noted: the gap has to exceed 5
    // s.
    if (!haveLastFrame || now.Sub(lastFrame) > kFrameNoteEvery) {
      health_.NoteDERPRegionReceivedFrame(rid);
      lastFrame = now;
      haveLastFrame = true;
    }
    derp::ReceivedMessage& m = *msg;
    if (auto* p = std::get_if<derp::ReceivedPacket>(&m)) {
      // The packet frames that the same read brought go to the device with this one: the batch
      // ends where the read-ahead does (a lone packet waits for nothing) or at a frame of another
      // kind, which the next read returns in its turn.
      batch.clear();
      for (std::optional<derp::ReceivedPacket> q = *p; q;) {
        if (knobs::debugDerp()) {
          logf_("magicsock: got derp-%v packet: %q", region,
                std::string_view(reinterpret_cast<const char*>(q->Data.data()), q->Data.size()));
        }
        if (!(q->Source == lastSrc)) {
          lastSrc = q->Source;
          // insert reports whether the key was new, so the route is written on the peer's first
          // packet only.
          if (heard.insert(q->Source).second) addDerpPeerRoute(q->Source, region, dc);
        }
        batch.push_back(*q);
        q.reset();
        // The size is tested before asking for more. A packet taken beyond the limit would have no
        // place in this batch and would be lost.
        if (batch.size() < kDerpReadBatch) q = dc->TryRecvBufferedPacket();
      }
      if (!deliverDerpBatch(ctx, region, batch)) return finish();
    } else if (std::holds_alternative<derp::ServerInfoMessage>(m)) {
      // Arrives after each connect or reconnect, and undoes the false set by the error branch
      // above.
      health_.SetDERPRegionConnectedState(rid, true);
      health_.SetDERPRegionHealth(rid, "");
      logf_("magicsock: derp-%d connected; connGen=%v", region, connGen);
    } else if (auto* pm = std::get_if<derp::PingMessage>(&m)) {
      // Copied because the task may run after this message is gone. Sending from a task keeps a
      // slow write from holding up reads.
      const std::array<uint8_t, 8> data = pm->Data;
      (void)goTask("derp-pong", [this, dc, data, region] {
        if (Error err = dc->SendPong(data)) {
          logf_("magicsock: derp-%d SendPong error: %v", region, err);
        }
      });
    } else if (auto* hm = std::get_if<derp::HealthMessage>(&m)) {
      health_.SetDERPRegionHealth(rid, hm->Problem);
    } else if (auto* pg = std::get_if<derp::PeerGoneMessage>(&m)) {
      switch (pg->Reason) {
        // Needs no log line, but the route is still removed after the switch.
        case derp::PeerGoneReasonType::Disconnected:
          break;
        case derp::PeerGoneReasonType::NotHere:
          CatalogueCounter("magicsock_disco_recv_derp_peer_not_here")->Add(1);
          logf_("magicsock: derp-%d does not know about peer %s, removing route", region,
                pg->Peer.ShortString());
          break;
        default:
          CatalogueCounter("magicsock_disco_recv_derp_peer_gone_unknown")->Add(1);
          logf_("[unexpected] magicsock: derp-%d peer %s gone, reason %v, removing route", region,
                pg->Peer.ShortString(), int(pg->Reason));
          break;
      }
      // The route goes, and with it what made the peer "already heard": its next packet on this
      // connection learns the route again.
      forget(pg->Peer);
    }
  }
}

// ---- routes ----

void Conn::addDerpPeerRoute(const key::NodePublic& peer, int region,
                            const std::shared_ptr<RelayClient>& dc) {
  MutexLock l(mu);
  // Overwrites any earlier route, so the connection that most recently learnt the peer wins.
  derpRoute[peer] = magicsock::derpRoute{region, dc};
}

void Conn::removeDerpPeerRoute(const key::NodePublic& peer, int region,
                               const std::shared_ptr<RelayClient>& dc) {
  MutexLock l(mu);
  auto it = derpRoute.find(peer);
  // Removes the route only if it still names this region and client. One learnt since over another
  // connection stays.
  if (it != derpRoute.end() && it->second.regionID == region && it->second.dc == dc) derpRoute.erase(it);
}

// Remembers the region last used for a peer and logs changes. homeRegion is the region the caller
// asked for, region the one used: asked for 7 but sent through 2, the reason is "our home" if 2 is
// ours and "alt" if not.
void Conn::setPeerLastDerpLocked(const key::NodePublic& peer, int region, int homeRegion) {
  if (peer.IsZero()) return;
  auto it = peerLastDerp.find(peer);
  if (it != peerLastDerp.end() && it->second == region) return;
  const int old = it == peerLastDerp.end() ? 0 : it->second;
  // Read before the insertion below, which may invalidate the iterator.
  const bool had = it != peerLastDerp.end();
  peerLastDerp[peer] = region;
  const char* why = "alt";
  if (region == homeRegion && region == myDerp) {
    why = "shared home";
  } else if (region == homeRegion) {
    why = "their home";
  } else if (region == myDerp) {
    why = "our home";
  }
  if (had) {
    logf_("[v1] magicsock: derp route for %s changed from derp-%d => derp-%d (%s)", peer.ShortString(),
          old, region, why);
  } else {
    logf_("[v1] magicsock: derp route for %s set to derp-%d (%s)", peer.ShortString(), region, why);
  }
}

int Conn::DERPs() {
  MutexLock l(mu);
  return activeDerps ? int(activeDerps->size()) : 0;
}

// ---- upkeep ----

Duration Conn::simpleDur(Duration d) {
  // Rounds to the nearest unit, halves upwards: 1499 ms gives 1 s, 1500 ms gives 2 s, and 90 s
  // gives 2 minutes.
  auto roundTo = [](Duration v, Duration unit) {
    const int64_t u = unit.count();
    int64_t x = v.count();
    const int64_t r = x % u;
    x -= r;
    if (r * 2 >= u) x += u;
    return Duration(x);
  };
  if (d < seconds(1)) return roundTo(d, milliseconds(1));
  if (d < seconds(60)) return roundTo(d, seconds(1));
  return roundTo(d, seconds(60));
}

void Conn::logActiveDerpLocked() {
  const size_t n = activeDerps ? activeDerps->size() : 0;
  std::string suffix;
  if (n > 0) {
    const Time now = clock_->Now();
    suffix = ":";
    for (const auto& [region, ad] : *activeDerps) {
      // cr is the time since the connection was created, wr the time since its last write.
      suffix += Sprintf(" derp-%d=cr%v,wr%v", region, simpleDur(now.Sub(ad.createTime)),
                        simpleDur(now.Sub(*ad.lastWrite)));
    }
  }
  logf_("magicsock: %v active derp conns%s", n, suffix);
}

void Conn::scheduleCleanStaleDerpLocked() {
  // At most one sweep is pending. cleanStaleDerp clears the flag and re-arms while there is
  // something left to watch.
  if (derpCleanupTimerArmed) return;
  derpCleanupTimerArmed = true;
  if (derpCleanupTimer) {
    derpCleanupTimer->Reset(kSweepEvery);
    return;
  }
  // The weak pointer keeps a pending timer from holding the socket alive. The sweep takes mu, so
  // it runs as a task and not in the timer's callback.
  derpCleanupTimer = clock_->AfterFunc(kSweepEvery, [w = weak_from_this()] {
    auto c = w.lock();
    if (!c) return;
    (void)c->goTask("derp-clean-stale", [c = c.get()] { c->cleanStaleDerp(); });
  });
}

void Conn::cleanStaleDerp() {
  MutexLock l(mu);
  if (closed) return;
  derpCleanupTimerArmed = false;
  if (!activeDerps) return;
  const Time cutoff = clock_->Now().Add(-kIdleAfter);
  bool dirty = false, someNonHome = false;
  // Collected first, because closeDerpLocked erases from the map this loop walks.
  std::vector<int> stale;
  for (const auto& [region, ad] : *activeDerps) {
    // The home connection stays open however idle it is.
    if (region == myDerp) continue;
    // The comparison is strict: a last write exactly 60 s ago survives until the next sweep.
    if (ad.lastWrite->Before(cutoff)) {
      stale.push_back(region);
    } else {
      someNonHome = true;
    }
  }
  for (int region : stale) {
    closeDerpLocked(region, "idle");
    CatalogueCounter("derp_stale_cleaned")->Add(1);
    dirty = true;
  }
  if (dirty) logActiveDerpLocked();
  // With only the home left the timer stays off; opening another connection arms it again.
  if (someNonHome) scheduleCleanStaleDerpLocked();
}

// Caller holds mu. This cancels the generation and forgets the connection but does not wait for
// its tasks. Their wait group remains in prevDerp, where a reopening of the region finds it.
// Learnt routes may outlive the entry briefly, and the client comparison in
// derpWriteChanForRegionLocked rejects them.
void Conn::closeDerpLocked(int region, std::string_view why) {
  if (!activeDerps) return;
  auto it = activeDerps->find(region);
  if (it == activeDerps->end()) return;
  keepReason(derpCloseReasons, why);
  activeDerp& ad = it->second;
  // The added 500 ms turns truncation into rounding: 2.6 s becomes 3.1 s and is logged as 3 s.
  const auto age = std::chrono::duration_cast<seconds>(clock_->Now().Sub(ad.createTime) + milliseconds(500));
  logf_("magicsock: closing connection to derp-%v (%v), age %v", region, why, Duration(age));
  // The client's close may wait for its own tasks, so it runs without mu.
  (void)goTask("derp-close", [dc = ad.c] { (void)dc->Close(); });
  ad.cancel();
  // Last use of ad, which refers into the erased entry.
  activeDerps->erase(it);
  Metrics().numDerpConns->Set(int64_t(activeDerps->size()));
}

void Conn::closeOrReconnectDERPLocked(int region, std::string_view why) {
  closeDerpLocked(region, why);
  // Only the home is reopened here; other regions come back when something is next sent to them.
  // The task waits for mu until the caller lets go of it.
  if (!privateKey_.IsZero() && region == myDerp) goDerpConnect(region);
}

void Conn::closeAllDerpLocked(std::string_view why) {
  if (!activeDerps || activeDerps->empty()) return;
  std::vector<int> regions;
  // The regions are copied out because each close erases from the map.
  for (const auto& [region, ad] : *activeDerps) regions.push_back(region);
  for (int r : regions) closeDerpLocked(r, why);
  logActiveDerpLocked();
}

// After a rebind, keeps the connections that still work. One without a local address, or with an
// address outside okayLocalIPs, is closed at once; the rest must answer a ping. An empty list
// therefore closes them all.
void Conn::maybeCloseDERPsOnRebind(const std::vector<netip::Prefix>& okayLocalIPs) {
  MutexLock l(mu);
  if (!activeDerps) return;
  std::vector<std::pair<int, std::shared_ptr<RelayClient>>> conns;
  // A copy, since the closes below change the map. The shared pointers also keep each client alive
  // for its ping.
  for (const auto& [region, ad] : *activeDerps) conns.emplace_back(region, ad.c);
  for (const auto& [region, dc] : conns) {
    auto la = dc->LocalAddr();
    if (!la.ok()) {
      closeOrReconnectDERPLocked(region, "rebind-no-localaddr");
      continue;
    }
    const bool ok = std::any_of(okayLocalIPs.begin(), okayLocalIPs.end(),
                                [&](const netip::Prefix& p) { return p.Contains(la->Addr()); });
    if (!ok) {
      closeOrReconnectDERPLocked(region, "rebind-default-route-change");
      continue;
    }
    (void)goTask("derp-rebind-ping", [this, region = region, dc = dc] {
      // The ping may take the full 3 s, so it runs in a task without mu, and mu is taken again
      // only on failure.
      auto ctx = WithTimeout(connCtx_, seconds(3), clock_);
      Error err = dc->Ping(ctx.ctx);
      ctx.cancel();
      if (err) {
        MutexLock l2(mu);
        // Only the connection that failed goes; a newer one of the region stays.
        if (activeDerps) {
          auto it = activeDerps->find(region);
          if (it != activeDerps->end() && it->second.c == dc) closeOrReconnectDERPLocked(region, "rebind-ping-fail");
        }
        return;
      }
      logf_("post-rebind ping of DERP region %d okay", region);
    });
  }
  logActiveDerpLocked();
}

Error Conn::DebugBreakDERPConns() {
  MutexLock l(mu);
  if (!activeDerps || activeDerps->empty()) {
    logf_("magicsock: DebugBreakDERPConns: no active DERP connections");
    return {};
  }
  closeAllDerpLocked("debug-break-derp");
  // Brings back the home alone, and does nothing when there is no home.
  goDerpConnect(myDerp);
  return {};
}

void Conn::SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> dm, bool reprobe) {
  MutexLock l(mu);
  const std::string debugAddr = knobs::debugUseDERPAddr();
  // A debug address replaces whatever map was passed, even a null one, with a single region 999
  // holding one node.
  if (!debugAddr.empty()) {
    vellcfg::DERPNode node;
    node.Name = "999dev";
    node.RegionID = vellcfg::DERPRegionID(999);
    node.HostName = debugAddr;
    node.DERPPort = knobs::debugUseDERPHTTP() ? 3340 : 443;
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(999);
    r.Nodes = std::vector<std::optional<vellcfg::DERPNode>>{node};
    auto m = std::make_shared<vellcfg::DERPMap>();
    m->OmitDefaultRegions = true;
    m->Regions = vellcfg::DERPRegionMap{{vellcfg::DERPRegionID(999), r}};
    dm = std::move(m);
  }
  // Maps are compared by content as well as by pointer. An unchanged map ends here, so reprobe has
  // no effect for it either.
  if (dm == derpMap || (dm && derpMap && *dm == *derpMap)) return;
  // Stored before any connection is closed, so a client that asks for its region from now on gets
  // the new definition.
  derpMapAtomic.Store(dm);
  std::shared_ptr<const vellcfg::DERPMap> old = std::move(derpMap);
  derpMap = dm;
  if (!dm) {
    closeAllDerpLocked("derp-disabled");
    return;
  }
  if (old && old->Regions) {
    bool changed = false;
    // Only the old regions matter: one that is new in dm has no connection to close.
    for (const auto& [rid, oldReg] : *old->Regions) {
      // Stays null when the region is missing from the new map, which is treated like a changed
      // definition.
      const std::optional<vellcfg::DERPRegion>* now = nullptr;
      if (dm->Regions) {
        if (auto it = dm->Regions->find(rid); it != dm->Regions->end()) now = &it->second;
      }
      if (now != nullptr && *now == oldReg) continue;
      const int region = int(rid.Int());
      // Clearing myDerp also means goDerpConnect has no home to reopen until a new one is chosen.
      if (region == myDerp) {
        // The home is gone: nothing may keep announcing it.
        myDerp = 0;
        if (homeDERPGauge_) homeDERPGauge_->Set(0);
        health_.SetMagicSockDERPHome(vellcfg::DERPRegionID(0), homeless);
      }
      closeDerpLocked(region, "derp-region-redefined");
      changed = true;
    }
    if (changed) logActiveDerpLocked();
  }
  if (reprobe) {
    (void)goTask("magicsock-restun", [this] { ReSTUN("derp-map-update"); });
  }
}

}  // namespace hollin::magicsock
