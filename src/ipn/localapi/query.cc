// Routes that answer questions about the node's network: who owns an address, peer and user
// records, DNS and relay settings, forwarding checks, DNS queries and pings through the node.
#include <algorithm>
#include <array>
#include <cctype>

#include "base/netip/netip.h"
#include "base/strconv.h"
#include "ipn/localapi/internal.h"

namespace hollin::localapi::detail {
namespace {

// The largest 'size' servePing takes: 65467 passes and 65468 is refused with 400. The refusal text
// is built from this constant, so changing the value here changes both the check and the message.
constexpr int kMaxDiscoPingSize = 65467;

// Call this before writing the body, because HTTP sends headers ahead of it.
void setJSON(http::ResponseWriter& w) { w.Header().Set("Content-Type", "application/json"); }

// Sets the content type first, then leaves encoding to writeJSON. The last argument, false here
// and true in replyIndented, is the whole difference between the two helpers.
template <class T>
void replyCompact(http::ResponseWriter& w, const T& v) {
  setJSON(w);
  writeJSON(w, v, false);
}

template <class T>
void replyIndented(http::ResponseWriter& w, const T& v) {
  setJSON(w);
  writeJSON(w, v, true);
}

// Built by replyWarning alone. An empty Warning means the backend call returned no error.
struct warningReply {
  std::string Warning;
  HOLLIN_RECORD(warningReply, "localapi.warning", HOLLIN_FIELD(Warning))
};

struct soMarkReply {
  bool UseSOMark = false;
  HOLLIN_RECORD(soMarkReply, "localapi.soMark", HOLLIN_FIELD(UseSOMark))
};

// A decimal 64-bit ID of at least 1.
std::optional<int64_t> parseID(std::string_view s) {
  // Text that is not a number, or that overflows 64 bits, fails in ParseInt. "0" and "-5" parse
  // but fail the second test, while "7" gives 7.
  auto v = ParseInt(s, 10, 64);
  if (!v || *v < 1) return std::nullopt;
  return *v;
}

// The DNS query types this route accepts, by the standard numbers.
std::optional<uint16_t> dnsType(std::string_view upper) {
  // Names are compared exactly, so the caller must upper-case its input. Keep the array size equal
  // to the number of entries: a spare slot would hold an empty name with number 0, and blank input
  // would then match it instead of being refused.
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 14> kTypes = {{
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"WKS", 11}, {"PTR", 12}, {"HINFO", 13},
      {"MINFO", 14}, {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"OPT", 41}, {"ALL", 255},
  }};
  for (const auto& [name, n] : kTypes) {
    if (name == upper) return n;
  }
  // serveDNSQuery turns this into a 400 reply.
  return std::nullopt;
}

std::string firstQueryValue(const http::Request& r, std::string_view key) { return r.URL.Query().Get(key); }

}  // namespace

// Finds a node by key or by address, then adds the capabilities that node has towards a service,
// an address or this node's default. A bad parameter answers 400 and a failed lookup 404.
void serveWhoIs(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "whois access denied", 403);
  Backend& b = *h.LocalBackend();
  std::string addr = r.FormValue("addr");
  if (addr.empty()) return replyError(w, "missing 'addr' parameter", 400);
  Backend::WhoIsResult res;
  // The prefix decides the lookup: with it the value must parse as a node key, and there is no
  // falling back to an address. 'proto' is read only for address lookups.
  if (addr.starts_with("nodekey:")) {
    key::NodePublic k;
    // UnmarshalText returns an Error, which is true on failure, so this branch is the failing one.
    if (k.UnmarshalText(addr)) return replyError(w, "invalid nodekey in 'addr' parameter", 400);
    res = b.WhoIsNodeKey(k);
  } else {
    netip::AddrPort ipp;
    // The bare address is tried first and gets port 0. With ":443" appended that parse fails, and
    // the second one keeps port 443.
    if (auto ip = netip::ParseAddr(addr)) {
      ipp = netip::AddrPortFrom(*ip, 0);
    } else if (auto p = netip::ParseAddrPort(addr)) {
      ipp = *p;
    } else {
      return replyError(w, "invalid 'addr' parameter", 400);
    }
    res = b.WhoIs(r.FormValue("proto"), ipp);
  }
  // Both tests are needed: the node view is dereferenced just below, so a result marked as found
  // but without a valid node must also stop here.
  if (!res.Found || !res.Node.Valid()) return replyError(w, "no match for IP:port", 404);
  apitype::WhoIsResponse out;
  out.Node = res.Node.Deref().Clone();
  out.UserProfile = res.Profile;
  // front() needs at least one element. For a node without addresses, CapMap keeps its default and
  // neither 'svc_name' nor 'dst_ip' is read, so a malformed one goes unreported.
  if (out.Node->Addresses && !out.Node->Addresses->empty()) {
    netip::Addr src = out.Node->Addresses->front().Addr();
    // 'svc_name' wins over 'dst_ip': when both are sent, the second is not looked at.
    if (std::string svc = r.FormValue("svc_name"); !svc.empty()) {
      if (vellcfg::ServiceName(svc).Validate()) return replyError(w, "invalid svc_name", 400);
      out.CapMap = b.PeerCapsForService(src, svc);
    } else if (std::string dst = r.FormValue("dst_ip"); !dst.empty()) {
      auto d = netip::ParseAddr(dst);
      if (!d) return replyError(w, "invalid dst_ip", 400);
      out.CapMap = b.PeerCapsForIP(src, *d);
    } else {
      out.CapMap = b.PeerCaps(src);
    }
  }
  // The body is encoded completely before any header is set, so an encoding failure can still
  // answer 500.
  json::EncodeOptions o;
  o.indent = "\t";
  auto body = json::MarshalWith(out, o);
  if (!body) return replyError(w, "JSON encoding error", 500);
  setJSON(w);
  (void)net::WriteString(w, *body);
}

