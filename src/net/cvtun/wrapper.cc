/*
 * Sits between WireGuard and the TUN device, filtering, address-mapping and counting packets both
 * ways. Outbound, a poller task reads the device and queues batches, which Read filters and copies
 * into WireGuard's slab; injected packets join the same queue or go straight to a reader. Inbound,
 * Write decodes, maps and filters what peers sent and passes the accepted buffers to the device.
 * Read waits until Start has been called, and Close stops the tasks and closes the queues.
 * Filters, hooks and the peer table are read as snapshots, so they can be replaced while traffic
 * flows.
 */
#include <cstring>
#include <utility>

#include "base/mono.h"
#include "base/net/io.h"
#include "base/select.h"
#include "disco/disco.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/cvtun/cvtun.h"
#include "net/packet/checksum/checksum.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::cvtun {

using filter::Response;

// ---- package values ----

uint32_t DefaultTUNMTU() {
  // Evaluated on the first call only, so a later change of the variable has no effect. A failed
  // lookup gives 1280; a value above kMaxPacketSize is lowered to it.
  static const uint32_t mtu = [] {
    auto [v, ok] = envknob::LookupUintSized("CV_DEBUG_MTU", 10, 32);
    if (!ok) return uint32_t{1280};
    return static_cast<uint32_t>(std::min<uint64_t>(v, kMaxPacketSize));
  }();
  return mtu;
}

// IPv6 (40) + UDP (8) + WireGuard transport header (16) + tag (16).
uint32_t TUNToWireMTU(uint32_t tunMTU) { return tunMTU + 80; }
// 1280 + 80 = 1360, the wire size that carries a tunnel packet of IPv6's minimum MTU.
uint32_t SafeWireMTU() { return TUNToWireMTU(1280); }
const std::vector<uint32_t>& WireMTUProbeSizes() {
  static const std::vector<uint32_t> v = {1280, SafeWireMTU(), 1400, 1500, 8000, 9000};
  return v;
}

const Error& ErrDeviceClosed() {
  // Allocated once and never freed, so the reference stays valid even for code that runs during
  // static destruction. The errors below work the same way.
  static const Error& e = *new Error(NewError("device closed"));
  return e;
}
const Error& ErrPacketTooBig() {
  static const Error& e = *new Error(NewError("packet too big"));
  return e;
}
const Error& ErrOffsetTooLarge() {
  static const Error& e = *new Error(NewError("offset larger than buffer length"));
  return e;
}
const Error& ErrOffsetTooSmall() {
  static const Error& e = *new Error(NewError("offset smaller than WritePacketStartOffset"));
  return e;
}

// ---- metrics ----

namespace {
struct Counters {
  clientmetric::Metric* inFromWG = clientmetric::NewCounter("cvtun_in_from_wg");
  clientmetric::Metric* inFromWGDrop = clientmetric::NewCounter("cvtun_in_from_wg_drop");
  clientmetric::Metric* inFromWGDropFilter =
      clientmetric::NewCounter("cvtun_in_from_wg_drop_filter");
  clientmetric::Metric* inFromWGDropSelfDisco =
      clientmetric::NewCounter("cvtun_in_from_wg_drop_self_disco");
  // Pongs and rejects the receive path made but dropped: the outbound queue was full.
  clientmetric::Metric* inFromWGReplyDrop = clientmetric::NewCounter("cvtun_in_from_wg_reply_drop");
  clientmetric::Metric* outToWG = clientmetric::NewCounter("cvtun_out_to_wg");
  clientmetric::Metric* outToWGDrop = clientmetric::NewCounter("cvtun_out_to_wg_drop");
  clientmetric::Metric* outToWGDropFilter =
      clientmetric::NewCounter("cvtun_out_to_wg_drop_filter");
  clientmetric::Metric* outToWGDropSelfDisco =
      clientmetric::NewCounter("cvtun_out_to_wg_drop_self_disco");
  clientmetric::Metric* outToWGDropCVMP = clientmetric::NewCounter("cvtun_out_to_wg_drop_cvmp");
};
}  // namespace

namespace {

// Declared ahead of its definition so that kRegistered can call it during static initialization.
// The counters live in a function-local static, so they exist by the time the first caller gets
// them, whichever caller that is.
Counters& M();

// Registered when the package loads, like every process-wide metric.
[[maybe_unused]] const bool kRegistered = (M(), true);

}  // namespace

namespace {
Counters& M() {
  static Counters c;
  return c;
}

// Decoded-packet records for the packet paths, one per batch.
class ParsedPool {
 public:
  // The pool is never destroyed, so a record returned late in the process still has somewhere to
  // go.
  static ParsedPool& Get() {
    static ParsedPool* p = new ParsedPool;
    return *p;
  }
  // A reused record still holds its last user's packet, so callers must Decode before they read a
  // field. The list has no cap: it grows to the largest number of records in use at once.
  packet::Parsed* Take() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        packet::Parsed* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new packet::Parsed;
  }
  void Put(packet::Parsed* p) {
    MutexLock l(mu_);
    free_.push_back(p);
  }

 private:
  Mutex mu_;
  std::vector<packet::Parsed*> free_ HOLLIN_GUARDED_BY(mu_);
};

// Borrows a record for one scope. Copying is disabled because two owners would put the same record
// on the free list twice, and two packet paths could then share it.
class PooledParsed {
 public:
  PooledParsed() : p_(ParsedPool::Get().Take()) {}
  ~PooledParsed() { ParsedPool::Get().Put(p_); }
  PooledParsed(const PooledParsed&) = delete;
  PooledParsed& operator=(const PooledParsed&) = delete;
  packet::Parsed& operator*() const { return *p_; }

 private:
  packet::Parsed* p_;
};

// Passed as the peer of packets injected towards the device, which no peer's session carried.
const std::array<uint8_t, 32> kZeroKey{};

// Both verdicts stop a packet; they differ only in what is reported to the caller, so hook results
// are tested with this and not against Drop alone.
bool IsDropVerdict(Response r) { return r == Response::Drop || r == Response::DropSilently; }

// An echo request is type 8 in ICMPv4 and 128 in ICMPv6, with code 0 in both. The size test covers
// the whole 8-byte ICMP header before its bytes are read.
bool IsICMPEchoRequest(const packet::Parsed& p) {
  const auto t = p.Transport();
  if (p.IPVersion == 4) return p.IPProto == ipproto::ICMPv4 && t.size() >= 8 && t[0] == 8 && t[1] == 0;
  if (p.IPVersion == 6) return p.IPProto == ipproto::ICMPv6 && t.size() >= 8 && t[0] == 128 && t[1] == 0;
  return false;
}

