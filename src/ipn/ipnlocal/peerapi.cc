/*
 * Serves HTTP to other nodes over connections that are handed in one at a time. ServeConn finds
 * out who is calling, and ServeConnAs then builds one handler that carries both identities for the
 * life of the connection. Each request is first checked for where it was addressed, then matched
 * against prefix routes, DNS, debug pages, exact routes and the greeting page, in that order. The
 * backend's part keeps one listener for each of the node's addresses, all sharing a port and a
 * peerAPIServer, and rebuilds them when the addresses change.
 */
#include "ipn/ipnlocal/peerapi.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "base/crc32.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/net/oneconn.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/registrations.h"
#include "net/dns/manager.h"
#include "util/clientmetric/clientmetric.h"
#include "util/tasks/tasks.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::ipnlocal {
namespace {

// Filled while the program loads and never changed afterwards, so readers take no lock.
std::map<std::string, PeerAPIRoute, std::less<>>& exactRoutes() {
  // A static inside the function is built on first use, so handlers can register from static
  // initialisers in any order.
  static std::map<std::string, PeerAPIRoute, std::less<>> m;
  return m;
}
std::map<std::string, PeerAPIRoute, std::less<>>& prefixRoutes() {
  static std::map<std::string, PeerAPIRoute, std::less<>> m;
  return m;
}

void writeString(http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The input is scanned once and replacements go to a separate string, so the ampersand of an
// entity already written is not escaped again. Quotes are covered as well, which makes the result
// fit for quoted attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Peers' DNS queries go to the resolver behind the node's own DNS service.
class dnsManagerPeerQueries final : public PeerDNSQueryHandler {
 public:
  explicit dnsManagerPeerQueries(std::shared_ptr<dns::Manager> m) : m_(std::move(m)) {}
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> query,
                                                  netip::AddrPort from,
                                                  std::function<bool(std::string_view)> allowName) override {
    // The resolver is fetched from the manager for each query instead of being kept here.
    return m_->Resolver().HandlePeerDNSQuery(ctx, query, from, allowName);
  }

 private:
  // Shared ownership keeps the manager alive for as long as a peerAPIServer may still pass queries
  // to it.
  std::shared_ptr<dns::Manager> m_;
};

class oneAddr final : public net::Addr {
 public:
  explicit oneAddr(netip::AddrPort ap) : ap_(ap) {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return ap_.String(); }
  std::optional<netip::AddrPort> IPPort() const override { return ap_; }

 private:
  netip::AddrPort ap_;
};

// Looks for a whole item in a comma-separated header value, ignoring blanks and any parameters:
// "gzip, deflate;q=0.5" contains "deflate". The comparison is case-sensitive, and a weight of zero
// still counts as present.
bool containsToken(std::string_view v, std::string_view tok) {
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    auto part = v.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    auto semi = part.find(';');
    // Parameters are cut before the trailing blanks are trimmed, so "deflate ;q=1" matches too.
    if (semi != std::string_view::npos) part = part.substr(0, semi);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == tok) return true;
    i = j + 1;
  }
  return false;
}

// A guess from several signs, any one of which is enough. ServeHTTP uses it only to add response
// headers, so a wrong yes does not change which handler runs.
bool isBrowser(const http::Request& r) {
  if (const auto* vs = r.Header.Values("Accept-Encoding")) {
    for (const auto& v : *vs) {
      if (containsToken(v, "deflate")) return true;
    }
  }
  const auto ua = r.UserAgent();
  if (ua.rfind("Mozilla/", 0) == 0) return true;
  if (std::count(ua.begin(), ua.end(), ' ') > 2) return true;
  return r.Header.Has("Accept-Language");
}

