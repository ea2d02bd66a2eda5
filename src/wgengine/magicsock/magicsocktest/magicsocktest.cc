/*
 * Simulates a relay in one process: clients made by a hub drop packets straight into each other's
 * inboxes, looked up by node key. A queued send passes the hub's stall gate and scripted failure,
 * is recorded in the sender's writes, and is then routed to the receiver, whose RecvDetail takes
 * it out. The hub's script sits under its own mutex and is read afresh by client calls, so a test
 * can change it mid-run. The second half does the same for network reports, with thin checkers
 * forwarding to one shared fake.
 */
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

#include "derp/derphttp/derphttp.h"

namespace hollin::magicsocktest {

std::shared_ptr<const vellcfg::DERPMap> OneRegionMap() {
  vellcfg::DERPNode n;
  n.Name = "1a";
  n.RegionID = vellcfg::DERPRegionID(1);
  n.HostName = "relay1";
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r1";
  r.Nodes = std::vector<std::optional<vellcfg::DERPNode>>{n};
  auto m = std::make_shared<vellcfg::DERPMap>();
  m->Regions = vellcfg::DERPRegionMap{{vellcfg::DERPRegionID(1), r}};
  return m;
}

// The client's context hangs off Background, so Close or destruction ends its waits, not a
// caller's context. The hub is a raw pointer and has to outlive the client's calls.
FakeClient::FakeClient(Hub* hub, key::NodePublic selfKey, magicsock::RelayClientConfig c)
    : self(selfKey), cfg(std::move(c)), hub_(hub) {
  auto cc = WithCancel(Background());
  ctx_ = cc.ctx;
  cancel_ = cc.cancel;
}

FakeClient::~FakeClient() { cancel_(); }

void FakeClient::NotePreferred(bool v) { preferred.store(v ? 1 : 0); }

Error FakeClient::Connect(const Context&) {
  if (closed.load()) return derphttp::ErrClientClosed();
  // Counted before the hold, so a test can see a connect that is still stuck; a connect on a
  // closed client is not counted.
  connects.fetch_add(1);
  // The wait's result is dropped: after 60 seconds the connect goes on as if released.
  if (auto hold = hub_->connectHold()) (void)hold->WaitFor(std::chrono::seconds(60));
  if (!cfg.getRegion || !cfg.getRegion()) return NewError("fake relay: no region");
  return {};
}

Error FakeClient::beforeSend() {
  if (closed.load()) return derphttp::ErrClientClosed();
  // The gate is copied out of the hub, so the wait below holds no hub lock and StallSends(false)
  // can get in to close it.
  Signal gate = hub_->stallGate();
  if (!gate.Closed()) {
    hub_->noteStalled(1);
    const Error ended = gate.Wait(ctx_);
    hub_->noteStalled(-1);
    // The wait ended through the client's context, not the gate, so the sender gets the same error
    // as on a closed client.
    if (ended) return derphttp::ErrClientClosed();
  }
  // Read after the stall, so a failure set while a send was waiting applies to that send once it
  // is released.
  if (Error err = hub_->sendFailure()) return err;
  return {};
}

Error FakeClient::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  if (Error err = beforeSend()) return err;
  sent.fetch_add(1);
  {
    MutexLock l(mu);
    writes.push_back({std::vector<uint8_t>(pkt.begin(), pkt.end())});
  }
  return hub_->route(self, dst, pkt, this);
}

// False means the packet was not taken and err is untouched, leaving the caller to send it another
// way. This path skips beforeSend, so stalls and FailSends do not affect it. A packet taken here
// counts in both sent and sentDirect.
bool FakeClient::TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err) {
  if (!hub_->directAllowed() || closed.load()) return false;
  sentDirect.fetch_add(1);
  sent.fetch_add(1);
  {
    MutexLock l(mu);
    writes.push_back({std::vector<uint8_t>(pkt.begin(), pkt.end())});
  }
  *err = hub_->route(self, dst, pkt, this);
  return true;
}

Error FakeClient::SendBatch(std::span<const derp::OutPacket> pkts) {
  if (Error err = beforeSend()) return err;
  sent.fetch_add(int64_t(pkts.size()));
  {
    MutexLock l(mu);
    // The whole batch is one write: three packets add 3 to sent but a single entry of three
    // buffers to writes.
    auto& w = writes.emplace_back();
    for (const derp::OutPacket& p : pkts) w.emplace_back(p.pkt.begin(), p.pkt.end());
  }
  for (const derp::OutPacket& p : pkts) {
    if (Error err = hub_->route(self, p.dst, p.pkt, this)) return err;
  }
  return {};
}