bool IsICMPEchoReply(const packet::Parsed& p) {
  const auto t = p.Transport();
  if (p.IPVersion == 4) return p.IPProto == ipproto::ICMPv4 && t.size() >= 8 && t[0] == 0 && t[1] == 0;
  if (p.IPVersion == 6) return p.IPProto == ipproto::ICMPv6 && t.size() >= 8 && t[0] == 129 && t[1] == 0;
  return false;
}

// Picks the source address that the destination peer should see. Only a source equal to this
// node's native address of the same family is replaced, so traffic forwarded for other hosts keeps
// its source. A peer with a masquerade address in just one family sees the native address in the
// other.
netip::Addr SelectSrcIP(const PeerConfigTable* t, netip::Addr src, netip::Addr dst) {
  if (t == nullptr) return src;
  if (src.Is4() ? src != t->nativeAddr4 : src != t->nativeAddr6) return src;
  const routemanager::PeerRoute* r = t->byIP->Lookup(dst);
  if (r == nullptr) return src;
  if (src.Is4() && r->MasqAddr4.IsValid()) return r->MasqAddr4;
  if (src.Is6() && r->MasqAddr6.IsValid()) return r->MasqAddr6;
  return src;
}

// The reverse of SelectSrcIP, with the peer found by the packet's source. The destination must be
// the masquerade address set for that very peer; one belonging to another peer's route passes
// unchanged. The native address must be valid too, or the packet would be rewritten to no address
// at all.
netip::Addr MapDstIP(const PeerConfigTable* t, netip::Addr src, netip::Addr dst) {
  if (t == nullptr) return dst;
  const routemanager::PeerRoute* r = t->byIP->Lookup(src);
  if (r == nullptr) return dst;
  if (dst.Is4() && r->MasqAddr4.IsValid() && dst == r->MasqAddr4 && t->nativeAddr4.IsValid())
    return t->nativeAddr4;
  if (dst.Is6() && r->MasqAddr6.IsValid() && dst == r->MasqAddr6 && t->nativeAddr6.IsValid())
    return t->nativeAddr6;
  return dst;
}

// With no table or no route for the address the answer is false, so such traffic is judged by the
// ordinary filter.
bool IsJailed(const PeerConfigTable* t, netip::Addr ip) {
  if (t == nullptr) return false;
  const routemanager::PeerRoute* r = t->byIP->Lookup(ip);
  return r != nullptr && r->Jailed;
}

// Rewrites the source in place through the checksum helper, so the sums follow the new address.
// Packets with IPVersion 0 are left alone, and so are those whose mapping changes nothing.
void Snat(packet::Parsed& p, const PeerConfigTable* t) {
  if (t == nullptr || p.IPVersion == 0) return;
  netip::Addr src = p.Src.Addr();
  netip::Addr n = SelectSrcIP(t, src, p.Dst.Addr());
  if (n != src) checksum::UpdateSrcAddr(p, n);
}

void Dnat(packet::Parsed& p, const PeerConfigTable* t) {
  if (t == nullptr || p.IPVersion == 0) return;
  netip::Addr dst = p.Dst.Addr();
  netip::Addr n = MapDstIP(t, p.Src.Addr(), dst);
  if (n != dst) checksum::UpdateDstAddr(p, n);
}

}  // namespace

// Accepts null because SetPeerRoutes logs the table after clearing it as well.
std::string PeerConfigTable::String(const PeerConfigTable* t) {
  if (t == nullptr) return "peerConfigTable(nil)";
  return Sprintf("peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}", t->nativeAddr4,
                 t->nativeAddr6);
}

// ---- packet buffers ----

std::shared_ptr<PacketBufferPool> PacketBufferPool::New(size_t capacity) {
  // The pool has to be owned by a shared_ptr: Get calls shared_from_this and stores the result in
  // each buffer, which keeps the pool alive until the last buffer is released.
  return std::shared_ptr<PacketBufferPool>(new PacketBufferPool(capacity));
}

// No buffer can still be out at this point, since each one holds a reference to the pool; the free
// list is all that remains to delete.
PacketBufferPool::~PacketBufferPool() {
  MutexLock l(mu_);
  for (uint8_t* p : free_) delete[] p;
}

// Copies p into a recycled or new array of capacity_ bytes. A larger packet gets an array of its
// exact size, marked one-off: with a capacity of 2048, a 3000-byte packet takes 3000 bytes that
// are deleted on release. The free list therefore holds only arrays of capacity_ bytes. An empty p
// also takes an array and has to be released like any other.
PacketBuffer PacketBufferPool::Get(std::span<const uint8_t> p) {
  PacketBuffer b;
  b.pool_ = shared_from_this();
  if (p.size() > capacity_) {
    b.data_ = new uint8_t[p.size()];
    b.oneOff_ = true;
    oneOffs_.fetch_add(1, std::memory_order_relaxed);
  } else {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        b.data_ = free_.back();
        free_.pop_back();
      }
    }
    if (b.data_ == nullptr) b.data_ = new uint8_t[capacity_];
  }
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!p.empty()) std::memcpy(b.data_, p.data(), p.size());
  b.len_ = p.size();
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  return b;
}

// The flag must be the one Get set: a one-off array placed on the free list would be handed out
// later as if it had capacity_ bytes.
void PacketBufferPool::put(uint8_t* p, bool oneOff) {
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
  if (oneOff) {
    delete[] p;
    return;
  }
  MutexLock l(mu_);
  free_.push_back(p);
}

// Gives this buffer's array back before taking the other's. The source ends with null data and
// zero length, so its own Release does nothing. Without the self-assignment test, Release would
// throw away the packet being moved.
PacketBuffer& PacketBuffer::operator=(PacketBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    oneOff_ = o.oneOff_;
  }
  return *this;
}

// May be called repeatedly, since null data_ means nothing is owed to the pool. The pool reference
// is dropped last: it may be the final one, and put needs the pool alive.
void PacketBuffer::Release() {
  if (data_ != nullptr) pool_->put(data_, oneOff_);
  data_ = nullptr;
  len_ = 0;
  pool_.reset();
}