std::vector<std::string> processArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  // Arguments are each ended by a NUL, so the two entries "a" and "b" arrive as four bytes and
  // give two strings, with no empty one after the last NUL. A file that cannot be opened gives an
  // empty list.
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The node's own knobs as the registry holds them, secret ones redacted; never the raw
// environment, which may carry the host application's credentials.
std::vector<std::string> knobEnv() {
  std::vector<std::string> out;
  // The registry offers its values as log lines, so a logger that parses them stands in for a real
  // one. It writes to out by reference, which requires LogCurrent to finish all its calls before
  // it returns.
  envknob::LogCurrent(Logf([&](std::string_view format, std::span<const FmtArg> args) {
    const std::string full = VSprintf(format, args);
    std::string_view line = full;
    constexpr std::string_view kPrefix = "envknob: ";
    if (line.rfind(kPrefix, 0) != 0) return;
    line.remove_prefix(kPrefix.size());
    // The first equals sign splits the line, so a value may contain more of them: CV_X="a=b"
    // becomes CV_X=a=b once unquoted. A value that is not a quoted string is kept as it stands.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    auto name = line.substr(0, eq);
    if (name.rfind("CV_", 0) != 0 && name.rfind("CVNET_", 0) != 0 && name.rfind("QXLINK_", 0) != 0) {
      return;
    }
    std::string value(line.substr(eq + 1));
    if (auto u = Unquote(value); u.ok()) value = *u;
    out.push_back(std::string(name) + "=" + value);
  }));
  return out;
}

struct envReply {
  vellcfg::Hostinfo Hostinfo;
  // Wide enough to hold an unsigned 32-bit user id without turning it negative.
  int64_t Uid = 0;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  HOLLIN_RECORD(envReply, "ipnlocal.envReply", HOLLIN_FIELD(Hostinfo), HOLLIN_FIELD(Uid),
                HOLLIN_FIELD(Args), HOLLIN_FIELD(Env));
};

// One object serves all the requests of a connection. ServeConnAs fills the fields before serving
// starts and the methods only read them afterwards, which matters because HTTP/2 may run several
// requests at once.
class peerAPIHandler final : public PeerAPIHandler, public http::Handler {
 public:
  std::shared_ptr<peerAPIServer> ps;
  // A strong reference, so the backend stays alive for as long as the handler does.
  std::shared_ptr<LocalBackend> b;
  netip::AddrPort remoteAddr;
  // True when both nodes belong to the same user, not only when they are the same node.
  bool isSelf = false;
  vellcfg::NodeView selfNode;
  vellcfg::NodeView peerNode;
  vellcfg::UserProfile peerUser;
  Logf logf;

  // This node must hold the debug capability itself before the caller matters at all. A peer
  // marked as unsigned is then refused even if it has the same owner; after that, the owner's
  // nodes pass and others need a grant.
  bool CanDebug() override {
    if (!selfNode.Valid() || !selfNode.HasCap(nodecap::Debug)) return false;
    if (peerNode.UnsignedPeerAPIOnly()) return false;
    if (isSelf) return true;
    return peerHasCap(peercap::DebugPeer);
  }
  // A tag on either end makes this false even when the user matches, and the DNS rules then treat
  // the caller like any other peer.
  bool IsSelfUntagged() override { return isSelf && !selfNode.IsTagged() && !peerNode.IsTagged(); }
  LocalBackend& Backend() override { return *b; }
  const Logf& Logger() override { return logf; }
  const vellcfg::NodeView& Peer() override { return peerNode; }
  std::function<vellcfg::PeerCapMap()> capsFn;
  vellcfg::PeerCapMap PeerCaps() override {
    // Without a supplied function the backend is asked on each call, so a changed grant takes
    // effect on a connection that is already open.
    return capsFn ? capsFn() : b->PeerCaps(remoteAddr.Addr());
  }
  netip::AddrPort RemoteAddr() override { return remoteAddr; }
  const vellcfg::NodeView& Self() override { return selfNode; }

  bool peerHasCap(std::string_view cap) { return vellcfg::HasCapability(PeerCaps(), cap); }

