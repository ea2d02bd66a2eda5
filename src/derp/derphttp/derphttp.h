// The node's handle on one relay region: connects lazily on first use (dial a node of the region,
// TLS, HTTP upgrade at /derp, the frame handshake), keeps one live frame client numbered by a
// connection generation, drops it on failure and connects again on the next call. It never
// reconnects in the background.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "derp/derp.h"
#include "net/dnscache/dnscache.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/derp.h"
#include "types/key/node.h"
#include "vellcfg/derp.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::derphttp {

// "derphttp.Client closed": one value, compared by identity.
const Error& ErrClientClosed();

class AddressFamilySelector {
 public:
  virtual ~AddressFamilySelector() = default;
  virtual bool PreferIPv6() const = 0;
};

struct ConnectedState {
  bool Connected = false;
  bool Connecting = false;
  bool Closed = false;
  netip::AddrPort LocalAddr;
};

using RegionFunc = std::function<std::optional<vellcfg::DERPRegion>()>;
using DialFunc = std::function<Result<net::ConnPtr>(const Context& ctx, std::string_view network,
                                                    std::string_view address)>;

struct TLSDialResult {
  std::shared_ptr<tls::Conn> TLS;  // handshake done
  net::ConnPtr TCP;                // the caller closes it when done
  vellcfg::DERPNode Node;
};

class Client {
 public:
  // Aborts with "nil netMon" without a monitor.
  static std::unique_ptr<Client> NewRegionClient(const key::NodePrivate& priv, Logf logf,
                                                 netmon::Monitor* netMon, RegionFunc getRegion);
  // A client for one fixed server URL ("https://host[:port]/path", or "http://…" without TLS);
  // nothing in the node makes one. Aborts with "nil netMon" without a monitor.
  static Result<std::unique_ptr<Client>> NewClient(const key::NodePrivate& priv, std::string_view serverURL,
                                                   Logf logf, netmon::Monitor* netMon);
  // Good only for DialRegionTLS and Close.
  static std::unique_ptr<Client> NewNetcheckClient(Logf logf, netmon::Monitor* netMon);
  // Closes and waits for the client's tasks.
  ~Client();

  // Set by the creator before first use.
  tls::ConfigPtr TLSConfig;
  tlsdial::HealthReporter* HealthTracker = nullptr;
  std::shared_ptr<dnscache::Resolver> DNSCache;
  key::DERPMesh MeshKey;
  bool IsProber = false;
  std::string AppName;
  bool WatchConnectionChanges = false;
  std::function<Context()> BaseContext;
  // Every timer of the client runs on it (null: DefaultClock()).
  Clock* clock = nullptr;
  // Each connection's derp::ClientOptions::OnBusy.
  std::function<void(bool busy)> OnBusy;
  // Replaces the system and socket-policy dial of relay nodes, and of a URL client's server
  // (which then skips DNSCache) (tests).
  DialFunc DialForTest;