// A missing, zero or negative ID is a 400 from parseID; a well-formed ID that the backend doesn't
// know is a 404.
void servePeerByID(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "peer-by-id access denied", 403);
  auto id = parseID(r.FormValue("id"));
  if (!id) return replyError(w, "invalid 'id' parameter", 400);
  auto [n, ok] = h.LocalBackend()->PeerByID(vellcfg::NodeID{*id});
  if (!ok || !n.Valid()) return replyError(w, "no peer with that NodeID", 404);
  replyIndented(w, n.Deref().Clone());
}

void serveUserProfile(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "user-profile access denied", 403);
  auto id = parseID(r.FormValue("id"));
  if (!id) return replyError(w, "invalid 'id' parameter", 400);
  auto [u, ok] = h.LocalBackend()->UserProfile(vellcfg::UserID{*id});
  if (!ok) return replyError(w, "no user with that UserID", 404);
  replyIndented(w, u);
}

// Having no network map is not an error here, unlike in serveDNSConfig: the list stays unset and
// the reply is still a success.
void serveCertDomains(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitRead) return replyError(w, "cert-domains access denied", 403);
  std::optional<std::vector<std::string>> out;
  // The record keeps no difference between an absent and an empty list: both answer null.
  if (auto nm = h.LocalBackend()->NetMapNoPeers(); nm && !nm->DNS.CertDomains.empty()) {
    out = nm->DNS.CertDomains;
    // Sorts the copy held in out, so the network map keeps its own order while the reply doesn't
    // depend on it.
    std::sort(out->begin(), out->end());
  }
  replyCompact(w, out);
}

void serveDNSConfig(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitRead) return replyError(w, "dns-config access denied", 403);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 503);
  replyIndented(w, nm->DNS);
}

void serveDERPMap(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "want GET", 400);
  auto dm = h.LocalBackend()->DERPMap();
  // Stays empty when the backend has no relay map, so the client gets an empty optional encoded as
  // JSON rather than an error status.
  std::optional<vellcfg::DERPMap> out;
  if (dm) out = *dm;
  replyIndented(w, out);
}

void serveServices(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "only GET allowed", 405);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 503);
  replyCompact(w, nm->Services());
}

void serveSuggestExitNode(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET" && r.Method != "POST") return replyError(w, "want POST", 405);
  // No probe hook is installed in this program, so "probe" and "timeout" change nothing.
  auto res = h.LocalBackend()->SuggestExitNode();
  if (!res) return WriteErrorJSON(w, res.err());
  replyCompact(w, *res);
}

namespace {
// Shared by the forwarding routes. A failed check or change is sent as text in a normal reply, so
// clients must look at Warning and not at the status code.
void replyWarning(http::ResponseWriter& w, const Error& err) {
  replyCompact(w, warningReply{err ? err.Message() : ""});
}
}  // namespace

void serveCheckIPForwarding(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitRead) return replyError(w, "IP forwarding check access denied", 403);
  replyWarning(w, h.LocalBackend()->CheckIPForwarding());
}

void serveCheckUDPGROForwarding(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitRead) return replyError(w, "UDP GRO forwarding check access denied", 403);
  replyWarning(w, h.LocalBackend()->CheckUDPGROForwarding());
}

// Needs write permission, unlike the two checks above, because it asks the backend to change the
// setting.
void serveSetUDPGROForwarding(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitWrite) return replyError(w, "UDP GRO forwarding set access denied", 403);
  replyWarning(w, h.LocalBackend()->SetUDPGROForwarding());
}