// ---- the wrapper ----

std::unique_ptr<Wrapper> Wrapper::Wrap(Logf logf, std::unique_ptr<tun::Device> dev,
                                       usermetric::Registry& reg, eventbus::Bus bus,
                                       WrapOptions opts) {
  // The clock times awaitStart's warnings and the log rate limit; idle time comes from MonoNanos
  // instead. Only the pointer is kept, so a clock passed in must outlive the wrapper.
  Clock* c = opts.clock != nullptr ? opts.clock : &DefaultClock();
  return std::unique_ptr<Wrapper>(
      new Wrapper(std::move(logf), std::move(dev), reg, std::move(bus), c, false));
}

std::unique_ptr<Wrapper> Wrapper::WrapTAP(Logf logf, std::unique_ptr<tun::Device> dev,
                                          usermetric::Registry& reg, eventbus::Bus bus,
                                          WrapOptions opts) {
  Clock* c = opts.clock != nullptr ? opts.clock : &DefaultClock();
  return std::unique_ptr<Wrapper>(
      new Wrapper(std::move(logf), std::move(dev), reg, std::move(bus), c, true));
}

Wrapper::Wrapper(Logf logf, std::unique_ptr<tun::Device> dev, usermetric::Registry& reg,
                 eventbus::Bus bus, Clock* clock, bool tap)
    : logf_(WithPrefix(std::move(logf), "cvtun: ")),
      tdev_(std::move(dev)),
      clock_(clock),
      isTAP_(tap),
      vectorOutbound_(std::make_unique<Chan<Item>>(kOutboundQueue)) {
  M();
  limitedLogf_ = logger::RateLimitedFnWithClock(logf_, std::chrono::minutes(1), 2, 10,
                                                [c = clock_] { return c->Now(); });
  auto cc = WithCancel(Background());
  closedCtx_ = cc.ctx;
  closeCancel_ = cc.cancel;
  inboundDropped_ = &reg.DroppedPacketsInbound();
  outboundDropped_ = &reg.DroppedPacketsOutbound();
  eventClient_ = bus.Client("net.cvtun");
  discoKeyAdvertisementPub_ = eventbus::Publish<events::DiscoKeyAdvertisement>(eventClient_);
  // Runs from construction on, so device events are passed along even before Start.
  wg_.Go("cvtun.pumpEvents", [this] { pumpEvents(); });
  // Primes the poller with one token. pollVector takes a token before each device read, and Read
  // returns it once a polled batch is finished; without this first one the poller would never
  // read.
  bufferConsumed_.TrySend(true);
  noteActivity();
}

Wrapper::~Wrapper() {
  (void)Close();
  // The tasks use this object's members, so they must have ended before the members are destroyed.
  wg_.Wait();
}

void Wrapper::Start() {
  // A second call ends the process, as does a call after Close.
  if (startCalled_.exchange(true)) Fatal("cvtun: Wrapper.Start called twice");
  if (closedCtx_.Done().Closed()) Fatal("cvtun: Wrapper.Start called after Close");
  // Close may flip started_ as well. Whichever of the two does it closes startCh_, so the signal
  // is closed once.
  if (!started_.exchange(true)) startCh_.Close();
}

// Blocks the first Read until Start, with a log line after each second of waiting. Close ends the
// wait too, and Read then finds the queue closed.
void Wrapper::awaitStart() {
  while (!started_.load(std::memory_order_acquire)) {
    bool startedNow = false;
    Select({OnSignal(startCh_, [&] { startedNow = true; }),
            OnTimeout(std::chrono::seconds(1), {}, clock_)});
    if (startedNow) return;
    logf_("cvtun: awaiting Wrapper.Start call");
  }
}

// The shutdown runs once and returns the device's close error; a later call returns an empty error
// even if the first one failed.
Error Wrapper::Close() {
  Error err;
  closeOnce_.Do([&] {
    if (!started_.exchange(true)) startCh_.Close();
    // Cancelling must precede taking outboundMu_: postOutbound holds that lock while it waits for
    // queue space, and the cancelled context is what gets it out. In the other order Close could
    // wait forever for the lock.
    closeCancel_();
    {
      MutexLock l(bufferConsumedMu_);
      // Flag and channel change under one lock, so sendBufferConsumed, which tests the flag under
      // it, does not send on a closed channel. outboundClosed_ below does the same for the
      // outbound queue.
      bufferConsumedClosed_ = true;
      bufferConsumed_.Close();
    }
    {
      MutexLock l(outboundMu_);
      outboundClosed_ = true;
      direct_.Close();
      vectorOutbound_->Close();
    }
    // The poller may be blocked inside the device's Read, which closing the device ends, as
    // FakeTUN shows. Waiting for the tasks before this step could therefore hang.
    err = tdev_->Close();
    eventClient_.Close();
    wg_.Wait();
  });
  return err;
}

// Sorts device events into up/down and everything else. One task feeds both channels, so a full
// channel also holds back events meant for the other. Both outputs are closed on the way out,
// which tells their receivers that no more will come.
void Wrapper::pumpEvents() {
  Chan<tun::Event> src = tdev_->Events();
  const Signal& closed = closedCtx_.Done();
  for (;;) {
    std::optional<tun::Event> ev;
    bool stop = false;
    Select({OnRecv(src, [&](std::optional<tun::Event> e) { ev = e; stop = !e; }),
            OnSignal(closed, [&] { stop = true; })});
    if (stop) break;
    Chan<tun::Event>& dst = (*ev & (tun::EventUp | tun::EventDown)) ? eventsUpDown_ : eventsOther_;
    // The context lets Close end a send that nobody is receiving.
    if (dst.Send(*ev, closedCtx_)) break;
  }
  eventsOther_.Close();
  eventsUpDown_.Close();
}

// Reads the device into a single slab and record list owned by the wrapper. Posting a batch lends
// them to Read, and the token received at the top of the loop is the sign that Read is done with
// them. Reading without it would overwrite packets still being filtered.
void Wrapper::pollVector(size_t slabLen, size_t packetsLen) {
  pollSlab_.resize(slabLen);
  pollPackets_.resize(packetsLen);
  const Signal& closed = closedCtx_.Done();
  for (;;) {
    if (!bufferConsumed_.Recv()) return;
    tun::Batch b;
    // Empty reads without an error are retried here and not posted. An error ends the loop even
    // with no packets and is posted, so that Read can report it.
    while (b.n == 0 && !b.err) {
      if (closed.Closed()) return;
      b = tdev_->Read(pollSlab_, pollPackets_);
    }
    Item it;
    it.fromPoller = true;
    it.real = std::move(b);
    it.slab = pollSlab_;
    it.packets = std::span<tun::ReadPacket>(pollPackets_).first(it.real.n);
    postOutbound(std::move(it));
  }
}