  // Empty when the request may proceed, else the reason it may not.
  std::string validate(const http::Request& r) {
    // Browsers add these headers to requests made from web pages, and a peer's own client has no
    // need of them, so their presence alone ends the request.
    if (!r.Referer().empty()) return "unexpected Referer";
    if (!r.Header.Get("Origin").empty()) return "unexpected Origin";
    if (r.Host == "peer") return {};
    // Apart from the literal "peer", Host must be an IP address with a port. A page that points
    // its own domain name at this node fails here, because the browser sends that name.
    auto ap = netip::ParseAddrPort(r.Host);
    if (!ap.ok()) return ap.err().Message();
    const auto a = ap->Addr();
    if (a.Is4()) {
      // If this peer reaches the node under a masquerade address, only that address is accepted in
      // its family, and the node's real one is refused.
      if (auto m = peerNode.SelfNodeV4MasqAddrForThisPeer(); m.Valid()) {
        return m.Get() == a ? std::string() : Sprintf("%v not found in self addresses", a);
      }
    } else {
      if (auto m = peerNode.SelfNodeV6MasqAddrForThisPeer(); m.Valid()) {
        return m.Get() == a ? std::string() : Sprintf("%v not found in self addresses", a);
      }
    }
    const auto want = netip::PrefixFrom(a, a.BitLen());
    for (const auto& p : selfNode.Addresses()) {
      if (p == want) return {};
    }
    return Sprintf("%v not found in self addresses", a);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The exact reason goes to the log, while the peer gets the same text for each kind of
    // failure.
    if (auto why = validate(r); !why.empty()) {
      pkgMetrics().peerAPIInvalidRequests->Add(1);
      logf("invalid request from %v: %v", remoteAddr, why);
      http::ReplyError(w, "invalid peerapi request", 403);
      return;
    }
    // Set before any route runs, because headers have to be in place when a handler writes its
    // first byte.
    if (isBrowser(r)) {
      auto& h = w.Header();
      h.Set("Content-Security-Policy",
            "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem "
            "'none'; script-src-attr 'none'; style-src 'unsafe-inline'");
      h.Set("X-Frame-Options", "DENY");
      h.Set("X-Content-Type-Options", "nosniff");
    }
    const std::string& path = r.URL.Path;
    // The map is walked in sorted order and the first match wins, so of "/a/" and "/a/b/" the
    // shorter one takes "/a/b/c".
    for (const auto& [pfx, h] : prefixRoutes()) {
      if (path.rfind(pfx, 0) == 0) {
        h(*this, w, r);
        return;
      }
    }
    // Matches by the start of the path, so "/dns-query/x" is answered here too.
    if (path.rfind("/dns-query", 0) == 0) {
      pkgMetrics().peerAPIDNS->Add(1);
      handleDNSQuery(w, r);
      return;
    }
    // One access check covers the whole table, so a page added here needs no check of its own, and
    // a page registered elsewhere does not get this one.
    static const std::map<std::string_view, void (peerAPIHandler::*)(http::ResponseWriter&,
                                                                     http::Request&)>
        debugRoutes = {
            {"/v0/env", &peerAPIHandler::handleServeEnv},
            {"/v0/dnsfwd", &peerAPIHandler::handleServeDNSFwd},
            {"/v0/magicsock", &peerAPIHandler::handleServeMagicsock},
            {"/v0/sockstats", &peerAPIHandler::handleServeSockStats},
            {"/v0/stacks", &peerAPIHandler::handleServeStacks},
            {"/v0/interfaces", &peerAPIHandler::handleServeInterfaces},
            {"/v0/metrics", &peerAPIHandler::handleServeMetrics},
        };
    // These paths come before the exact routes, so a handler registered under one of them is not
    // reached.
    if (auto it = debugRoutes.find(path); it != debugRoutes.end()) {
      if (!CanDebug()) {
        http::ReplyError(w, "denied; no debug access", 403);
        return;
      }
      (this->*(it->second))(w, r);
      return;
    }
    if (auto it = exactRoutes().find(path); it != exactRoutes().end()) {
      it->second(*this, w, r);
      return;
    }
    if (path == "/") {
      std::string page = "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
      // Both names are chosen by other people and have to be escaped; the address needs no
      // escaping.
      page += Sprintf("<body>\n<h1>Hello, %s (%v)</h1>\nThis is my Corvane device. Your device is %v.\n",
                      htmlEscape(peerUser.DisplayName), remoteAddr.Addr(),
                      htmlEscape(peerNode.ComputedName()));
      if (isSelf) page += "<p>You are the owner of this node.\n";
      writeString(w, page);
      return;
    }
    http::ReplyError(w, "unsupported peerapi path", 404);
  }

  void handleDNSQuery(http::ResponseWriter& w, http::Request& r) {
    // The resolver may be null, in which case handlePeerDNSQuery answers 501.
    handlePeerDNSQuery(*this, ps->resolver.get(), w, r);
  }

