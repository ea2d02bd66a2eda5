// The relay-region diagnosis: tests one region of the node's relay map from this device and says
// what it found, one sentence per finding.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/http/client.h"
#include "base/net/addr.h"
#include "base/net/resolver.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "derp/derphttp/derphttp.h"
#include "ipn/localapi/internal.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/node.h"
#include "vellcfg/derp.h"
#include "vellcfg/ids.h"

namespace hollin::localapi::detail {
namespace {

// The probe has no bound of its own in the original design, so one that never answers would hold
// the request forever.
constexpr Duration kCaptivePortalLimit = std::chrono::seconds(5);
constexpr Duration kSTUNLimit = std::chrono::seconds(5);
constexpr int kRelayTries = 5;

struct derpRegionReport {
  std::optional<std::vector<std::string>> Info;
  std::optional<std::vector<std::string>> Warnings;
  std::optional<std::vector<std::string>> Errors;
  HOLLIN_RECORD(derpRegionReport, "ipnstate.DebugDERPRegionReport", HOLLIN_FIELD(Info),
                HOLLIN_FIELD(Warnings), HOLLIN_FIELD(Errors))

  template <class... Args>
  void info(std::string_view f, const Args&... a) {
    add(Info, Sprintf(f, a...));
  }
  template <class... Args>
  void warn(std::string_view f, const Args&... a) {
    add(Warnings, Sprintf(f, a...));
  }
  template <class... Args>
  void error(std::string_view f, const Args&... a) {
    add(Errors, Sprintf(f, a...));
  }