void Wrapper::sendBufferConsumed() {
  MutexLock l(bufferConsumedMu_);
  if (!bufferConsumedClosed_) bufferConsumed_.TrySend(true);
}

// Waits for room when the queue is full, holding outboundMu_ meanwhile; only a reader or Close
// ends that wait.
void Wrapper::postOutbound(Item it) {
  MutexLock l(outboundMu_);
  if (outboundClosed_) return;  // dropping the item returns its buffer
  // Counted before the item becomes visible to a reader, so the count is there when Read settles
  // it with Done. A failed send takes it back at once.
  direct_.Queued();
  if (vectorOutbound_->Send(std::move(it), closedCtx_)) direct_.Done();
}

// Queues a reply made while Write is handling received packets. Where postOutbound waits for
// space, this drops the reply and counts it, so a full queue costs a pong or a rejection and not
// the progress of Write.
void Wrapper::injectReply(Bytes pkt) {
  if (pkt.empty() || pkt.size() > kMaxPacketSize) return;
  Item it;
  it.isInjected = true;
  it.data = std::move(pkt);
  MutexLock l(outboundMu_);
  if (outboundClosed_) return;
  direct_.Queued();
  if (!vectorOutbound_->TrySend(std::move(it))) {
    direct_.Done();
    M().inFromWGReplyDrop->Add(1);
  }
}

void Wrapper::SetDirect(tun::Reader::Direct d) { direct_.Set(std::move(d)); }

// Tries to give the packet to a reader without using the queue. On false, pkt still owns its bytes
// and the caller must queue it.
bool Wrapper::injectDirect(PacketBuffer& pkt) {
  // Before Start the packet has to go through the queue, whose reader waits in awaitStart.
  if (!started_.load(std::memory_order_acquire)) return false;
  // The packet moves only once a hand-over is made: when none is, the caller queues it.
  struct handOver {
    Item it;
    PacketBuffer* pkt;
    bool taken = false;
  } h{.it = {}, .pkt = &pkt};
  h.it.isInjected = true;
  // Two pointers: small enough for the function's own storage, so a hand-over allocates nothing.
  const tun::Reader::Fill fill = [this, s = &h](std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) {
    // The flag lets the packet leave the caller's buffer once only, even if fill is run again.
    if (!std::exchange(s->taken, true)) s->it.packet = std::move(*s->pkt);
    return injectedRead(s->it, slab, packets, kInjectOffset);
  };
  return direct_.TryCall(pkt.Size(), fill);
}

// Relaxed order is enough: the timestamp stands alone and publishes no other data.
void Wrapper::noteActivity() { lastActivity_.store(MonoNanos(), std::memory_order_relaxed); }

Duration Wrapper::IdleDuration() const {
  return Duration(MonoNanos() - lastActivity_.load(std::memory_order_relaxed));
}

void Wrapper::SetDiscoKey(const key::DiscoPublic& k) {
  // The key is stored before the flag is released, so a thread that sees the flag set also finds
  // the key.
  discoKey_.Store(std::make_shared<const key::DiscoPublic>(k));
  haveDiscoKey_.store(true, std::memory_order_release);
}

// Returns once each lock could be taken in turn. As postOutbound may hold outboundMu_ while
// waiting for queue space, a queue that nobody drains blocks this call too.
void Wrapper::ProbeLocks() {
  { MutexLock l(bufferConsumedMu_); }
  { MutexLock l(outboundMu_); }
}

// Recognises discovery packets sent under this node's own key, which do not belong inside the
// tunnel. The protocol and flag tests come first because they are cheap and run for nearly every
// packet; the sender key is read only after the payload has passed as a disco wrapper.
bool Wrapper::isSelfDisco(const packet::Parsed& p) const {
  if (p.IPProto != ipproto::UDP || !haveDiscoKey_.load(std::memory_order_acquire)) return false;
  auto pl = p.Payload();
  if (!disco::LooksLikeDiscoWrapper(pl)) return false;
  auto k = discoKey_.Read();
  return k && std::memcmp(pl.data() + disco::SenderKeyOffset, k->Raw32().data(), disco::KeyLen) == 0;
}

// Reports the connection from this node's side: for received packets source and destination are
// swapped, so the local end comes first in both directions. The bytes are decoded afresh, so the
// counter sees the addresses they hold at the time of the call.
void Wrapper::countConn(std::span<const uint8_t> pkt, bool recv) {
  auto cc = connCounter_.Read();
  if (!cc) return;
  packet::Parsed p;
  p.Decode(std::span<uint8_t>(const_cast<uint8_t*>(pkt.data()), pkt.size()));
  if (recv)
    (*cc)(p.IPProto, p.Dst, p.Src, 1, pkt.size(), true);
  else
    (*cc)(p.IPProto, p.Src, p.Dst, 1, pkt.size(), false);
}

// ---- outbound ----