  void handleServeEnv(http::ResponseWriter& w, http::Request&) {
    envReply rep;
    rep.Hostinfo = hostinfo::New();
    rep.Uid = int64_t(::getuid());
    rep.Args = processArgs();
    rep.Env = knobEnv();
    w.Header().Set("Content-Type", "application/json");
    auto js = json::Marshal(rep);
    if (!js.ok()) {
      http::ReplyError(w, js.err().Message(), 500);
      return;
    }
    writeString(w, *js);
  }
  void handleServeDNSFwd(http::ResponseWriter& w, http::Request& r) {
    auto h = health::DebugHandler("dnsfwd");
    if (!h) {
      http::ReplyError(w, "not wired up", 500);
      return;
    }
    h->ServeHTTP(w, r);
  }
  void handleServeMagicsock(http::ResponseWriter& w, http::Request& r) {
    auto [ms, ok] = b->Sys()->MagicSock.GetOK();
    if (!ok || !ms) {
      // Only a backend built without an engine lacks one.
      http::ReplyError(w, "no magic socket", 500);
      return;
    }
    ms->ServeHTTPDebug(w, r);
  }
  void handleServeSockStats(http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    writeString(w, "<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");
  }
  void handleServeStacks(http::ResponseWriter& w, http::Request&) {
    // Scrubbed: a peer with debug access learns no addresses of this process.
    writeString(w, tasks::ScrubbedTaskDump(true));
  }
  void handleServeInterfaces(http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    std::string page = "<h1>Interfaces</h1>\n";
    if (auto dr = netmon::DefaultRoute(); dr.ok()) {
      page += Sprintf("<h3>Default route is %q(%d)</h3>\n", htmlEscape(dr->InterfaceName), dr->InterfaceIndex);
    } else {
      page += Sprintf("<h3>Could not get the default route: %s</h3>\n", htmlEscape(dr.err().Message()));
    }
    auto [mon, haveMon] = b->Sys()->NetMon.GetOK();
    // A missing monitor is turned into an error, so the page says the check could not be made
    // instead of staying silent, which would read as no conflict.
    Result<bool> cgnat = haveMon && mon ? mon->HasCGNATInterface() : Result<bool>(NewError("no network monitor"));
    if (cgnat.ok() && *cgnat) {
      page += "<p>There is another interface using the CGNAT range.</p>\n";
    } else if (!cgnat.ok()) {
      page += Sprintf("<p>Could not check for CGNAT interfaces: %s</p>\n", htmlEscape(cgnat.err().Message()));
    }
    auto list = netmon::GetInterfaceList();
    if (!list.ok()) {
      page += Sprintf("Could not get interfaces: %s\n", htmlEscape(list.err().Message()));
      // The default route and the CGNAT result are still sent when the interfaces cannot be
      // listed.
      writeString(w, page);
      return;
    }
    page += "<table style='border-collapse: collapse' border=1 cellspacing=0 cellpadding=2><tr>";
    for (const char* col : {"Index", "Name", "MTU", "Flags", "Addrs", "Extra"}) page += Sprintf("<th>%v</th> ", col);
    page += "</tr>\n";
    (void)netmon::ForeachInterface(*list, [&](const netmon::Interface& i, const std::vector<netip::Prefix>& ps) {
      std::string addrs = "[";
      for (size_t k = 0; k < ps.size(); k++) addrs += (k ? " " : "") + ps[k].String();
      addrs += "]";
      // An interface without a record is shown with zeros rather than left out.
      const int index = i.Rec ? i.Rec->Index : 0, mtu = i.Rec ? i.Rec->MTU : 0;
      page += "<tr>";
      for (const std::string& cell : {std::to_string(index), i.Name(), std::to_string(mtu),
                                      netmon::FlagsString(i.Rec ? i.Rec->Flags : 0), addrs}) {
        page += "<td>" + htmlEscape(cell) + "</td> ";
      }
      page += "</tr>\n";
    });
    page += "</table>";
    writeString(w, page);
  }
  void handleServeMetrics(http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)clientmetric::WritePrometheusExpositionFormat(w);
  }
};

}  // namespace