 private:
  static void add(std::optional<std::vector<std::string>>& l, std::string s) {
    if (!l) l.emplace();
    l->push_back(std::move(s));
  }
};

// Writes the report whenever the route returns.
struct reportWriter {
  http::ResponseWriter& w;
  derpRegionReport& rep;
  ~reportWriter() {
    auto out = json::Marshal(rep);
    (void)net::WriteString(w, out ? *out : std::string("{}"));
  }
};

std::string dialAddress(std::string_view addr, std::string_view host, int64_t port) {
  return net::JoinHostPort(addr.empty() ? host : addr, std::to_string(port));
}

}  // namespace

std::shared_ptr<tls::Config> tlsConfigForNode(const vellcfg::DERPNode& node) {
  auto cfg = tlsdial::Config(nullptr, nullptr);
  cfg->ServerName = node.HostName;
  constexpr std::string_view kPin = "sha256-raw:";
  std::string_view cert = node.CertName;
  if (cert.empty()) return cfg;
  if (cert.substr(0, kPin.size()) == kPin) {
    tlsdial::SetConfigExpectedCertHash(*cfg, cert.substr(kPin.size()));
  } else if (cert != node.HostName) {
    tlsdial::SetConfigExpectedCert(*cfg, cert);
  }
  return cfg;
}

namespace {

// One family's TCP dial and TLS handshake; whether TLS worked.
bool tryFamily(const Context& ctx, derpRegionReport& rep, const vellcfg::DERPNode& node, bool v6,
               std::vector<net::ConnPtr>& opened) {
  const int64_t port = node.DERPPort == 0 ? 443 : node.DERPPort;
  const std::string addr = dialAddress(v6 ? node.IPv6 : node.IPv4, node.HostName, port);
  const char* fam = v6 ? "IPv6" : "IPv4";
  net::Dialer d;
  auto c = d.DialContext(ctx, v6 ? "tcp6" : "tcp4", addr);
  if (!c) {
    rep.error("Error connecting to node %q @ %q over %s: %v", node.HostName, addr, fam, c.err());
    return false;
  }
  opened.push_back(*c);
  auto t = tls::Conn::Client(*c, tlsConfigForNode(node));
  if (Error err = t->Handshake(ctx)) {
    rep.error("Error upgrading connection to node %q @ %q to TLS over %s: %v", node.HostName, addr, fam, err);
    return false;
  }
  opened.push_back(t);
  return true;
}

bool checkConn(const Context& ctx, derpRegionReport& rep, const vellcfg::DERPNode& node) {
  std::vector<net::ConnPtr> opened;
  const bool ok4 = tryFamily(ctx, rep, node, false, opened);
  const bool ok6 = tryFamily(ctx, rep, node, true, opened);
  if (ok6 && !ok4) rep.warn("Node %q only has IPv6 connectivity, not IPv4", node.HostName);
  if (ok4 && ok6) rep.info("Node %q has working IPv4 and IPv6 connectivity", node.HostName);
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) (void)(*it)->Close();
  return ok4 || ok6;
}

// false: the request could not even be built, and the server's other checks are skipped.
bool checkCaptivePortal(Handler& h, const Context& reqCtx, derpRegionReport& rep,
                        const vellcfg::DERPNode& node) {
  const bool literal6 = node.HostName.find(':') != std::string::npos;
  const std::string host = literal6 ? "[" + node.HostName + "]" : node.HostName;
  const std::string url = Sprintf("http://%s/generate_204?t=%d", host, h.clock().Now().Unix());
  CancelContext cc = WithTimeout(reqCtx, kCaptivePortalLimit, &h.clock());
  auto req = http::NewRequest(cc.ctx, "GET", url, "");
  if (!req) {
    cc.cancel();
    rep.warn("Internal error creating request for captive portal check: %v", req.err());
    return false;
  }
  (*req)->Header.Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform, max-age=0");
  http::Client client;
  auto res = client.Do(*req);
  if (!res) {
    rep.warn("Error making request to the captive portal check %q; is port 80 blocked?", url);
  } else if ((*res)->Body) {
    (void)(*res)->Body->Close();
  }
  cc.cancel();
  return true;
}

void checkRelay(Handler& h, const Context& ctx, derpRegionReport& rep, const vellcfg::DERPRegion& region,
                const vellcfg::DERPNode& node, netmon::Monitor* netMon) {
  vellcfg::DERPRegion one;
  one.RegionID = region.RegionID;
  one.RegionCode = region.RegionCode;
  one.RegionName = region.RegionName;
  one.Nodes.emplace({std::optional<vellcfg::DERPNode>(node)});
  const key::NodePrivate priv = key::NewNode();
  std::set<key::NodePublic> keys;
  for (int i = 0; i < kRelayTries; ++i) {
    auto c = derphttp::Client::NewRegionClient(priv, h.logf() ? h.logf() : Discard(), netMon,
                                               [one]() -> std::optional<vellcfg::DERPRegion> { return one; });
    if (Error err = c->Connect(ctx)) {
      rep.error("Error connecting to node %q @ try %d: %v", node.HostName, i, err);
    } else {
      if (keys.empty()) rep.info("Successfully established a DERP connection with node %q", node.HostName);
      keys.insert(c->ServerPublicKey());
    }
    (void)c->Close();
  }
  if (keys.size() >= 2) {
    rep.error("Received multiple server public keys (%d); is the DERP server behind a load balancer?",
              keys.size());
  }
}

void checkSTUN(Handler& h, const Context& reqCtx, derpRegionReport& rep, const vellcfg::DERPNode& node,
               netmon::Monitor* netMon) {
  net::ListenConfig lc = netMon ? netns::Listener(h.logf() ? h.logf() : Discard(), netMon) : net::ListenConfig{};
  auto pc = lc.ListenPacket(reqCtx, "udp4", ":0");
  if (!pc) {
    rep.error("Error creating IPv4 STUN listener: %v", pc.err());
    return;
  }
  std::shared_ptr<net::UDPConn> conn = *pc;
  // Independent of the request: a caller that leaves early does not cut the probe short.
  CancelContext deadline = WithTimeout(Background(), kSTUNLimit, &h.clock());
  WaitGroup tasks;
  Signal testDone;
  struct cleanup {
    CancelContext& deadline;
    Signal& testDone;
    WaitGroup& tasks;
    std::shared_ptr<net::UDPConn>& conn;
    ~cleanup() {
      testDone.Close();
      deadline.cancel();
      (void)conn->Close();
      tasks.Wait();
    }
  } done{deadline, testDone, tasks, conn};

  netip::Addr target;
  if (!node.IPv4.empty()) {
    auto a = netip::ParseAddr(node.IPv4);
    if (!a) return;
    target = *a;
  } else {
    auto addrs = net::DefaultResolver()->LookupNetIP(deadline.ctx, "ip4", node.HostName);
    if (!addrs) {
      rep.error("Error resolving node %q IPv4 addresses: %v", node.HostName, addrs.err());
      return;
    }
    for (const auto& a : *addrs) {
      if (a.Is4() || a.Is4In6()) {
        target = a.Unmap();
        break;
      }
    }
  }
  const uint16_t port = static_cast<uint16_t>(node.STUNPort == 0 ? 3478 : node.STUNPort);
  const netip::AddrPort dst = netip::AddrPortFrom(target, port);
  const stun::TxID tx = stun::NewTxID();
  const auto request = stun::Request(tx);

  Chan<netip::AddrPort> got(1);
  const Context dctx = deadline.ctx;
  Error goErr = tasks.TryGo("localapi.stunCloser", [dctx, testDone, conn] {
    Select({OnDone(dctx), OnSignal(testDone)});
    (void)conn->Close();
  });
  if (!goErr) {
    goErr = tasks.TryGo("localapi.stunReader", [conn, tx, got] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto pkt = conn->ReadFromUDPAddrPort(buf);
        if (!pkt) return;
        std::span<const uint8_t> b(buf.data(), pkt->n);
        if (!pkt->from.IsValid() || !stun::Is(b)) continue;
        stun::Response r = stun::ParseResponse(b);
        if (r.err || r.tx != tx) continue;
        (void)got.TrySend(r.addr);
        return;
      }
    });
  }
  if (goErr) {
    rep.error("Error creating IPv4 STUN listener: %v", goErr);
    return;
  }
  if (auto n = conn->WriteToUDPAddrPort(request, dst); !n) {
    rep.error("Error sending IPv4 STUN packet to %v (%q): %v", dst, node.HostName, n.err());
    return;
  }
  std::optional<netip::AddrPort> mapped;
  Select({OnRecv(got, [&](std::optional<netip::AddrPort> a) { mapped = a; }), OnDone(dctx)});
  if (mapped) {
    rep.info("Node %q returned IPv4 STUN response: %v", node.HostName, *mapped);
  } else {
    rep.warn("Node %q did not return a IPv4 STUN response", node.HostName);
  }
}

}  // namespace

