// Forwarding of the names the node does not own: route choice, DNS-over-HTTPS upgrades of known
// public resolvers, all upstreams of a route at once, and one combined answer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/http/client.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "net/dns/resolver/resolver.h"
#include "net/netmon/netmon.h"

namespace hollin::resolver {

struct resolverAndDelay {
  dnstype::Resolver name;
  Duration startDelay{0};
};

struct route {
  FQDN Suffix;
  std::vector<resolverAndDelay> Resolvers;
};

// The sockets of one forwarded query, closed together when it ends.
class closePool {
 public:
  void Add(const std::shared_ptr<void>& c, std::function<void()> close);
  void Remove(const std::shared_ptr<void>& c);
  void Close();

 private:
  Mutex mu_;
  std::map<const void*, std::function<void()>> m_ HOLLIN_GUARDED_BY(mu_);
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
};

struct forwardQuery {
  uint16_t txid = 0;
  std::vector<uint8_t> packet;
  std::string family;
  netip::AddrPort src;
  std::shared_ptr<closePool> closeOnCtxDone;
};

// A connected UDP flow of the user-space stack posing as an unconnected socket: writes go to the
// connection whatever the destination, reads report peer as their source.
class netstackPacketConn final : public net::PacketConn {
 public:
  netstackPacketConn(net::ConnPtr conn, netip::AddrPort peer) : Conn(std::move(conn)), peer(peer) {}
  Result<net::Packet> ReadFrom(std::span<uint8_t> p) override;
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr&) override { return Conn->Write(p); }
  Error Close() override { return Conn->Close(); }
  net::AddrPtr LocalAddr() const override { return Conn->LocalAddr(); }
  Error SetDeadline(Time t) override { return Conn->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return Conn->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return Conn->SetWriteDeadline(t); }

  net::ConnPtr Conn;
  netip::AddrPort peer;
};

// An upstream's SERVFAIL or REFUSED answer.
class rcodeResponseError final : public ErrorImpl {
 public:
  rcodeResponseError(uint8_t rcode, std::vector<uint8_t> res) : rcode(rcode), res(std::move(res)) {}
  std::string Message() const override;
  Error Unwrap() const override;
  uint8_t rcode;
  std::vector<uint8_t> res;
};

class truncatedResponseError final : public ErrorImpl {
 public:
  explicit truncatedResponseError(std::vector<uint8_t> res) : res(std::move(res)) {}
  std::string Message() const override { return "response truncated"; }
  std::vector<uint8_t> res;
};

const Error& errServerFailure();  // "response code indicates server issue"
const Error& errRefused();        // "response code indicates refusal"

class forwarder {
 public:
  forwarder(Logf logf, netmon::Monitor* netMon, ForwardLinkSelector* linkSel, cvdial::Dialer* dialer,
            health::Tracker health, const controlknobs::Knobs* knobs, Clock* clock);
  ~forwarder();

  void setRoutes(const std::map<FQDN, std::vector<dnstype::Resolver>>& routes, bool acceptDNS);
  std::vector<resolverAndDelay> resolvers(std::string_view name);
  std::vector<dnstype::Resolver> GetUpstreamResolvers(std::string_view name);
  // On success exactly one packet is on responseChan.
  Error forwardWithDestChan(const Context& ctx, packet query, const Chan<packet>& responseChan,
                            const std::vector<resolverAndDelay>* preset = nullptr);
  Result<std::vector<uint8_t>> send(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<net::PacketConnPtr> packetConn(const Context& ctx, netip::AddrPort upstream);
  Result<std::vector<uint8_t>> sendUDP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendTCP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<std::vector<uint8_t>> sendDoH(const Context& ctx, const std::string& url, const http::Client& c,
                                       std::span<const uint8_t> q);
  std::shared_ptr<http::Client> getDoHClientForResolver(const dnstype::Resolver& r);
  void probeLocks();
  void Close();

  static std::vector<resolverAndDelay> resolversWithDelays(const std::vector<dnstype::Resolver>& rs);

  // Tests: the TLS settings of new DNS-over-HTTPS clients (roots of a loopback server).
  std::shared_ptr<const tls::CertPool> dohRootsForTest;
  // Tests: upstream errors taken by forwarded queries so far.
  std::atomic<int64_t> errorsReceived{0};

 private:
  Result<std::vector<uint8_t>> sendRace(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr);
  Result<net::ConnPtr> dialTCP(const Context& ctx, std::string_view network, std::string_view addr);
  bool tcpRetryOff() const;

  Logf logf_;
  netmon::Monitor* netMon_;
  ForwardLinkSelector* linkSel_;
  cvdial::Dialer* dialer_;
  health::Tracker health_;
  const controlknobs::Knobs* knobs_;
  Clock* clock_;
  bool verboseFwd_;
  CancelContext ctx_;
  WaitGroup wg_;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<http::Client>> dohClient_ HOLLIN_GUARDED_BY(mu_);
  std::vector<route> routes_ HOLLIN_GUARDED_BY(mu_);
  std::vector<resolverAndDelay> cloudHostFallback_ HOLLIN_GUARDED_BY(mu_);
  bool acceptDNS_ HOLLIN_GUARDED_BY(mu_) = false;
};

// Whether the forwarder's TCP and DNS-over-HTTPS dials go through the node's routes.
bool ShouldUseRoutes(const controlknobs::Knobs* knobs);

Result<packet> nxDomainResponse(const packet& req);
Result<packet> servfailResponse(const packet& req);

}  // namespace hollin::resolver