void RegisterPeerAPIHandler(std::string path, PeerAPIRoute h) {
  // A path may be taken only once across both maps. A clash stops the program, where otherwise one
  // handler would silently replace the other.
  if (exactRoutes().count(path) || prefixRoutes().count(path)) {
    Fatal(Sprintf("duplicate PeerAPI handler %q", path));
  }
  // A trailing slash makes the path cover everything below it: "/v0/x/" also receives "/v0/x/y".
  // This line copies path and h because the next one moves them away.
  if (!path.empty() && path.back() == '/') prefixRoutes()[path] = h;
  exactRoutes()[std::move(path)] = std::move(h);
}

// The prefix is compared as plain text with no regard for path segments, so "/v0/x" would also
// catch "/v0/xyz".
void RegisterPeerAPIPrefixHandler(std::string prefix, PeerAPIRoute h) {
  if (exactRoutes().count(prefix) || prefixRoutes().count(prefix)) {
    Fatal(Sprintf("duplicate PeerAPI handler %q", prefix));
  }
  prefixRoutes()[std::move(prefix)] = std::move(h);
}

uint16_t peerAPIPortCandidate(netip::Addr ip, int n) {
  auto a16 = ip.As16();
  std::array<uint8_t, 3> b{a16[13], a16[14], a16[15]};
  b[0] = uint8_t(b[0] + n);
  return uint16_t(0x8000 | (CRC32(b) & 0xFFFF));
}

// No connection ever arrives this way. The call blocks until Close and then reports a closed
// listener, so an accept loop ends as it would on a real socket.
Result<net::ConnPtr> fakePeerAPIListener::Accept() {
  closed_.Wait();
  return net::ErrClosed();
}
Error fakePeerAPIListener::Close() {
  closed_.Close();
  return {};
}
net::AddrPtr fakePeerAPIListener::Addr() const { return std::make_shared<oneAddr>(addr_); }

void peerAPIListener::Close() {
  // Only the listener for the first address has an ln; the others have nothing to close.
  if (ln) (void)ln->Close();
}

// Takes over the connection: each path that gives up closes it, and otherwise it passes to
// ServeConnAs. The source address alone decides who the peer is.
void peerAPIListener::ServeConn(netip::AddrPort src, net::ConnPtr c) {
  auto b = lb.lock();
  if (!b) {
    (void)c->Close();
    return;
  }
  auto [peerNode, peerUser, ok] = b->WhoIs("tcp", src);
  if (!ok) {
    b->logf_()("peerapi: unknown peer %v", src);
    (void)c->Close();
    return;
  }
  // Drops this function's reference before the long call; ServeConnAs takes its own from the weak
  // pointer.
  b.reset();
  ServeConnAs(src, std::move(peerNode), std::move(peerUser), std::move(c));
}

// Trusts the caller for the peer's identity and does no lookup of its own. Given caps, the handler
// uses them in place of the backend's answer.
void peerAPIListener::ServeConnAs(netip::AddrPort src, vellcfg::NodeView peerNode,
                                  vellcfg::UserProfile peerUser, net::ConnPtr c,
                                  std::function<vellcfg::PeerCapMap()> caps) {
  auto b = lb.lock();
  if (!b) {
    (void)c->Close();
    return;
  }
  auto logf = WithPrefix(b->logf_(), "peerapi: ");
  auto nm = b->NetMapNoPeers();
  if (!nm || !nm->SelfNode) {
    logf("no netmap");
    (void)c->Close();
    return;
  }
  auto h = std::make_shared<peerAPIHandler>();
  h->ps = ps;
  h->b = b;
  h->remoteAddr = src;
  // The node's own record is taken once, so a later network map does not change what an open
  // connection sees.
  h->selfNode = vellcfg::NodeView(nm->SelfNode);
  h->peerNode = peerNode;
  h->peerUser = peerUser;
  h->isSelf = nm->SelfNode->User == peerNode.User();
  h->logf = logf;
  h->capsFn = std::move(caps);
  // From here on the handler alone keeps the backend alive on behalf of this connection.
  b.reset();
  http::Server srv;
  srv.Handler = h;
  srv.Protocols.HTTP1 = true;
  // Clients may speak HTTP/2 without TLS as well as HTTP/1 on the same port.
  srv.Protocols.UnencryptedHTTP2 = true;
  srv.ErrorLog = logf;
  (void)srv.Serve(net::NewOneConnListener(std::move(c)));
}

// ---- the backend's side: listeners per own address ----