// Serves frames in a fixed order: the greeting of a new connection, what is left of the current
// record, then the inbox. The read state has no lock, so one thread at a time may read.
Result<derp::ReceivedMessage> FakeClient::RecvDetail(int* connGen) {
  reads.fetch_add(1);
  if (closed.load()) return derphttp::ErrClientClosed();
  // A new connection raises the generation even when the greeting is off. The first read gives 1;
  // after an injected error the next read gives 2.
  if (!greeted_) {
    greeted_ = true;
    gen_++;
    if (hub_->greet()) {
      if (connGen) *connGen = gen_;
      return derp::ReceivedMessage(derp::ServerInfoMessage{});
    }
  }
  if (connGen) *connGen = gen_;
  auto frame = [](const RecordFrame& f) {
    if (f.msg) return *f.msg;
    return derp::ReceivedMessage(derp::ReceivedPacket{f.src, f.data});
  };
  if (recNext_ < rec_.size()) return frame(rec_[recNext_++]);
  rec_.clear();
  recNext_ = 0;
  for (;;) {
    // The acquire pairs with the release in RepeatPacket, so a reader that sees the flag also sees
    // the packet's source and bytes.
    if (repeat_.load(std::memory_order_acquire)) {
      return derp::ReceivedMessage(derp::ReceivedPacket{repeatSrc_, repeatData_});
    }
    std::optional<item> it = inbox_.Recv(ctx_);
    if (!it) return derphttp::ErrClientClosed();
    // Goes round to test repeat_ again, which was still false when this read began to wait.
    if (it->wake) continue;
    if (!it->record.empty()) {
      rec_ = std::move(it->record);
      // Frame 0 is returned now; in a record of three, frames 1 and 2 stay for
      // TryRecvBufferedPacket or the next RecvDetail.
      recNext_ = 1;
      return frame(rec_[0]);
    }
    // Kept in a member so the item's bytes outlive this call, until a later read replaces them.
    cur_ = std::move(*it);
    break;
  }
  if (cur_.err) {
    // A failed read drops the connection; the next read connects again.
    greeted_ = false;
    return cur_.err;
  }
  if (cur_.msg) return *cur_.msg;
  return derp::ReceivedMessage(derp::ReceivedPacket{cur_.src, cur_.data});
}

// Stops at a message frame without stepping over it. With packet, packet, message, RecvDetail
// returns the first, this returns the second and then nothing, and the next RecvDetail returns the
// message.
std::optional<derp::ReceivedPacket> FakeClient::TryRecvBufferedPacket() {
  if (closed.load() || recNext_ >= rec_.size() || rec_[recNext_].msg) return std::nullopt;
  const RecordFrame& f = rec_[recNext_++];
  return derp::ReceivedPacket{f.src, f.data};
}

Error FakeClient::SendPong(std::span<const uint8_t, 8> data) {
  std::array<uint8_t, 8> d;
  std::copy(data.begin(), data.end(), d.begin());
  MutexLock l(mu);
  pongs.push_back(d);
  return {};
}

Error FakeClient::Ping(const Context&) { return hub_->pingResult(); }

Result<netip::AddrPort> FakeClient::LocalAddr() const { return hub_->localAddr(); }

Error FakeClient::Close() {
  // Set before the cancel, so a waiter woken by it already finds the client closed.
  closed.store(true);
  cancel_();
  return {};
}

void FakeClient::Inject(derp::ReceivedMessage m) {
  item it;
  it.msg = std::move(m);
  inbox_.Send(std::move(it));
}

// The inbox is unbounded, so a sender routed here does not wait for this client's reader.
void FakeClient::InjectPacket(const key::NodePublic& src, std::vector<uint8_t> data) {
  item it;
  it.src = src;
  it.data = std::move(data);
  inbox_.Send(std::move(it));
}

void FakeClient::InjectRecord(std::vector<RecordFrame> frames) {
  item it;
  it.record = std::move(frames);
  inbox_.Send(std::move(it));
}

void FakeClient::InjectError(Error err) {
  item it;
  it.err = std::move(err);
  inbox_.Send(std::move(it));
}

void FakeClient::RepeatPacket(const key::NodePublic& src, std::vector<uint8_t> data) {
  repeatSrc_ = src;
  repeatData_ = std::move(data);
  repeat_.store(true, std::memory_order_release);
  item it;
  // A reader already blocked on the inbox would not notice the flag, so an empty item wakes it.
  it.wake = true;
  inbox_.Send(std::move(it));
}

magicsock::RelayClientFactory Hub::Factory() {
  return [this](magicsock::RelayClientConfig cfg) -> std::shared_ptr<magicsock::RelayClient> {
    // Taken before cfg is moved into the client.
    const key::NodePublic self = cfg.privateKey.Public();
    auto c = std::make_shared<FakeClient>(this, self, std::move(cfg));
    MutexLock l(mu_);
    // The hub's reference keeps a client inspectable after the socket has let go of it.
    keep_.push_back(c);
    return c;
  };
}

void Hub::StallSends(bool on) {
  MutexLock l(mu_);
  if (on) {
    // Stalling twice keeps the first signal; a new one would strand the sends already waiting on
    // the old.
    if (!stall_) stall_ = Signal();
    return;
  }
  if (stall_) stall_->Close();
  stall_.reset();
}