tun::Batch Wrapper::Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) {
  if (!started_.load(std::memory_order_acquire)) awaitStart();
  // The poller starts with the first Read because its buffers take their sizes from that call.
  // Later calls need a slab at least long enough for the polled packets, which is checked before
  // each copy.
  startPollingOnce_.Do([&] {
    size_t sl = slab.size(), pl = packets.size();
    wg_.Go("cvtun.pollVector", [this, sl, pl] { pollVector(sl, pl); });
  });
  // The device is done with what the last call returned.
  if (readTaken_ != 0) direct_.Done(std::exchange(readTaken_, 0));
  // pending_ holds an item that injectedReads took off the queue but could not place. It goes
  // first, which keeps the queue's order.
  std::optional<Item> got;
  if (pending_) {
    got.swap(pending_);
  } else {
    got = vectorOutbound_->Recv();
  }
  // Nothing is received only when the queue has been closed and drained, so this is the normal end
  // after Close.
  if (!got) return {0, net::ErrEOF()};
  readTaken_++;
  Item& it = *got;
  if (it.isInjected) return injectedReads(it, slab, packets);
  // Returns the poller's token on every path out from here, including the error return. It runs at
  // scope exit because the poller may overwrite the shared slab as soon as it has the token, so
  // the copying must be over.
  struct Done {
    Wrapper* w;
    bool on;
    ~Done() {
      if (on) w->sendBufferConsumed();
    }
  } done{this, it.fromPoller};
  if (it.real.n == 0) return {0, it.real.err};

  M().outToWG->Add(it.real.n);
  PooledParsed pp;
  packet::Parsed& p = *pp;
  auto capture = captureHook_.Read();
  auto pc = peerConfig_.Read();
  InboundBatch* batch = nullptr;
  int n = 0;
  for (int i = 0; i < it.real.n; ++i) {
    const tun::ReadPacket rp = it.packets[i];
    std::span<uint8_t> pkt = it.slab.subspan(rp.Offset, rp.Size);
    p.Decode(pkt);
    if (capture) (*capture)(CaptureFromLocal, now(), pkt, p.CaptureMeta);
    Response r = Response::Accept;
    if (!disableFilter) r = filterOutbound(p, batch, pc.get());
    if (r != Response::Accept) {
      M().outToWGDrop->Add(1);
      continue;
    }
    // Counted before Snat, so the counter gets the native source address.
    countConn(pkt, false);
    Snat(p, pc.get());
    if (static_cast<size_t>(rp.Offset + rp.Size) > slab.size())
      Fatal("cvtun: Read slab shorter than the poller's");
    // The copy follows Snat, which rewrote the packet in the poller's slab. Packets keep their
    // offsets while the records close up: if the second of three is dropped, the third's record
    // moves to index 1 and still points at its old offset.
    std::memcpy(slab.data() + rp.Offset, pkt.data(), pkt.size());
    packets[n++] = rp;
  }
  // Hooks may have gathered packets in the batch, so it is flushed once the whole read has been
  // filtered.
  if (batch != nullptr) batch->Flush();
  noteActivity();
  // n can be 0 without an error, when every packet was dropped.
  return {n, it.real.err};
}

// Takes the injected items already queued behind the first, without waiting and in order, while
// the slab and the records have room; a device batch met on the way waits for the next Read.
tun::Batch Wrapper::injectedReads(Item& first, std::span<uint8_t> slab,
                                  std::span<tun::ReadPacket> packets) {
  size_t off = kInjectOffset;
  int n = 0;
  Item* it = &first;
  std::optional<Item> next;
  for (;;) {
    tun::Batch b = injectedRead(*it, slab, packets.subspan(n), off);
    if (b.n > 0) {
      // Leaves kInjectOffset free bytes between packets: writing k for it, a 100-byte packet at k
      // puts the next one at 2k + 100. When a hook drops a packet, offset and index stay put and
      // the next packet takes its place.
      off = size_t(packets[n].Offset + packets[n].Size) + kInjectOffset;
      n += b.n;
    }
    if (size_t(n) >= packets.size() || off + kMinInjectRoom > slab.size()) break;
    next = vectorOutbound_->TryRecv();
    if (!next) break;
    // An injected item carries its bytes in either packet or data, so the sum is its size. The
    // extra kInjectOffset is the free space wanted behind it.
    if (!next->isInjected || next->packet.Size() + next->data.size() + kInjectOffset > slab.size() - off) {
      pending_.swap(next);  // still counted: readTaken_ counts it when a Read takes it
      break;
    }
    // Each item taken here is settled with direct_ at the start of the next Read, once the device
    // no longer needs the slab.
    readTaken_++;
    it = &*next;
  }
  return {n, {}};
}

tun::Batch Wrapper::injectedRead(Item& it, std::span<uint8_t> slab,
                                 std::span<tun::ReadPacket> packets, size_t off) {
  std::span<const uint8_t> src = it.packet ? std::span<const uint8_t>(it.packet.Data())
                                           : std::span<const uint8_t>(it.data);
  tun::Batch b = injectedCopy(src, slab, packets, off);
  // The bytes are in the slab now, so a pooled array goes back at once; for an item that came as
  // data this does nothing.
  it.packet.Release();
  return b;
}

tun::Batch Wrapper::injectedCopy(std::span<const uint8_t> src, std::span<uint8_t> slab,
                                 std::span<tun::ReadPacket> packets, size_t off) {
  // Besides the off bytes in front, kInjectOffset bytes must stay free behind the packet. A slab
  // without that room gives no packet and no error.
  if (slab.size() < off + kInjectOffset || packets.empty()) return {0, {}};
  std::span<uint8_t> room = slab.subspan(off, slab.size() - off - kInjectOffset);
  const size_t len = std::min(src.size(), room.size());
  std::memcpy(room.data(), src.data(), len);
  std::span<uint8_t> pkt = room.first(len);

  PooledParsed pp;
  packet::Parsed& p = *pp;
  p.Decode(pkt);
  auto pc = peerConfig_.Read();
  if (!disableFilter) {
    // The filter gives no verdict on injected packets; it only records their flow, in the filter
    // that applies to the destination peer.
    auto f = IsJailed(pc.get(), p.Dst.Addr()) ? jailedFilter_.Read() : filter_.Read();
    if (f) f->UpdateOutboundFlowState(p);
  }
  // A segmented stack buffer would have its partial checksum inverted here and restored after
  // the mapping; the stack sends MTU-sized segments, so there is none.
  if (auto h = PreFilterPacketOutboundToWireGuardAppConnectorIntercept.Read();
      h && IsDropVerdict((*h)(p, *this))) {
    // Both counters are raised here because the return skips the outgoing count at the end.
    M().outToWG->Add(1);
    M().outToWGDrop->Add(1);
    return {0, {}};
  }
  // Filter and hook have run by now, so they saw the native source; only the bytes bound for
  // WireGuard carry the masquerade address.
  Snat(p, pc.get());
  // One packet per item: there is no segmentation to split.
  packets[0] = {static_cast<int64_t>(off), static_cast<int64_t>(len)};
  countConn(pkt, false);
  noteActivity();
  M().outToWG->Add(1);
  return {1, {}};
}