  void SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> s);
  void SetCanAckPings(bool v) HOLLIN_EXCLUDES(mu_);
  void NotePreferred(bool v) HOLLIN_EXCLUDES(mu_);

  Error Connect(const Context& ctx);
  Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt);
  // derp::Client::TrySend on the connection there is, never waiting for a connect: false when
  // nothing was written, else *err is the write's result.
  bool TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err)
      HOLLIN_EXCLUDES(mu_);
  // The packets in order, one flush (derp::Client::SendBatch); connects first when needed.
  Error SendBatch(std::span<const derp::OutPacket> pkts);
  // One caller at a time. A packet's data stays valid until the next RecvDetail. *connGen gets
  // the generation the message or error belongs to (0 when no connection was made).
  Result<derp::ReceivedMessage> RecvDetail(int* connGen);
  // The receiver's next frame when it is a packet already read ahead whole on the connection
  // the last RecvDetail read from (derp::Client::TryRecvBufferedPacket); never reads or waits.
  // The packets taken since that RecvDetail stay valid together until the next one.
  std::optional<derp::ReceivedPacket> TryRecvBufferedPacket() HOLLIN_EXCLUDES(mu_);
  Error Ping(const Context& ctx);
  Error SendPing(std::span<const uint8_t, 8> data);
  Error SendPong(std::span<const uint8_t, 8> data);
  Result<netip::AddrPort> LocalAddr() const;
  key::NodePublic ServerPublicKey() HOLLIN_EXCLUDES(mu_);
  ConnectedState State() const;
  Error Close();
  std::string String() const;

  Result<TLSDialResult> DialRegionTLS(const Context& ctx, const vellcfg::DERPRegion& region);

  // The TLS configuration for a node (exposed for tests); viaProxy and remote say how the
  // connection was made.
  std::shared_ptr<tls::Config> TLSConfigFor(const vellcfg::DERPNode* node, bool viaProxy,
                                            const net::Conn* conn);

 private:
  struct live {
    std::shared_ptr<derp::Client> client;
    int gen = 0;
  };
  struct dialed {
    net::ConnPtr conn;
    bool viaProxy = false;
  };

  Client(Logf logf, netmon::Monitor* netMon);
  Clock& clk() const { return clock ? *clock : DefaultClock(); }
  Context newContext();
  Result<live> connect(const Context& ctx, std::string_view caller) HOLLIN_EXCLUDES(mu_);
  Result<live> connectLocked(const Context& ctx, std::string_view caller) HOLLIN_REQUIRES(mu_);
  void closeForReconnect(const std::shared_ptr<derp::Client>& c) HOLLIN_EXCLUDES(mu_);
  bool handledPong(const std::array<uint8_t, 8>& data) HOLLIN_EXCLUDES(mu_);
  void setState(ConnectedState s);
  void closeInBackground(net::ConnPtr c);

  bool useHTTPS() const;
  std::string urlString(const vellcfg::DERPNode& node) const;
  Result<std::pair<dialed, vellcfg::DERPNode>> dialRegion(const Context& ctx, const vellcfg::DERPRegion& r);
  Result<dialed> dialNode(const Context& ctx, const vellcfg::DERPNode& n);
  Result<net::ConnPtr> dialURL(const Context& ctx);
  Result<net::ConnPtr> dialContext(const Context& ctx, std::string_view network, std::string_view addr);
  Result<net::ConnPtr> dialNodeUsingProxy(const Context& ctx, const vellcfg::DERPNode& n,
                                          const http::URL& proxy);
  std::string nodePort(const vellcfg::DERPNode& n) const;

  key::NodePrivate privateKey_;
  Logf logf_;
  netmon::Monitor* netMon_;
  std::optional<http::URL> url_;
  RegionFunc getRegion_;
  Context ctx_;
  CancelFunc cancelCtx_;
  mutable Mutex stateMu_;
  std::shared_ptr<const AddressFamilySelector> addrFamSel_ HOLLIN_GUARDED_BY(stateMu_);
  ConnectedState state_ HOLLIN_GUARDED_BY(stateMu_);
  std::atomic<bool> insecureLogged_{false};
  WaitGroup wg_;

  mutable Mutex mu_;
  bool started_ HOLLIN_GUARDED_BY(mu_) = false;
  bool preferred_ HOLLIN_GUARDED_BY(mu_) = false;
  bool canAckPings_ HOLLIN_GUARDED_BY(mu_) = false;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  net::ConnPtr netConn_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<derp::Client> client_ HOLLIN_GUARDED_BY(mu_);
  // client_ while not closed, for the per-packet paths: a try of mu_ there fails whenever another
  // packet's path holds it for a moment, and a send that fails so leaves the fast path.
  struct liveClient {
    std::shared_ptr<derp::Client> c;
  };
  AtomicCell<liveClient> current_;
  int connGen_ HOLLIN_GUARDED_BY(mu_) = 0;
  key::NodePublic serverPubKey_ HOLLIN_GUARDED_BY(mu_);
  std::optional<tls::ConnectionState> tlsState_ HOLLIN_GUARDED_BY(mu_);
  std::map<std::array<uint8_t, 8>, Signal> pingOut_ HOLLIN_GUARDED_BY(mu_);
  // The receiver's own: the connection its messages alias, kept alive until its next read even
  // when a reconnect drops it meanwhile.
  std::shared_ptr<derp::Client> recvFrom_;
};

// Whether to dial a family for an address text: yes for an empty text, else whether it parses
// as an address passing is.
bool ShouldDialProto(std::string_view addr, bool (*is)(const netip::Addr&));
// The target the host map (entries "host=target", comma-separated) gives host, or empty.
std::string HostMapLookup(std::string_view hostMap, std::string_view host);
// The server key and protocol version of the first meta certificate ("derpkey" + 64 hex digits,
// serial 0..255) among certs; none without one.
std::optional<std::pair<key::NodePublic, int>> ParseMetaCert(const std::vector<tls::CertPtr>& certs);

}  // namespace hollin::derphttp
