// Fakes for the magic socket's tests (and the engine's): an in-process relay hub whose clients
// swap packets by node key, with scripted stalls, failures and injected frames, and a
// network-conditions client with a canned report.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/signal.h"
#include "base/sync.h"
#include "derp/derp.h"
#include "wgengine/magicsock/magicsock_types.h"
#include "wgengine/magicsock/relay.h"

namespace hollin::magicsocktest {

class Hub;

// A relay map of one region: 1, code "r1", with node "1a" at host "relay1".
std::shared_ptr<const vellcfg::DERPMap> OneRegionMap();

// One relay client of the hub.
class FakeClient final : public magicsock::RelayClient {
 public:
  FakeClient(Hub* hub, key::NodePublic self, magicsock::RelayClientConfig cfg);
  ~FakeClient() override;

  void SetCanAckPings(bool v) override { canAckPings.store(v); }
  void NotePreferred(bool v) override;
  void SetAddressFamilySelector(std::shared_ptr<const derphttp::AddressFamilySelector>) override {}
  Error Connect(const Context& ctx) override;
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) override;
  Error SendBatch(std::span<const derp::OutPacket> pkts) override;
  // Writes on the caller's thread when the hub allows it (a write of one, as Send's).
  bool TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err) override;
  Result<derp::ReceivedMessage> RecvDetail(int* connGen) override;
  // The next frame of the record being read, when it is a packet.
  std::optional<derp::ReceivedPacket> TryRecvBufferedPacket() override;
  Error SendPong(std::span<const uint8_t, 8> data) override;
  Error Ping(const Context& ctx) override;
  Result<netip::AddrPort> LocalAddr() const override;
  Error Close() override;

  // Queues a frame or an error for the next reads.
  void Inject(derp::ReceivedMessage m);
  void InjectPacket(const key::NodePublic& src, std::vector<uint8_t> data);
  void InjectError(Error err);
  // Frames that arrive together, as in one read of the stream: once a read returns the first,
  // the rest are buffered. A frame is a packet unless it has a message.
  struct RecordFrame {
    key::NodePublic src;
    std::vector<uint8_t> data;
    std::optional<derp::ReceivedMessage> msg;
  };
  void InjectRecord(std::vector<RecordFrame> frames);
  // Whether a read waits for the next frame.
  bool ReaderWaiting() const { return inbox_.BlockedReceivers() > 0; }
  // Every read from now on returns this packet at once (benchmarks); call it once.
  void RepeatPacket(const key::NodePublic& src, std::vector<uint8_t> data);

  const key::NodePublic self;
  const magicsock::RelayClientConfig cfg;
  std::atomic<bool> canAckPings{false};
  std::atomic<int> preferred{-1};
  std::atomic<bool> closed{false};
  std::atomic<int> connects{0};
  std::atomic<int> reads{0};  // RecvDetail calls
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> sentDirect{0};
  Mutex mu;
  std::vector<std::array<uint8_t, 8>> pongs HOLLIN_GUARDED_BY(mu);
  // The packets of every write that went out, in order: Send makes a write of one.
  std::vector<std::vector<std::vector<uint8_t>>> writes HOLLIN_GUARDED_BY(mu);

 private:
  struct item {
    std::optional<derp::ReceivedMessage> msg;
    key::NodePublic src;
    std::vector<uint8_t> data;  // a packet's bytes
    Error err;
    bool wake = false;  // only makes a waiting read look again
    std::vector<RecordFrame> record;
  };
  // A send waits while the hub stalls writers, then fails as the hub says.
  Error beforeSend();

  Hub* const hub_;
  Context ctx_;
  CancelFunc cancel_;
  Chan<item> inbox_ = Chan<item>::Unbounded();
  item cur_;
  // The record being read and its next frame: the reader's alone.
  std::vector<RecordFrame> rec_;
  size_t recNext_ = 0;
  bool greeted_ = false;
  int gen_ = 0;
  std::atomic<bool> repeat_{false};
  key::NodePublic repeatSrc_;
  std::vector<uint8_t> repeatData_;
};

// Routes packets between its clients by node key. Clients register as they are made.
class Hub {
 public:
  magicsock::RelayClientFactory Factory();

  // Sends wait while stalled (until unstalled or the client closes).
  void StallSends(bool on);
  // Sends fail with err while it is set.
  void FailSends(Error err);
  // Whether clients accept a write on the sender's thread (TrySend); off at first.
  void AllowDirect(bool on) { direct_.store(on); }
  bool directAllowed() const { return direct_.load(); }
  // The answers of LocalAddr and Ping of every client.
  void SetLocalAddr(Result<netip::AddrPort> r);
  void SetPing(Error err);
  // Whether a client's first read returns the server-info frame.
  void SetGreet(bool on);
  // Connects from now on wait until released, deaf to their context and to Close, as a connect
  // stuck in the network would (bounded at 60 s so a failed test cannot hang).
  void HoldConnects(Signal release);

  // The live client of a node (the newest), or null.
  std::shared_ptr<FakeClient> Client(const key::NodePublic& k);
  // Every client ever made, in order.
  std::vector<std::shared_ptr<FakeClient>> All();
  int Made();
  int64_t Delivered() const { return delivered_.load(); }
  // Sends waiting in a stall now.
  int Stalled() const { return stalled_.load(); }
  int64_t Dropped() const { return dropped_.load(); }

  // Internal.
  Error route(const key::NodePublic& src, const key::NodePublic& dst, std::span<const uint8_t> pkt,
              FakeClient* from);
  Signal stallGate();
  Error sendFailure();
  Result<netip::AddrPort> localAddr();
  Error pingResult();
  bool greet();
  std::optional<Signal> connectHold();
  void noteStalled(int d) { stalled_.fetch_add(d); }

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> keep_ HOLLIN_GUARDED_BY(mu_);
  std::optional<Signal> stall_ HOLLIN_GUARDED_BY(mu_);
  Error failSends_ HOLLIN_GUARDED_BY(mu_);
  Result<netip::AddrPort> localAddr_ HOLLIN_GUARDED_BY(mu_) = netip::MustParseAddrPort("127.0.0.1:1234");
  Error ping_ HOLLIN_GUARDED_BY(mu_);
  bool greet_ HOLLIN_GUARDED_BY(mu_) = true;
  std::optional<Signal> connectHold_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<int64_t> delivered_{0}, dropped_{0};
  std::atomic<int> stalled_{0};
  std::atomic<bool> direct_{false};
};

// A network-conditions client with a canned report.
class FakeNetChecker {
 public:
  explicit FakeNetChecker(magicsock::NetReport r = {});
  magicsock::NetCheckerFactory Factory();
  void SetReport(magicsock::NetReport r);
  void FailReports(Error err);
  // Reports wait until gate closes.
  void SetGate(Signal gate);
  int Reports() const { return reports_.load(); }
  int STUNPackets() const { return stun_.load(); }
  int Forced() const { return forced_.load(); }

  // Internal.
  Result<std::shared_ptr<const magicsock::NetReport>> get();
  void noteSTUN() { stun_.fetch_add(1); }
  void force(int r) { forced_.store(r); }

 private:
  Mutex mu_;
  magicsock::NetReport report_ HOLLIN_GUARDED_BY(mu_);
  Error fail_ HOLLIN_GUARDED_BY(mu_);
  std::optional<Signal> gate_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<int> reports_{0}, stun_{0}, forced_{0};
};

}  // namespace hollin::magicsocktest