void serveDebugDERPRegion(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  derpRegionReport rep;
  w.Header().Set("Content-Type", "application/json");
  reportWriter writeOnReturn{w, rep};

  Backend& b = *h.LocalBackend();
  auto dm = b.DERPMap();
  if (!dm) {
    rep.error("no DERP map (not connected?)");
    return;
  }
  const std::string want = r.FormValue("region");
  const vellcfg::DERPRegion* region = nullptr;
  const auto& regions = dm->Regions ? *dm->Regions : vellcfg::DERPRegionMap{};
  if (auto id = vellcfg::ParseDERPRegionID(want)) {
    if (auto it = regions.find(*id); it != regions.end() && it->second) region = &*it->second;
  } else {
    for (const auto& [rid, reg] : regions) {
      if (reg && reg->RegionCode == want) {
        region = &*reg;
        break;
      }
    }
  }
  if (!region) {
    rep.error("no such region %q in DERP map", want);
    return;
  }
  rep.info("Region %v == %q", region->RegionID, region->RegionCode);
  if (regions.size() == 1) {
    rep.warn(
        "Having only a single DERP region (i.e. removing the default Corvane-provided regions) is a single "
        "point of failure and could hamper connectivity");
  }
  if (region->Avoid) rep.warn("Region is marked with Avoid bit");
  std::vector<vellcfg::DERPNode> nodes;
  if (region->Nodes) {
    for (const auto& n : *region->Nodes) {
      if (n) nodes.push_back(*n);
    }
  }
  if (nodes.empty()) {
    rep.error("Region has no nodes defined");
    return;
  }
  netmon::Monitor* netMon = b.NetMon();
  const Context& ctx = r.Context();
  for (const auto& node : nodes) {
    if (node.STUNOnly) {
      rep.info("Node %q is marked STUNOnly; skipped non-STUN checks", node.HostName);
      checkSTUN(h, ctx, rep, node, netMon);
      continue;
    }
    const bool tlsOK = checkConn(ctx, rep, node);
    if (!checkCaptivePortal(h, ctx, rep, node)) continue;
    if (!tlsOK) continue;
    if (!netMon) {
      // The relay client cannot be made without a monitor; say so rather than abort.
      rep.error("Error connecting to node %q @ try %d: %v", node.HostName, 0, NewError("nil netMon"));
    } else {
      checkRelay(h, ctx, rep, *region, node, netMon);
    }
    checkSTUN(h, ctx, rep, node, netMon);
  }
}

}  // namespace hollin::localapi::detail
