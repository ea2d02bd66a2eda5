// The default magic socket: the engine's calls forwarded to magicsock::Conn.
#include "net/packet/cvmp.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/wgengine.h"

namespace hollin::wgengine {

namespace {

// Shares ownership of the socket, so the Conn lives at least as long as this adapter. Destroying
// the adapter does not call Close; the owner has to. The methods add no locking or state of their
// own, so what Conn requires of its callers holds here too.
class magicConn final : public MagicConn {
 public:
  explicit magicConn(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  std::shared_ptr<conn::Bind> Bind() override { return c_->Bind(); }
  key::DiscoPublic DiscoPublicKey() override { return c_->DiscoPublicKey(); }
  void SetNetworkUp(bool up) override { c_->SetNetworkUp(up); }
  Error SetPrivateKey(const key::NodePrivate& k) override { return c_->SetPrivateKey(k); }
  void SetPreferredPort(uint16_t port) override { c_->SetPreferredPort(port); }
  uint16_t LocalPort() override { return c_->LocalPort(); }
  bool ShouldPMTUD() override { return c_->ShouldPMTUD(); }
  bool PeerMTUEnabled() override { return c_->peerMTUEnabled.load(); }
  void UpdatePMTUD() override { c_->UpdatePMTUD(); }
  int DERPs() override { return c_->DERPs(); }
  void UpdateStatus(ipnstate::StatusBuilder& sb) override { c_->UpdateStatus(sb); }
  void Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
            std::function<void(const ipnstate::PingResult&)> cb) override {
    c_->Ping(peer, std::move(res), size, std::move(cb));
  }
  // The socket reads only the advertised key; the session's key names the sender.
  void HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                   const events::DiscoKeyAdvertisement& ad) override {
    c_->HandleDiscoKeyAdvertisement(peer, packet::CVMPDiscoKeyAdvertisement{ad.Src, {}, ad.Key},
                                    ad.SessionKey);
  }
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& peer) override {
    return c_->PriorityMessageForPeer(peer);
  }
  void Rebind() override { c_->Rebind(); }
  // The view is copied into a string, so the caller's buffer need not outlive the call.
  void ReSTUN(std::string_view why) override { c_->ReSTUN(std::string(why)); }
  void InstallCaptureHook(cvtun::CaptureCallback cb) override { c_->InstallCaptureHook(std::move(cb)); }
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& nk) override {
    return c_->LastRecvActivityOfNodeKey(nk);
  }
  void SetConnectionCounter(cvtun::ConnectionCounter c) override {
    c_->SetConnectionCounter(std::move(c));
  }
  void SetRelayBusyFunc(std::function<void(bool)> f) override { c_->SetRelayBusyFunc(std::move(f)); }

 private:
  std::shared_ptr<magicsock::Conn> c_;
};

}  // namespace

// For callers with no use for the concrete socket. The local pointer drops its reference on return
// and the adapter keeps its own, so the socket stays alive.
Result<std::shared_ptr<MagicConn>> NewMagicConn(MagicConnOptions o) {
  std::shared_ptr<magicsock::Conn> sock;
  return NewMagicConn(std::move(o), &sock);
}

// Socket options not set here, such as TestPacketListener, RelayClient, NetChecker and
// NoPortMapper, keep their defaults, and NewConn then chooses its own listener, relay client and
// checker. A field added to MagicConnOptions does not reach the socket until it is copied here.
magicsock::Options SocketOptionsFor(MagicConnOptions o) {
  magicsock::Options mo;
  mo.EventBus = o.EventBus;
  // The socket refuses to run without a logger, and the discard logger is an empty one.
  mo.logf = o.logf ? o.logf : LineLogf([](std::string_view) {});
  mo.ListenPort = o.ListenPort;
  mo.OnEndpoints = o.OnEndpoints;
  mo.OnRelayActive = o.OnRelayActive;
  mo.IdleTime = o.IdleTime;
  mo.NetMon = o.NetMon;
  mo.Health = o.Health;
  mo.UserMetrics = o.UserMetrics;
  mo.Knobs = o.Knobs;
  mo.RootCAs = o.RootCAs;
  mo.RelayAppName = o.RelayAppName;
  mo.FixedDiscoKey = o.FixedDiscoKey;
  mo.OnRelayReceive = o.OnRelayReceive;
  // May be null: NewConn then takes the default clock.
  mo.Clock = o.clock;
  return mo;
}

Result<std::shared_ptr<MagicConn>> NewMagicConn(MagicConnOptions o,
                                                std::shared_ptr<magicsock::Conn>* sock) {
  magicsock::Options mo = SocketOptionsFor(std::move(o));
  auto c = magicsock::Conn::NewConn(std::move(mo));
  // On failure *sock is left as the caller had it. On success the caller and the adapter each hold
  // a reference to the same Conn. sock itself must not be null, since it is written without a
  // test.
  if (!c.ok()) return c.err();
  *sock = *c;
  return std::shared_ptr<MagicConn>(std::make_shared<magicConn>(*c));
}

}  // namespace hollin::wgengine