// Turns the request's own header into the reply's and echoes the payload. The reply is written to
// the device directly, so it passes neither the inbound filter nor the inbound hooks.
void Wrapper::answerEcho(const packet::Parsed& p) {
  Result<Bytes> b = [&]() -> Result<Bytes> {
    if (p.IPVersion == 4) {
      packet::ICMP4Header h = p.ICMP4Header();
      h.ToResponse();
      return packet::Generate(h, p.Payload());
    }
    packet::ICMP6Header h = p.ICMP6Header();
    h.ToResponse();
    return packet::Generate(h, p.Payload());
  }();
  if (b.ok()) (void)InjectInboundCopy(*b);
}

Response Wrapper::filterOutbound(packet::Parsed& p, InboundBatch*& batch,
                                 const PeerConfigTable* pc) {
  // Pings to the service address are answered locally and go no further, whatever the filter or
  // the hooks would say.
  if (IsICMPEchoRequest(p)) {
    netip::Addr dst = p.Dst.Addr();
    if ((p.IPVersion == 4 && dst == cvaddr::CorvaneServiceIP()) ||
        (p.IPVersion == 6 && dst == cvaddr::CorvaneServiceIPv6())) {
      answerEcho(p);
      return Response::DropSilently;
    }
  }
  // The wrapper's own pongs and rejections take the injection path, which does not come through
  // here, so CVMP read from the device is unexpected.
  if (p.IPProto == ipproto::CVMP) {
    limitedLogf_("[unexpected] received CVMP out packet over cvtun; dropping");
    M().outToWGDropCVMP->Add(1);
    return Response::DropSilently;
  }
  if (isSelfDisco(p)) {
    limitedLogf_("[unexpected] received self disco out packet over cvtun; dropping");
    M().outToWGDropSelfDisco->Add(1);
    return Response::DropSilently;
  }
  if (auto h = PreFilterPacketOutboundToWireGuardNetstackIntercept.Read()) {
    auto [r, nb] = (*h)(p, *this, batch);
    // The hook may start or replace the batch. Storing it through the reference carries it to the
    // next packet and to the flush at the end of Read.
    batch = nb;
    if (IsDropVerdict(r)) return r;
  }
  if (auto h = PreFilterPacketOutboundToWireGuardEngineIntercept.Read()) {
    if (Response r = (*h)(p, *this); IsDropVerdict(r)) return r;
  }
  if (auto h = PreFilterPacketOutboundToWireGuardAppConnectorIntercept.Read()) {
    if (Response r = (*h)(p, *this); IsDropVerdict(r)) return r;
  }
  // The destination's peer decides between the two filters. If the chosen one is not set, the
  // packet is dropped and not let through.
  auto f = IsJailed(pc, p.Dst.Addr()) ? jailedFilter_.Read() : filter_.Read();
  if (!f) return Response::Drop;
  auto [r, reason] = f->RunOut(p, filterFlags_);
  if (r != Response::Accept) {
    // Counts refusals by the filter alone: drops by hooks return without it, and the labelled
    // metric is raised only when the filter names a reason.
    M().outToWGDropFilter->Add(1);
    if (!reason.empty()) outboundDropped_->Add(usermetric::DropLabels{std::string(reason)}, 1);
    return Response::Drop;
  }
  if (auto h = PostFilterPacketOutboundToWireGuard.Read()) {
    if (Response r2 = (*h)(p, *this); IsDropVerdict(r2)) return r2;
  }
  return Response::Accept;
}

// ---- inbound ----

tun::Batch Wrapper::Write(std::span<const std::span<uint8_t>> bufs, int offset,
                          tun::PeerKey peer) {
  M().inFromWG->Add(static_cast<int64_t>(bufs.size()));
  PooledParsed pp;
  packet::Parsed& p = *pp;
  auto capture = captureHook_.Read();
  auto pc = peerConfig_.Read();
  InboundBatch* batch = nullptr;
  // The caller's list is read-only, so the accepted buffers are gathered here, in order.
  std::array<std::span<uint8_t>, kBatchSize> acc;
  int total = 0;
  Error err;
  // Works in chunks as long as acc: if kBatchSize were 128, 300 buffers would go out in rounds of
  // 128, 128 and 44.
  for (size_t start = 0; start < bufs.size(); start += acc.size()) {
    const size_t end = std::min(bufs.size(), start + acc.size());
    int n = 0;
    for (size_t i = start; i < end; ++i) {
      std::span<uint8_t> b = bufs[i];
      // An offset outside the buffer costs only that packet; the rest of the list goes on.
      if (offset < 0 || static_cast<size_t>(offset) > b.size()) {
        M().inFromWGDrop->Add(1);
        continue;
      }
      p.Decode(b.subspan(offset));
      // Mapped before filtering, so that capture, hooks and filter see the native destination. The
      // rewrite is in place, so the device receives it as well.
      Dnat(p, pc.get());
      Response r = Response::Accept;
      if (!disableFilter) r = filterInbound(p, batch, pc.get(), capture.get(), peer);
      if (r == Response::Accept)
        acc[n++] = b;
      else
        M().inFromWGDrop->Add(1);
    }
    if (n == 0) continue;
    noteActivity();
    tun::Batch wb = tdevWrite(std::span<const std::span<uint8_t>>(acc.data(), n), offset, peer);
    // Counts the packets handed to the device, even when it reports an error; filtered ones are
    // left out.
    total += n;
    if (wb.err) {
      inboundDropped_->Add(usermetric::DropLabels{std::string(usermetric::ReasonError)}, n);
      // A failed chunk does not stop the later ones, and the last error is the one returned.
      err = wb.err;
    }
  }
  if (batch != nullptr) batch->Flush();
  return {total, err};
}