void serveCheckSOMarkInUse(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitRead) return replyError(w, "SO_MARK check access denied", 403);
  // The node runs only the user-space network stack.
  replyCompact(w, soMarkReply{true});
}

// The method is tested before the permission, so a POST gets 405 even from a caller without write
// access.
void serveDNSOSConfig(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "only GET allowed", 405);
  if (!h.PermitWrite) return replyError(w, "dns-osconfig dump access denied", 403);
  auto cfg = h.LocalBackend()->GetDNSOSConfig();
  if (!cfg) return replyError(w, cfg.err().Message(), 500);
  // The lists start out present but empty, because the loops below push through -> and need a
  // vector there.
  apitype::DNSOSConfig out{std::vector<std::string>{}, std::vector<std::string>{},
                           std::vector<std::string>{}};
  for (const auto& ns : cfg->Nameservers) out.Nameservers->push_back(ns.String());
  // Names are sent without the final dot: "corp.example." becomes "corp.example".
  for (const auto& d : cfg->SearchDomains) out.SearchDomains->push_back(d.WithoutTrailingDot());
  for (const auto& d : cfg->MatchDomains) out.MatchDomains->push_back(d.WithoutTrailingDot());
  replyCompact(w, out);
}

void serveDNSQuery(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "only GET allowed", 405);
  if (!h.PermitWrite) return replyError(w, "dns-query access denied", 403);
  std::string name = firstQueryValue(r, "name");
  std::string typ = firstQueryValue(r, "type");
  // Type 1 is A, used when the request names no type.
  uint16_t qtype = 1;
  if (!typ.empty()) {
    std::string up = typ;
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // " mx " becomes "MX" and then 15. A type of blanks alone passes the empty test above, is
    // trimmed to nothing and is refused with 400 instead of defaulting to A.
    up = std::string(TrimSpace(up));
    auto t = dnsType(up);
    if (!t) return replyError(w, "unknown DNS message type: " + up, 400);
    qtype = *t;
  }
  auto res = h.LocalBackend()->QueryDNS(name, qtype);
  if (!res) return replyError(w, res.err().Message(), 500);
  apitype::DNSQueryResponse out;
  out.Bytes = hollin::Bytes(res->first.begin(), res->first.end());
  // Creates the list before the pushes, so an answer without resolvers carries an empty list
  // instead of an absent one.
  out.Resolvers.emplace();
  for (const auto& rs : res->second) out.Resolvers->push_back(rs);
  replyCompact(w, out);
}

void servePing(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "ping access denied", 403);
  if (r.Method != "POST") return replyError(w, "want POST", 400);
  std::string ipStr = r.FormValue("ip");
  if (ipStr.empty()) return replyError(w, "missing 'ip' parameter", 400);
  auto ip = netip::ParseAddr(ipStr);
  if (!ip) return replyError(w, "invalid IP", 400);
  std::string typ = r.FormValue("type");
  if (typ.empty()) return replyError(w, "missing 'type' parameter", 400);
  int size = 0;
  if (std::string s = r.FormValue("size"); !s.empty()) {
    // Parsing as 32 bits keeps the later cast to int exact: "3000000000" fails here and answers
    // 400.
    auto v = ParseInt(s, 10, 32);
    // A negative size would reach the backend as a huge length.
    if (!v || *v < 0) return replyError(w, "invalid 'size' parameter", 400);
    size = static_cast<int>(*v);
  }
  // An explicit size of 0 counts as no size and is accepted with any type. Other type names are
  // not checked here and go on to the backend.
  if (size != 0 && typ != "disco") {
    return replyError(w, "'size' parameter is only supported with disco pings", 400);
  }
  if (size > kMaxDiscoPingSize) {
    return replyError(w, "maximum value for 'size' is " + std::to_string(kMaxDiscoPingSize), 400);
  }
  auto res = h.LocalBackend()->Ping(r.Context(), *ip, typ, size);
  if (!res) return WriteErrorJSON(w, res.err());
  replyCompact(w, *res);
}

}  // namespace hollin::localapi::detail

namespace hollin::localapi::detail {

// Asks the backend to fill a status builder and sends just its client version part. st refers into
// sb, so sb must stay alive until the reply is written.
void serveUpdateCheck(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "only GET allowed", 405);
  ipnstate::StatusBuilder sb;
  h.LocalBackend()->UpdateStatus(sb);
  const ipnstate::Status& st = sb.Status();
  vellcfg::ClientVersion cv;
  if (st.ClientVersion) {
    cv = *st.ClientVersion;
  } else {
    // With no version information the reply says the client is up to date, so callers see no
    // update offered.
    cv.RunningLatest = true;
  }
  writeJSON(w, cv, false);
}

}  // namespace hollin::localapi::detail