std::vector<vellcfg::Service> localBackendImpl::peerAPIServicesLocked() {
  std::vector<vellcfg::Service> out;
  for (const auto& ln : peerAPIListeners) {
    out.push_back(vellcfg::Service{ln->ip.Is4() ? "peerapi4" : "peerapi6", ln->port, {}});
  }
  // Added even when there are no listeners, and with a fixed 1 in the port field instead of a
  // listener's port.
  out.push_back(vellcfg::Service{"peerapi-dns-proxy", 1, {}});
  return out;
}

void localBackendImpl::initPeerAPIListenerLocked() {
  logf("[v1] initPeerAPIListener: entered");
  // Stops a late network map from bringing back listeners after shutdown has begun.
  if (shutdownCalled) {
    logf("[v1] initPeerAPIListener: shutting down");
    return;
  }
  auto nm = currentNode()->NetMap();
  if (!nm) {
    logf("[v1] initPeerAPIListener: no netmap");
    return;
  }
  std::vector<netip::Prefix> addrs;
  if (nm->SelfNode && nm->SelfNode->Addresses) addrs = *nm->SelfNode->Addresses;
  // Addresses are compared position by position, so a mere change of order also rebuilds the
  // listeners; the order matters because the first address sets the port. With no addresses and no
  // listeners the lists match and nothing is done.
  if (peerAPIListeners.size() == addrs.size()) {
    bool same = true;
    for (size_t i = 0; i < addrs.size(); i++) {
      if (peerAPIListeners[i]->ip != addrs[i].Addr()) same = false;
    }
    if (same) {
      logf("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", addrs.size());
      return;
    }
  }
  closePeerAPIListenersLocked();
  if (addrs.empty()) {
    logf("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }
  auto ps = std::make_shared<peerAPIServer>();
  ps->b = weak_from_this();
  // A handler installed through SetPeerDNSQueryHandler takes precedence over the node's DNS
  // manager. With neither, the resolver stays null.
  ps->resolver = peerDNSQueryHandler;
  if (!ps->resolver) {
    if (auto [m, ok] = Sys()->DNSManager.GetOK(); ok && m) {
      ps->resolver = std::make_shared<dnsManagerPeerQueries>(std::move(m));
    }
  }
  peerAPIServer_ = ps;
  auto ports = std::make_shared<std::map<netip::Addr, uint16_t>>();
  // The node runs on the user-space stack alone: no kernel socket is opened. The stack hands
  // connections to the dispatch, so the first address's listener only names the port, which
  // every address shares.
  uint16_t port = 0;
  for (size_t i = 0; i < addrs.size(); i++) {
    auto pln = std::make_shared<peerAPIListener>();
    pln->ps = ps;
    pln->ip = addrs[i].Addr();
    pln->lb = weak_from_this();
    if (i == 0) {
      // Worked out in the first round and reused in the later ones, so a node with an IPv4 address
      // followed by an IPv6 one serves both on the port derived from the IPv4 address.
      port = peerAPIPortCandidate(pln->ip, 0);
      pln->ln = std::make_shared<fakePeerAPIListener>(netip::AddrPortFrom(pln->ip, port));
    }
    pln->port = port;
    pln->urlStr = peerAPIURL(pln->ip, port);
    logf("peerapi: serving on %s", pln->urlStr);
    peerAPIListeners.push_back(pln);
    (*ports)[pln->ip] = port;
  }
  // The map is filled completely before it is published, so readers never see only some of the
  // addresses.
  peerAPIPorts.Store(std::move(ports));
  auto weak = weak_from_this();
  // The new services are announced from a task of their own, not from inside this function. The
  // weak pointer means a waiting task does not keep the backend alive.
  taskTracker_.Spawn("peerapi.hostinfo", [weak] {
    if (auto b = weak.lock()) b->doSetHostinfoFilterServices();
  });
}

void localBackendImpl::closePeerAPIListenersLocked() {
  // Connections in progress hold their own reference to the server object and can finish with it.
  peerAPIServer_.reset();
  for (const auto& ln : peerAPIListeners) ln->Close();
  peerAPIListeners.clear();
  // An empty map is stored rather than null, so readers find a map with no ports in it.
  peerAPIPorts.Store(std::make_shared<const std::map<netip::Addr, uint16_t>>());
}

}  // namespace hollin::ipnlocal