Response Wrapper::filterInbound(packet::Parsed& p, InboundBatch*& batch,
                                const PeerConfigTable* pc, const CaptureCallback* capture,
                                tun::PeerKey peer) {
  if (capture != nullptr) (*capture)(CaptureFromPeer, now(), p.Buffer(), p.CaptureMeta);
  if (p.IPProto == ipproto::CVMP) {
    // Pings and discovery advertisements end here and never reach the device. Pongs and rejections
    // only trigger their callbacks and then go on through the filter like other traffic.
    if (auto ping = p.AsCVMPPing()) {
      noteActivity();
      injectOutboundPong(p, *ping);
      return Response::DropSilently;
    }
    if (auto adv = p.AsCVMPDiscoAdvertisement()) {
      // An advertisement with a zero key is not published but is still consumed.
      if (!adv->Key.IsZero()) {
        discoKeyAdvertisementPub_.Publish(events::DiscoKeyAdvertisement{
            p.Src.Addr(), adv->Key, key::NodePublicFromRaw32(peer)});
      }
      return Response::DropSilently;
    }
    if (auto pong = p.AsCVMPPong()) {
      if (auto cb = OnCVMPPongReceived.Read()) (*cb)(*pong);
    } else if (auto rej = p.AsCorvaneRejectedHeader();
               rej && rej->Reason == packet::CorvaneRejectReason::AppConnectorTransitIPUnknown) {
      if (auto cb = OnUnmappedTransitIPMessage.Read()) (*cb)(*rej);
    }
  }
  if (IsICMPEchoReply(p)) {
    // A callback that returns true claims the reply, which then stays away from the device;
    // otherwise the reply goes on to the filter.
    if (auto cb = OnICMPEchoResponseReceived.Read(); cb && (*cb)(p)) return Response::DropSilently;
  }
  if (isSelfDisco(p)) {
    limitedLogf_("[unexpected] received self disco in packet over cvtun; dropping");
    M().inFromWGDropSelfDisco->Add(1);
    return Response::DropSilently;
  }
  if (auto h = PreFilterPacketInboundFromWireGuard.Read()) {
    if (Response r = (*h)(p, *this); IsDropVerdict(r)) return r;
  }
  auto f = IsJailed(pc, p.Src.Addr()) ? jailedFilter_.Read() : filter_.Read();
  if (!f) return Response::Drop;
  Response r = f->RunIn(p, filterFlags_);
  // A TCP SYN refused by the filter is accepted after all when it targets the peer API port
  // registered for its destination address, so that port needs no filter rule of its own.
  if (r != Response::Accept && p.IPProto == ipproto::TCP && (p.TCPFlags & packet::TCPSyn) != 0) {
    if (auto port = PeerAPIPort.Read()) {
      auto [v, ok] = (*port)(p.Dst.Addr());
      if (ok && v == p.Dst.Port()) r = Response::Accept;
    }
  }
  if (r == Response::Accept) {
    if (auto h = PostFilterPacketInboundFromWireGuardAppConnector.Read()) {
      if (Response r2 = (*h)(p, *this); IsDropVerdict(r2)) return r2;
    }
    if (auto h = PostFilterPacketInboundFromWireGuard.Read()) {
      // As on the outbound side, the batch may be replaced here and is flushed at the end of
      // Write.
      auto [r2, nb] = (*h)(p, *this, batch);
      batch = nb;
      if (IsDropVerdict(r2)) return r2;
    }
    return Response::Accept;
  }
  // Reached only when the filter refused the packet. Hook verdicts return earlier and do not count
  // as filter drops.
  M().inFromWGDropFilter->Add(1);
  inboundDropped_->Add(usermetric::DropLabels{std::string(usermetric::ReasonACL)}, 1);
  if (p.IPVersion == 4 && p.IPProto == ipproto::TCP && (p.TCPFlags & packet::TCPSyn) != 0 &&
      !disableCVMPRejected)
    sendReject(p, *f);
  return Response::Drop;
}

// Answers with the ping's data and its header turned round. It runs inside Write, so it queues
// through injectReply and the pong may be dropped. Packets that are neither IPv4 nor IPv6 get no
// answer.
void Wrapper::injectOutboundPong(const packet::Parsed& p, const packet::CVMPPing& ping) {
  packet::CVMPPongReply pong;
  pong.Data = ping.Data;
  if (auto port = PeerAPIPort.Read()) pong.PeerAPIPort = (*port)(p.Dst.Addr()).first;
  if (p.IPVersion == 4) {
    auto h = std::make_shared<packet::IP4Header>(p.IP4Header());
    h->ToResponse();
    pong.IPHeader = std::move(h);
  } else if (p.IPVersion == 6) {
    auto h = std::make_shared<packet::IP6Header>(p.IP6Header());
    h->ToResponse();
    pong.IPHeader = std::move(h);
  } else {
    return;
  }
  Result<Bytes> b = packet::Generate(pong, {});
  if (b.ok()) injectReply(std::move(*b));
}

void Wrapper::sendReject(const packet::Parsed& p, const filter::Filter& f) {
  packet::CorvaneRejectedHeader h;
  // The outer addresses are swapped so that the message travels back to the sender. Src and Dst
  // inside it keep the refused packet's direction, which lets the sender match them to its own
  // attempt.
  h.IPSrc = p.Dst.Addr();
  h.IPDst = p.Src.Addr();
  h.Src = p.Src;
  h.Dst = p.Dst;
  h.Proto = p.IPProto;
  h.Reason = f.ShieldsUp() ? packet::CorvaneRejectReason::Shields : packet::CorvaneRejectReason::ACL;
  Result<Bytes> b = packet::Generate(h, {});
  if (b.ok()) injectReply(std::move(*b));
  // The local callback is told of the refusal even if the message could not be built or found no
  // room in the queue.
  if (auto cb = connReject.Read()) {
    connreject::Event ev;
    ev.Direction = "incoming";
    ev.Proto = h.Proto;
    ev.Src = h.Src;
    ev.Dst = h.Dst;
    ev.Reason = h.Reason == packet::CorvaneRejectReason::Shields ? "shields" : "acl";
    ev.Source = "cvmp_sent";
    (*cb)(ev);
  }
}

// Every write to the device goes through here, so received traffic and injected packets are
// counted in one place. Callers must have checked that offset lies within each buffer, since
// subspan does not.
tun::Batch Wrapper::tdevWrite(std::span<const std::span<uint8_t>> bufs, int offset,
                              tun::PeerKey peer) {
  if (connCounter_.Read()) {
    for (const auto& b : bufs) countConn(b.subspan(offset), true);
  }
  return tdev_->Write(bufs, offset, peer);
}

// ---- injection ----

Error Wrapper::InjectOutbound(Bytes pkt) {
  // Success means the packet was taken over, not that it was sent: an empty one is ignored, and
  // after Close it is dropped without an error. The call may wait for queue space.
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.empty()) return {};
  Item it;
  it.isInjected = true;
  it.data = std::move(pkt);
  postOutbound(std::move(it));
  return {};
}