void Hub::FailSends(Error err) {
  MutexLock l(mu_);
  failSends_ = std::move(err);
}

void Hub::SetLocalAddr(Result<netip::AddrPort> r) {
  MutexLock l(mu_);
  localAddr_ = std::move(r);
}

void Hub::SetPing(Error err) {
  MutexLock l(mu_);
  ping_ = std::move(err);
}

void Hub::SetGreet(bool on) {
  MutexLock l(mu_);
  greet_ = on;
}

void Hub::HoldConnects(Signal release) {
  MutexLock l(mu_);
  connectHold_ = std::move(release);
}

std::optional<Signal> Hub::connectHold() {
  MutexLock l(mu_);
  return connectHold_;
}

std::shared_ptr<FakeClient> Hub::Client(const key::NodePublic& k) {
  MutexLock l(mu_);
  // Newest first, skipping closed ones, because a node that reconnects leaves its earlier clients
  // in the list under the same key.
  for (auto it = keep_.rbegin(); it != keep_.rend(); ++it) {
    if ((*it)->self == k && !(*it)->closed.load()) return *it;
  }
  return nullptr;
}

std::vector<std::shared_ptr<FakeClient>> Hub::All() {
  MutexLock l(mu_);
  return keep_;
}

int Hub::Made() {
  MutexLock l(mu_);
  return int(keep_.size());
}

// An unknown or closed destination counts as a drop, yet the sender sees success. Client takes mu_
// itself, so call this without it.
Error Hub::route(const key::NodePublic& src, const key::NodePublic& dst, std::span<const uint8_t> pkt,
                 FakeClient*) {
  auto to = Client(dst);
  if (!to) {
    dropped_.fetch_add(1);
    return {};
  }
  // Counted before the hand-over, so whoever sees the packet arrive sees it counted.
  delivered_.fetch_add(1);
  to->InjectPacket(src, std::vector<uint8_t>(pkt.begin(), pkt.end()));
  return {};
}

Signal Hub::stallGate() {
  // One signal closed for good stands for "no stall", so callers can test the gate without a null
  // case.
  static const Signal open = [] {
    Signal s;
    s.Close();
    return s;
  }();
  MutexLock l(mu_);
  if (stall_) return *stall_;
  return open;
}

Error Hub::sendFailure() {
  MutexLock l(mu_);
  return failSends_;
}

Result<netip::AddrPort> Hub::localAddr() {
  MutexLock l(mu_);
  return localAddr_;
}

Error Hub::pingResult() {
  MutexLock l(mu_);
  return ping_;
}

bool Hub::greet() {
  MutexLock l(mu_);
  return greet_;
}

// ---- the network-conditions client ----

namespace {

// The socket owns this small object while the test owns the fake behind it, which must therefore
// outlive the checker.
class checker final : public magicsock::NetChecker {
 public:
  explicit checker(FakeNetChecker* f) : f_(f) {}
  Result<std::shared_ptr<const magicsock::NetReport>> GetReport(const Context&,
                                                                const vellcfg::DERPMap*) override {
    return f_->get();
  }
  void ReceiveSTUNPacket(std::span<const uint8_t>, netip::AddrPort) override { f_->noteSTUN(); }
  void SetForcePreferredDERP(int region) override { f_->force(region); }

 private:
  FakeNetChecker* f_;
};

}  // namespace

FakeNetChecker::FakeNetChecker(magicsock::NetReport r) : report_(std::move(r)) {}

magicsock::NetCheckerFactory FakeNetChecker::Factory() {
  return [this](magicsock::NetCheckerConfig) -> std::unique_ptr<magicsock::NetChecker> {
    return std::make_unique<checker>(this);
  };
}

void FakeNetChecker::SetReport(magicsock::NetReport r) {
  MutexLock l(mu_);
  report_ = std::move(r);
}

void FakeNetChecker::FailReports(Error err) {
  MutexLock l(mu_);
  fail_ = std::move(err);
}

void FakeNetChecker::SetGate(Signal gate) {
  MutexLock l(mu_);
  gate_ = std::move(gate);
}

Result<std::shared_ptr<const magicsock::NetReport>> FakeNetChecker::get() {
  reports_.fetch_add(1);
  std::optional<Signal> gate;
  {
    MutexLock l(mu_);
    gate = gate_;
  }
  // Waits without mu_, so the setters still work meanwhile. The report and the failure are read
  // afterwards, so what a test sets during the wait is what comes back. The caller's context does
  // not end this wait.
  if (gate) gate->Wait();
  MutexLock l(mu_);
  if (fail_) return fail_;
  auto r = std::make_shared<magicsock::NetReport>(report_);
  // Zero means nothing is forced. With a canned region 1 and 2 forced, the copy says 2 while
  // report_ keeps 1, so forcing 0 brings back 1.
  if (forced_.load() != 0) r->PreferredDERP = forced_.load();
  return std::shared_ptr<const magicsock::NetReport>(std::move(r));
}

}  // namespace hollin::magicsocktest
