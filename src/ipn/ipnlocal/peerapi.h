// The peer API: a small HTTP service on each own address for the other nodes of the network.
// Connections come from the inbound dispatch; a request is validated, then routed by path.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "vellcfg/caps.h"
#include "vellcfg/node.h"

namespace hollin::ipnlocal {

class LocalBackend;

// What a registered route sees of the request's peer.
class PeerAPIHandler {
 public:
  virtual ~PeerAPIHandler() = default;
  virtual bool CanDebug() = 0;
  virtual bool IsSelfUntagged() = 0;
  virtual LocalBackend& Backend() = 0;
  virtual const Logf& Logger() = 0;
  virtual const vellcfg::NodeView& Peer() = 0;
  virtual vellcfg::PeerCapMap PeerCaps() = 0;
  virtual netip::AddrPort RemoteAddr() = 0;
  virtual const vellcfg::NodeView& Self() = 0;
};

using PeerAPIRoute = std::function<void(PeerAPIHandler&, http::ResponseWriter&, http::Request&)>;

// Adds a route; call only while the program loads (Init). A path ending in "/" is also a prefix
// route. A second registration of a path aborts.
void RegisterPeerAPIHandler(std::string path, PeerAPIRoute h);
// Adds a route for every path that begins with prefix, with or without a slash after it.
void RegisterPeerAPIPrefixHandler(std::string prefix, PeerAPIRoute h);
// Registers the shared-folder route; called from Init.
void registerDrivePeerAPIRoutes();
// The shared-folder route's log forms: the path's file extension, and a size rounded to its
// two leading digits (sizes up to 5 exact).
std::string parseDriveFileExtensionForLog(std::string_view path);
int64_t roundTraffic(int64_t n);

// The node's answer to a peer's DNS query.
class PeerDNSQueryHandler {
 public:
  virtual ~PeerDNSQueryHandler() = default;
  virtual Result<std::vector<uint8_t>> HandlePeerDNSQuery(
      const Context& ctx, std::span<const uint8_t> query, netip::AddrPort from,
      std::function<bool(std::string_view)> allowName) = 0;
};

// The "/dns-query" route.
void handlePeerDNSQuery(PeerAPIHandler& h, PeerDNSQueryHandler* resolver, http::ResponseWriter& w,
                        http::Request& r);
// The parts of that route: the query a request carries (or the error to show the peer), the
// query of the JSON debug form, and that form's reply.
std::pair<std::vector<uint8_t>, std::string> dohQuery(http::Request& r);
Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view typ);
Error writePrettyDNSReply(net::Writer& w, std::span<const uint8_t> reply);

class peerAPIServer {
 public:
  std::weak_ptr<LocalBackend> b;
  std::shared_ptr<PeerDNSQueryHandler> resolver;
};

// The candidate port of try n (0..4) for ip: 0x8000 | low 16 bits of the IEEE CRC-32 of the
// address's last three bytes, the first of them plus n.
uint16_t peerAPIPortCandidate(netip::Addr ip, int n);

// A listener that never accepts: a stack-only node serves the peer API from the stack alone.
class fakePeerAPIListener final : public net::Listener {
 public:
  explicit fakePeerAPIListener(netip::AddrPort addr) : addr_(addr) {}
  Result<net::ConnPtr> Accept() override;
  Error Close() override;
  net::AddrPtr Addr() const override;

 private:
  netip::AddrPort addr_;
  Signal closed_;
};

class peerAPIListener {
 public:
  std::shared_ptr<peerAPIServer> ps;
  netip::Addr ip;
  std::weak_ptr<LocalBackend> lb;
  net::ListenerPtr ln;  // none for addresses that share the first address's port
  std::string urlStr;
  uint16_t port = 0;

  // Serves one connection from the peer at src; returns when the connection is done.
  void ServeConn(netip::AddrPort src, net::ConnPtr c);
  // ServeConn once the peer is known. caps, when given, answers PeerCaps in place of the
  // backend's packet filter.
  void ServeConnAs(netip::AddrPort src, vellcfg::NodeView peer, vellcfg::UserProfile user,
                   net::ConnPtr c, std::function<vellcfg::PeerCapMap()> caps = nullptr);
  void Close();
};

}  // namespace hollin::ipnlocal