Error Wrapper::InjectOutboundPacketBuffer(PacketBuffer pkt) {
  if (pkt.Size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.Size() == 0) return {};
  if (auto capture = captureHook_.Read())
    (*capture)(CaptureSynthesizedToPeer, now(), pkt.Data(), packet::CaptureMeta{});
  // When no reader takes the packet directly, it is still whole in pkt and joins the queue.
  // Capture has already run, so it happens once on either path.
  if (injectDirect(pkt)) return {};
  Item it;
  it.isInjected = true;
  it.packet = std::move(pkt);
  postOutbound(std::move(it));
  return {};
}

// Returns how many packets from the front were consumed; the caller still has to send the rest. If
// three of five fit in the reader's slab, the result is 3. Zero also covers the case that no
// reader took the call.
size_t Wrapper::InjectOutboundDirect(std::span<const std::span<const uint8_t>> pkts) {
  if (pkts.empty() || !started_.load(std::memory_order_acquire)) return 0;
  struct run {
    std::span<const std::span<const uint8_t>> pkts;
    size_t taken = 0;
  } r{.pkts = pkts};
  size_t bytes = 0;
  // Each packet needs its own size plus one kInjectOffset gap.
  for (const auto& p : pkts) bytes += p.size() + kInjectOffset;
  // Two pointers, as in injectDirect: the function holds them without allocating.
  const tun::Reader::Fill fill = [this, s = &r](std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) {
    const auto capture = captureHook_.Read();
    size_t off = kInjectOffset;
    int n = 0;
    while (s->taken < s->pkts.size() && size_t(n) < packets.size()) {
      const std::span<const uint8_t> p = s->pkts[s->taken];
      // What does not fit whole is left to the caller, which sends it alone.
      if (p.size() > kMaxPacketSize || off + p.size() + kInjectOffset > slab.size()) break;
      // Raised before the packet is examined, so that empty packets and those a hook drops also
      // count as consumed and the caller does not send them again.
      s->taken++;
      if (p.empty()) continue;
      if (capture) (*capture)(CaptureSynthesizedToPeer, now(), p, packet::CaptureMeta{});
      const tun::Batch b = injectedCopy(p, slab, packets.subspan(size_t(n)), off);
      if (b.n > 0) {
        off = size_t(packets[size_t(n)].Offset + packets[size_t(n)].Size) + kInjectOffset;
        n += b.n;
      }
    }
    return tun::Batch{n, {}};
  };
  return direct_.TryCall(bytes, fill) ? r.taken : 0;
}

Error Wrapper::InjectInboundCopy(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (pkt.empty()) return {};
  // The packet goes behind PacketStartOffset bytes of headroom, the least offset
  // InjectInboundDirect accepts.
  Bytes buf(PacketStartOffset + pkt.size());
  std::memcpy(buf.data() + PacketStartOffset, pkt.data(), pkt.size());
  return InjectInboundDirect(buf, PacketStartOffset);
}

// Writes straight to the device with no filter, hook or address mapping. The caller's buffer is
// used as it is, so it needs headroom of at least PacketStartOffset bytes.
Error Wrapper::InjectInboundDirect(std::span<uint8_t> buf, int offset) {
  // The limit applies to the whole buffer, headroom included.
  if (buf.size() > kMaxPacketSize) return ErrPacketTooBig();
  if (offset < 0 || buf.size() < static_cast<size_t>(offset)) return ErrOffsetTooLarge();
  if (offset < PacketStartOffset) return ErrOffsetTooSmall();
  std::span<uint8_t> one[1] = {buf};
  return tdevWrite(one, offset, kZeroKey).err;
}

Error Wrapper::InjectInboundPacketBuffer(PacketBuffer pkt, std::span<uint8_t> slab) {
  // A slab that is too small ends the process, so callers must size it for the packet plus
  // PacketStartOffset.
  if (slab.size() < PacketStartOffset + pkt.Size())
    Fatal("cvtun: InjectInboundPacketBuffer: slab too small");
  std::span<uint8_t> b = slab.first(PacketStartOffset + pkt.Size());
  if (pkt.Size() > 0) std::memcpy(b.data() + PacketStartOffset, pkt.Data().data(), pkt.Size());
  // The copy in the slab is all that is needed from here on, so the pooled array is not held
  // through the device write. Dnat works on the copy as well.
  pkt.Release();
  auto pc = peerConfig_.Read();
  PooledParsed pp;
  packet::Parsed& p = *pp;
  p.Decode(b.subspan(PacketStartOffset));
  // Unlike Write, this captures before the mapping, so the capture shows the destination the stack
  // used.
  if (auto capture = captureHook_.Read())
    (*capture)(CaptureSynthesizedToLocal, now(), p.Buffer(), p.CaptureMeta);
  // A partial stack checksum would be inverted around the mapping; stack packets here are whole.
  Dnat(p, pc.get());
  std::span<uint8_t> one[1] = {b};
  return tdevWrite(one, PacketStartOffset, kZeroKey).err;
}

// ---- address mapping ----

void Wrapper::SetPeerRoutes(netip::Addr v4, netip::Addr v6,
                            std::shared_ptr<const routemanager::PeerRouteTable> routes) {
  // Makes comparing with the old table and storing the new one a single step among setters. Packet
  // paths do not take this lock; they go on with the table they have already read.
  MutexLock l(peerConfigMu_);
  std::shared_ptr<const PeerConfigTable> old = peerConfig_.Load();
  std::shared_ptr<const PeerConfigTable> next;
  // Without routes or without any native address the table is cleared, which turns Snat and Dnat
  // into no-ops and leaves no peer jailed.
  if (routes == nullptr || (!v4.IsValid() && !v6.IsValid())) {
    if (old == nullptr) return;
  } else {
    // Routes are compared by pointer, so a rebuilt table with equal contents is stored as a new
    // one.
    if (old != nullptr && old->byIP == routes && old->nativeAddr4 == v4 &&
        old->nativeAddr6 == v6)
      return;
    // A new table is built and the old one stays unmodified, because a batch in progress may still
    // be reading it.
    next = std::make_shared<const PeerConfigTable>(PeerConfigTable{v4, v6, std::move(routes)});
  }
  peerConfig_.Store(next);
  // Only a change of native addresses, or a table appearing or vanishing, is logged; a change of
  // routes alone is stored silently.
  const bool sameAddrs = old != nullptr && next != nullptr &&
                         old->nativeAddr4 == next->nativeAddr4 &&
                         old->nativeAddr6 == next->nativeAddr6;
  if (!sameAddrs) logf_("peer config: %v", PeerConfigTable::String(next.get()));
}

}  // namespace hollin::cvtun
