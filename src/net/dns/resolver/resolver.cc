/*
 * Answers DNS queries from a local name table and sends the rest to upstream resolvers. Query runs
 * QueryLocal, which parses the packet and looks the name up through respond; errNotLocalName from
 * there becomes nullopt, and Forward then hands the packet to the forwarder and waits on a
 * channel. The table is a snapshot in cfg_: setters copy, edit and swap it under mu_, while
 * resolveLocal reads it without the lock. HandlePeerDNSQuery is a separate path that skips the
 * local table and forwards, to the host's own nameserver where that is usable.
 */
#include "net/dns/resolver/resolver.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/net/errors.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/dns/resolvconffile/resolvconffile.h"
#include "net/dns/resolver/build_settings.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "util/cloudenv/cloudenv.h"

namespace hollin::resolver {

namespace dm = dnsmessage;

namespace {

constexpr std::string_view specialName = "quilldns.localhost-corvane-daemon.";
constexpr uint32_t answerTTL = 5;
// Under RFC 2308 the TTL of the SOA limits how long a client may cache that a name is missing,
// here 10 seconds.
constexpr uint32_t soaTTL = 10;

envknob::BoolKnob debugExitNodeDNSNetPkg("CV_DEBUG_EXIT_NODE_DNS_NET_PKG");

// A function-local static shared by all Resolver instances, so SetResolvConfPath changes the path
// for the whole process.
AtomicCell<std::string>& resolvConfPath() {
  static AtomicCell<std::string> p(std::make_shared<const std::string>("/etc/resolv.conf"));
  return p;
}

// Modification time and size of resolv.conf at the last good parse, with the first nameserver
// found then. stubResolverForOS parses again as soon as one of these values differs.
struct resolvConfCache {
  int64_t modSec = 0, modNsec = 0;
  int64_t size = 0;
  netip::Addr ip;
};
AtomicCell<resolvConfCache>& stubCache() {
  static AtomicCell<resolvConfCache> c;
  return c;
}

bool hasArpaSuffix(std::string_view s) { return s.size() >= 6 && s.substr(s.size() - 6) == ".arpa."; }

// A suffix covers a name when it is the name, the root, or a parent of it.
bool covers(std::string_view domain, std::string_view name) {
  if (domain == "." || domain == name) return true;
  // The character before the suffix must be a dot. For domain "b.test." (7) and name "a.b.test."
  // (9), name[1] is '.', a match; for "ab.test." (8), name[0] is 'a', no match.
  return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
         name.substr(name.size() - domain.size()) == domain;
}

// The checks of dnsname::ToFQDN, for a lowered wire name (which already ends with a dot).
bool validFQDN(std::string_view n) {
  if (n == ".") return true;
  std::string_view body = n.substr(0, n.size() - 1);
  if (body.size() > dnsname::MaxNameLength) return false;
  size_t start = 0;
  // Runs one step past the end so that the last label, which has no dot after it in body, is
  // measured too. For "a..b." the dot at 1 sets start to 2, then the dot at 2 equals start and the
  // empty label is refused.
  for (size_t i = 0; i <= body.size(); i++) {
    if (i < body.size()) {
      auto b = uint8_t(body[i]);
      if (b <= 0x20 || b == 0x7f) return false;
      if (body[i] != '.') continue;
    }
    if (i == start || i - start > dnsname::MaxLabelLength) return false;
    start = i + 1;
  }
  return true;
}

// Lowers ASCII letters and leaves other bytes alone. respond looks names up by the lowered copy,
// while the reply echoes the question as it was sent. A DNS name takes at most 255 bytes, the size
// of buf.
void rawNameToLower(dm::Name& n) {
  std::string_view v = n.view();
  char buf[255];
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    buf[i] = c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
  }
  n = dm::Name::MustNew(std::string_view(buf, v.size()));
}

// What marshalResponse needs to build a reply: Name is read for PTR questions, IP for address
// questions, and SOAZone when hasSOA is set.
struct response {
  dm::Header Header;
  dm::Question Question;
  bool hasQuestion = false;
  dm::Name Name;  // PTR answer
  netip::Addr IP;
  dm::Name SOAZone;
  bool hasSOA = false;
};

// Sections are opened in the order in which they stand in a DNS message: questions, answers,
// authorities. A success without a valid IP gives an empty answer section, not an error.
Result<std::vector<uint8_t>> marshalResponse(const response& r, Clock* clock) {
  dm::Header h = r.Header;
  h.Response = true;
  h.Authoritative = true;
  if (h.RecursionDesired) h.RecursionAvailable = true;
  std::vector<uint8_t> out;
  out.reserve(512);
  dm::Builder b(out, h);
  if (Error e = b.StartQuestions()) return e;
  // An error reply leaves out a question of type 0; a success echoes the question whatever its
  // type.
  if (r.hasQuestion && (r.Question.Type != 0 || h.RCode == dm::RCodeSuccess)) {
    if (Error e = b.Question(r.Question)) return e;
  }
  if (Error e = b.StartAnswers()) return e;
  // Error codes carry no answer records. A query for ALL gets one record, of the family that r.IP
  // belongs to.
  if (h.RCode == dm::RCodeSuccess && r.hasQuestion) {
    dm::ResourceHeader rh;
    rh.Name = r.Question.Name;
    rh.Class = dm::ClassINET;
    rh.TTL = answerTTL;
    switch (r.Question.Type) {
      case dm::TypeA:
      case dm::TypeAAAA:
      case dm::TypeALL:
        if (r.IP.Is4()) {
          rh.Type = dm::TypeA;
          if (Error e = b.AResource(rh, r.IP.As4())) return e;
        } else if (r.IP.Is6()) {
          rh.Type = dm::TypeAAAA;
          if (Error e = b.AAAAResource(rh, r.IP.As16())) return e;
        }
        break;
      case dm::TypePTR:
        rh.Type = dm::TypePTR;
        if (Error e = b.NameResource(rh, r.Name)) return e;
        break;
      default:
        break;
    }
  }
  if (r.hasSOA) {
    if (Error e = b.StartAuthorities()) return e;
    dm::ResourceHeader rh;
    rh.Name = r.SOAZone;
    rh.Type = dm::TypeSOA;
    rh.TTL = soaTTL;
    // The current Unix time serves as the serial, so it moves forward without any stored state.
    dm::SOA soa{r.SOAZone, r.SOAZone, uint32_t(clock->Now().Unix()), 10, 10, 10, 10};
    if (Error e = b.SOAResource(rh, soa)) return e;
  }
  return out;
}

// Builds a FORMERR reply from as much of the query as could be parsed. With h null the reply
// starts from a default header and cannot echo the query's ID; with q null it carries no question.
Result<std::vector<uint8_t>> formErr(dm::Parser& p, const dm::Header* h, const dm::Question* q, Clock* clock) {
  response r;
  if (h != nullptr) r.Header = *h;
  r.Header.RCode = dm::RCodeFormatError;
  if (q != nullptr) {
    r.Question = *q;
    r.hasQuestion = true;
  }
  p.Reset();
  return marshalResponse(r, clock);
}

const Error& errNotQuery() {
  static const Error& e = *new Error(NewError("not a DNS query"));
  return e;
}

// "4.3.2.1.in-addr.arpa." is 1.2.3.4; shorter zones do not read.
netip::Addr rdnsNameToIPv4(std::string_view name) {
  constexpr std::string_view suf = ".in-addr.arpa.";
  if (name.size() <= suf.size() || name.substr(name.size() - suf.size()) != suf) return {};
  auto ip = netip::ParseAddr(name.substr(0, name.size() - suf.size()));
  if (!ip.ok() || !ip->Is4()) return {};
  auto b = ip->As4();
  return netip::AddrFrom4({b[3], b[2], b[1], b[0]});
}

// A full reverse name has 32 hex digits with 31 dots between them, 63 characters, lowest digit
// first. Any other length gives the invalid Addr, which resolveLocalReverse turns into REFUSED.
netip::Addr rdnsNameToIPv6(std::string_view name) {
  constexpr std::string_view suf = ".ip6.arpa.";
  if (name.size() <= suf.size() || name.substr(name.size() - suf.size()) != suf) return {};
  std::string_view s = name.substr(0, name.size() - suf.size());
  if (s.size() != 63) return {};
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 32; i++) {
    // Reads from the end, as the highest digit comes last. For a name ending in "0.2.ip6.arpa.", i
    // = 0 takes '2' at 62 as the high half of b[0] and i = 1 takes '0' at 60 as the low half,
    // giving 0x20.
    size_t at = 62 - 2 * size_t(i);
    if (at + 1 < 63 && s[at + 1] != '.') return {};
    char c = s[at];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return {};
    b[size_t(i / 2)] = uint8_t(b[size_t(i / 2)] | (i % 2 == 0 ? v << 4 : v));
  }
  for (int i = 1; i < 63; i += 2)
    if (s[size_t(i)] != '.') return {};
  return netip::AddrFrom16(b);
}

// A 4via6 name: "<ipv4 with dashes>-via-<site>" alone or below the network's own domains.
bool resolveViaDomain(std::string_view name, uint16_t type, netip::Addr& ip) {
  // The return value says whether the name has this form, and ip whether there is an address to
  // give. False lets resolveLocal go on to its host tables.
  if (type != dm::TypeA && type != dm::TypeAAAA && type != dm::TypeALL) return false;
  std::string_view n = name.substr(0, name.size() - 1);
  if (n.size() < 13 || n.find("-via-") == std::string_view::npos) return false;
  size_t dot = n.find('.');
  std::string_view first = n.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
  if (!rest.empty()) {
    auto below = [&](std::string_view d) {
      return !d.empty() && rest.size() > d.size() && rest[rest.size() - d.size() - 1] == '.' &&
             rest.substr(rest.size() - d.size()) == d;
    };
    // A name with more labels must lie below one of the two configured domains; otherwise an
    // ordinary name that happens to contain "-via-" would be claimed here.
    if (!below(settings::ViaDomain) && !below(settings::ViaDomainOld)) return false;
  }
  size_t via = first.find("-via-");
  std::string addr(first.substr(0, via));
  for (char& c : addr)
    if (c == '-') c = '.';
  std::string_view site = first.substr(via + 5);
  auto parsed = netip::ParseAddr(addr);
  if (!parsed.ok()) return false;
  // The site number is decimal unless a prefix says otherwise: "0x10" sets base 16, leaves "10"
  // and gives 16, while "010" has no such prefix and reads as 10.
  int base = 10;
  if (site.size() > 2 && site[0] == '0') {
    char p = site[1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) site.remove_prefix(2);
  }
  uint32_t siteID = 0;
  auto [ptr, ec] = std::from_chars(site.data(), site.data() + site.size(), siteID, base);
  // The number must use up the whole text and fit 32 bits. "7a" stops at 'a', so the name is
  // treated as an ordinary one.
  if (site.empty() || ec != std::errc() || ptr != site.data() + site.size()) return false;
  ip = {};
  // The mapped address is IPv6, so an A query gets a success without an address. NXDOMAIN would
  // deny the name for AAAA as well.
  if (type == dm::TypeA) return true;
  auto p = netip::PrefixFrom(*parsed, parsed->BitLen());
  auto v = cvaddr::MapVia(siteID, p);
  if (v.ok()) ip = v->Addr();
  return true;
}

}  // namespace

const Error& errNotLocalName() {
  static const Error& e = *new Error(NewError("not a Corvane DNS name"));
  return e;
}
const Error& ErrClosed() { return net::ErrClosed(); }

// True for the DNS-SD browsing names that clients ask for under reverse zones, such as
// "lb._dns-sd._udp.0.10.in-addr.arpa.". respond passes these on without a reverse lookup.
bool hasRDNSBonjourPrefix(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view l = name.substr(0, dot), rest = name.substr(dot + 1);
  return (l == "b" || l == "db" || l == "r" || l == "dr" || l == "lb") && rest.substr(0, 13) == "_dns-sd._udp.";
}

void WriteDNSResolver(std::string& out, const dnstype::Resolver& r) {
  out += r.Addr;
  if (!r.BootstrapResolution.empty()) {
    out += "(";
    for (const auto& a : r.BootstrapResolution) a.AppendTo(out);
    out += ")";
  }
}

void WriteDNSResolvers(std::string& out, const std::vector<dnstype::Resolver>& rs) {
  out += "[";
  for (size_t i = 0; i < rs.size(); i++) {
    if (i) out += " ";
    WriteDNSResolver(out, rs[i]);
  }
  out += "]";
}

// Reverse zones are counted rather than listed, which keeps the log line short. Two arpa routes
// and one for "a.test." give "{a.test.:[...]}+2arpa".
void WriteRoutes(std::string& out, const std::map<FQDN, std::vector<dnstype::Resolver>>& routes) {
  out += "{";
  int arpa = 0;
  bool first = true;
  for (const auto& [k, v] : routes) {
    if (hasArpaSuffix(k.String())) {
      arpa++;
      continue;
    }
    if (!first) out += " ";
    first = false;
    out += k.String();
    out += ":";
    WriteDNSResolvers(out, v);
  }
  out += "}";
  if (arpa) AppendSprintf(out, "+%darpa", arpa);
}

void Config::WriteTo(std::string& out) const {
  out += "{Routes:";
  WriteRoutes(out, Routes);
  AppendSprintf(out, " Hosts:%v LocalDomains:[", Hosts.size());
  int arpa = 0;
  bool first = true;
  for (const auto& d : LocalDomains) {
    if (hasArpaSuffix(d.String())) {
      arpa++;
      continue;
    }
    if (!first) out += " ";
    first = false;
    out += d.String();
  }
  out += "]";
  if (arpa) AppendSprintf(out, "+%darpa", arpa);
  if (auto c = cloudenv::Get(); !c.empty()) AppendSprintf(out, ", cloud=%q", c.String());
  out += "}";
}

// The dialer and clock are kept as raw pointers and must outlive the Resolver; a null clock means
// DefaultClock(). cfg_ starts with an empty configuration so that readers find a snapshot before
// the first SetConfig.
Resolver::Resolver(Logf logf, ForwardLinkSelector* linkSel, cvdial::Dialer* dialer, health::Tracker health,
                   const controlknobs::Knobs* knobs, Clock* clock)
    : logf_(WithPrefix(std::move(logf), "resolver: ")),
      dialer_(dialer),
      health_(health),
      clock_(clock ? clock : &DefaultClock()),
      cfg_(std::make_shared<const localConfig>()) {
  // Has to come before dialer->NetMon() below. A missing monitor, by contrast, is just logged.
  if (dialer == nullptr) Fatal("nil Dialer");
  debugExitNodeDNSNetPkg.Register();
  netmon::Monitor* nm = dialer->NetMon();
  if (nm == nullptr) logf_("nil netMon");
  forwarder_ = std::make_unique<forwarder>(logf_, nm, linkSel, dialer, health, knobs, clock_);
}

Resolver::~Resolver() { Close(); }

Error Resolver::SetConfig(const Config& cfg) {
  // Built before mu_ is taken. When two hosts share an address, the one later in the map's order
  // wins: with "a.test." followed by "b.test.", the reverse name is "b.test.".
  std::map<netip::Addr, FQDN> reverse;
  for (const auto& [host, ips] : cfg.Hosts)
    for (const auto& ip : ips) reverse[ip] = host;
  // The forwarder gets its routes before the new names are published, so for a moment a query can
  // meet new routes with old hosts.
  forwarder_->setRoutes(cfg.Routes, cfg.AcceptDNS);
  MutexLock l(mu_);
  publish([&](localConfig& c) {
    // quillHosts is left alone, so what SetQuillDNSHosts stored survives a new Config.
    c.localDomains = cfg.LocalDomains;
    c.hostToIP.clear();
    for (const auto& [h, ips] : cfg.Hosts) c.hostToIP.emplace(h.String(), ips);
    c.ipToHost = std::move(reverse);
    c.subdomainHosts.clear();
    for (const auto& h : cfg.SubdomainHosts) c.subdomainHosts.insert(h.String());
  });
  return {};
}

// Edits a copy and swaps it in, so a reader holding the old snapshot keeps a consistent view. mu_
// must be held, or two edits could start from the same snapshot and one would be lost.
void Resolver::publish(std::function<void(localConfig&)> edit) {
  auto next = std::make_shared<localConfig>(*cfg_.Read());
  edit(*next);
  cfg_.Store(std::move(next));
}

void Resolver::SetQuillDNSHosts(std::shared_ptr<QuillDNSHosts> h) {
  MutexLock l(mu_);
  publish([&](localConfig& c) { c.quillHosts = std::move(h); });
}

void Resolver::SetResolvConfPath(std::string path) {
  resolvConfPath().Store(std::make_shared<const std::string>(std::move(path)));
}

std::vector<dnstype::Resolver> Resolver::GetUpstreamResolvers(const FQDN& name) {
  return forwarder_->GetUpstreamResolvers(name.String());
}

void Resolver::Close() {
  // Makes Close act once, so the destructor may follow an explicit Close.
  if (!closed_.Close()) return;
  forwarder_->Close();
}

// Returns only after mu_ could be taken, so a caller can tell a stuck lock by this call not coming
// back.
void Resolver::ProbeLocks() {
  { MutexLock l(mu_); }
  forwarder_->probeLocks();
}

Result<std::vector<uint8_t>> Resolver::Query(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                             netip::AddrPort from) {
  auto local = QueryLocal(bs, family);
  if (!local.ok()) return local.err();
  if (*local) return std::move(**local);
  return Forward(ctx, bs, family, from);
}

Result<std::optional<std::vector<uint8_t>>> Resolver::QueryLocal(std::span<const uint8_t> bs,
                                                                 std::string_view family) {
  metrics::queryLocal();
  if (closed_.Closed()) {
    metrics::queryLocalErrorClosed();
    return ErrClosed();
  }
  auto out = respond(bs);
  if (!out.ok()) {
    // errNotLocalName is a signal, not a failure: it becomes nullopt, which sends the caller on to
    // Forward.
    if (out.err() != errNotLocalName()) return out.err();
    return std::optional<std::vector<uint8_t>>();
  }
  checkResponseSizeAndSetTC(*out, bs, family);
  return std::optional(std::move(*out));
}

Result<std::vector<uint8_t>> Resolver::Forward(const Context& ctx, std::span<const uint8_t> bs,
                                               std::string_view family, netip::AddrPort from) {
  Chan<packet> responses(1);
  CancelContext cc = WithTimeout(ctx, std::chrono::seconds(10), clock_);
  Error err = forwarder_->forwardWithDestChan(cc.ctx, packet{{bs.begin(), bs.end()}, std::string(family), from},
                                              responses);
  if (err) {
    cc.cancel();
    return err;
  }
  auto p = responses.Recv();
  // Comes after Recv, because the forwarder works under this context and cancelling sooner could
  // stop the exchange being waited for.
  cc.cancel();
  responses.Close();
  if (!p) return ErrClosed();
  return std::move(p->bs);
}

// A query that cannot be parsed still yields a FORMERR packet as an ordinary result, so QueryLocal
// returns it and nothing is forwarded.
Result<std::vector<uint8_t>> Resolver::respond(std::span<const uint8_t> query) {
  dm::Parser p;
  auto h = p.Start(query);
  if (!h.ok()) {
    metrics::respondErrorParse();
    logf_("parseQuery(%02x): %v", query, h.err());
    return formErr(p, nullptr, nullptr, clock_);
  }
  if (h->Response) {
    metrics::respondErrorParse();
    logf_("parseQuery(%02x): %v", query, errNotQuery());
    return formErr(p, &*h, nullptr, clock_);
  }
  auto q = p.Question();
  if (!q.ok()) {
    if (Is(q.err(), dm::ErrSectionDone())) {
      metrics::respondErrorNoQuestion();
      logf_("parseQuery(%02x): no DNS questions", query);
    } else {
      metrics::respondErrorParse();
      logf_("parseQuery(%02x): %v", query, q.err());
    }
    return formErr(p, &*h, nullptr, clock_);
  }
  p.Reset();
  dm::Name name = q->Name;
  rawNameToLower(name);
  if (!validFQDN(name.view())) {
    metrics::respondErrorNotFQDN();
    return formErr(p, &*h, &*q, clock_);
  }
  response r;
  r.Header = *h;
  r.Question = *q;
  r.hasQuestion = true;
  // Reverse questions have their own lookup. REFUSED from either lookup means the name is not
  // ours; it becomes errNotLocalName and is not sent to the client.
  if (q->Type == dm::TypePTR) {
    if (hasRDNSBonjourPrefix(name.view())) {
      metrics::reverseMissBonjour();
      return errNotLocalName();
    }
    lookup l = resolveLocalReverse(name.view(), r.Name);
    if (l.rcode == dm::RCodeRefused) {
      metrics::reverseMissOther();
      return errNotLocalName();
    }
    r.Header.RCode = l.rcode;
    if (l.rcode == dm::RCodeNameError) {
      std::string_view z = authoritativeZoneFor(name.view());
      if (!z.empty()) {
        r.SOAZone = dm::Name::MustNew(z);
        r.hasSOA = true;
      }
    }
    metrics::quillSuccessReverse();
    return marshalResponse(r, clock_);
  }
  lookup l = resolveLocal(name.view(), q->Type);
  if (l.rcode == dm::RCodeRefused) return errNotLocalName();
  r.Header.RCode = l.rcode;
  r.IP = l.ip;
  bool addrType = q->Type == dm::TypeA || q->Type == dm::TypeAAAA || q->Type == dm::TypeALL;
  // Absence has two forms: the name is missing, or it exists without an address of the family
  // asked for. An AAAA query for a host with one IPv4 address gives success, no answer and the
  // zone's SOA. Other types, such as TXT, get no SOA on success.
  if (l.rcode == dm::RCodeNameError || (l.rcode == dm::RCodeSuccess && !l.ip.IsValid() && addrType)) {
    std::string_view z = authoritativeZoneFor(name.view());
    if (!z.empty()) {
      r.SOAZone = dm::Name::MustNew(z);
      r.hasSOA = true;
    }
  }
  metrics::quillSuccessName();
  return marshalResponse(r, clock_);
}

// Tries .onion, the special name, 4via6 names, configured hosts, the backend, parents that answer
// for subdomains, then the local domains; the first to claim the name decides. REFUSED means none
// did. name must be lowered and end in a dot.
Resolver::lookup Resolver::resolveLocal(std::string_view name, uint16_t type) {
  metrics::resolveLocal();
  std::string_view bare = name.substr(0, name.size() - 1);
  // RFC 7686 keeps .onion names out of the DNS, so they are denied here and not sent upstream,
  // where they would be disclosed.
  if (bare.size() > 6 && bare.substr(bare.size() - 6) == ".onion") {
    metrics::resolveLocalErrorOnion();
    return {{}, dm::RCodeNameError};
  }
  if (name == specialName) {
    if (type == dm::TypeA) return {cvaddr::CorvaneServiceIP(), dm::RCodeSuccess};
    if (type == dm::TypeAAAA) return {cvaddr::CorvaneServiceIPv6(), dm::RCodeSuccess};
  }
  netip::Addr via;
  if (resolveViaDomain(name, type, via)) return {via, dm::RCodeSuccess};

  // Held until return, since addrs may point into this snapshot and a concurrent publish could
  // otherwise free it.
  auto c = cfg_.Read();
  const std::vector<netip::Addr>* addrs = nullptr;
  std::vector<netip::Addr> fromBackend;
  bool found = false;
  if (auto it = c->hostToIP.find(name); it != c->hostToIP.end()) {
    addrs = &it->second;
    found = true;
  } else if (c->quillHosts) {
    // Asked after the configured hosts, so an entry in Hosts hides the backend's answer for the
    // same name.
    auto [ips, ok] = c->quillHosts->LookupHost(name);
    if (ok) {
      fromBackend = std::move(ips);
      addrs = &fromBackend;
      found = true;
    }
  }
  if (!found) {
    // Walks up to a host that also answers for its subdomains. For "x.y.host.test." it tries
    // "y.host.test.", "host.test." and "test.", but not the root. The nearest listed parent ends
    // the search, even if no addresses are found for it.
    for (size_t dot = name.find('.'); dot != std::string_view::npos && dot + 1 < name.size();
         dot = name.find('.', dot + 1)) {
      std::string_view parent = name.substr(dot + 1);
      if (c->subdomainHosts.count(parent)) {
        if (auto it = c->hostToIP.find(parent); it != c->hostToIP.end()) {
          addrs = &it->second;
          found = true;
        }
        break;
      }
      if (c->quillHosts && c->quillHosts->SubdomainHost(parent)) {
        auto [ips, ok] = c->quillHosts->LookupHost(parent);
        if (ok) {
          fromBackend = std::move(ips);
          addrs = &fromBackend;
          found = true;
        }
        break;
      }
    }
  }
  if (found) {
    // A reply holds at most one address, the first that fits. With none, an invalid ip together
    // with success means that the name exists without such a record.
    auto first = [&](auto pred) -> netip::Addr {
      for (const auto& a : *addrs)
        if (pred(a)) return a;
      return {};
    };
    netip::Addr ip;
    switch (type) {
      case dm::TypeA:
        ip = first([](const netip::Addr& a) { return a.Is4(); });
        ip.IsValid() ? metrics::resolveLocalOKA() : metrics::resolveLocalNoA();
        return {ip, dm::RCodeSuccess};
      case dm::TypeAAAA:
        ip = first([](const netip::Addr& a) { return a.Is6(); });
        ip.IsValid() ? metrics::resolveLocalOKAAAA() : metrics::resolveLocalNoAAAA();
        return {ip, dm::RCodeSuccess};
      case dm::TypeALL:
        ip = first([](const netip::Addr& a) { return a.IsValid(); });
        ip.IsValid() ? metrics::resolveLocalOKAll() : metrics::resolveLocalNoAll();
        return {ip, dm::RCodeSuccess};
      // These types get NOTIMP, while others such as MX or TXT get an empty success.
      case dm::TypeNS:
      case dm::TypeSOA:
      case dm::TypeHINFO:
      case dm::TypeAXFR:
        metrics::resolveLocalNotImplType();
        return {{}, dm::RCodeNotImplemented};
      default:
        metrics::resolveLocalNoRecordType();
        return {{}, dm::RCodeSuccess};
    }
  }
  // A name under a local domain that was not found is denied here. Forwarding it would disclose it
  // and might bring back an unrelated answer.
  for (const auto& d : c->localDomains) {
    if (covers(d.String(), name)) {
      metrics::resolveLocalErrorMissing();
      return {{}, dm::RCodeNameError};
    }
  }
  metrics::resolveLocalErrorRefused();
  return {{}, dm::RCodeRefused};
}

// Reads an address out of the reverse name and puts its host in out on success. A name that holds
// no whole address, such as that of a zone, is REFUSED and so gets forwarded.
Resolver::lookup Resolver::resolveLocalReverse(std::string_view name, dm::Name& out) {
  MutexLock l(mu_);
  auto c = cfg_.Read();
  netip::Addr ip = rdnsNameToIPv4(name);
  if (!ip.IsValid()) ip = rdnsNameToIPv6(name);
  if (!ip.IsValid()) return {{}, dm::RCodeRefused};
  uint8_t rcode = dm::RCodeRefused;
  // An IPv6 address that stands for an IPv4 one is looked up as the IPv4 address first. If that
  // gives no name, the address itself is tried and its rcode replaces the first.
  if (auto [v4, ok] = cvaddr::Corvane6to4(ip); ok) {
    if (fqdnForIPLocked(*c, v4, name, out, rcode) && rcode == dm::RCodeSuccess) return {{}, rcode};
  }
  fqdnForIPLocked(*c, ip, name, out, rcode);
  return {{}, rcode};
}

// The verdict is in rcode, since the return value is true on each path; out is set along with
// success. The reverse name is passed as well because the local domains are matched against it,
// not against ip.
bool Resolver::fqdnForIPLocked(const localConfig& c, netip::Addr ip, std::string_view name, dm::Name& out,
                               uint8_t& rcode) {
  if (ip == cvaddr::CorvaneServiceIP() || ip == cvaddr::CorvaneServiceIPv6()) {
    out = dm::Name::MustNew(specialName);
    rcode = dm::RCodeSuccess;
    return true;
  }
  if (auto it = c.ipToHost.find(ip); it != c.ipToHost.end()) {
    out = dm::Name::MustNew(it->second.String());
    rcode = dm::RCodeSuccess;
    return true;
  }
  if (c.quillHosts) {
    auto [n, ok] = c.quillHosts->LookupPTR(ip);
    if (ok) {
      auto nm = dm::Name::FromString(n.String());
      if (nm.ok()) {
        out = *nm;
        rcode = dm::RCodeSuccess;
        return true;
      }
    }
  }
  for (const auto& d : c.localDomains) {
    if (covers(d.String(), name)) {
      rcode = dm::RCodeNameError;
      return true;
    }
  }
  rcode = dm::RCodeRefused;
  return true;
}

// Takes the first covering domain in list order, not the longest. An empty view makes respond
// leave out the SOA.
std::string_view Resolver::authoritativeZoneFor(std::string_view name) {
  MutexLock l(mu_);
  auto c = cfg_.Read();
  for (const auto& d : c->localDomains)
    if (covers(d.String(), name)) return d.String();  // the snapshot outlives the answer below
  return {};
}

// Gives the first nameserver of the host's resolv.conf. Failures are not cached, so the next call
// tries the file again.
Result<netip::Addr> Resolver::stubResolverForOS() {
  std::string path = *resolvConfPath().Read();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrnoErr(errno, "stat " + path);
  if (auto c = stubCache().Read(); c && c->modSec == st.st_mtim.tv_sec && c->modNsec == st.st_mtim.tv_nsec &&
                                    c->size == st.st_size) {
    return c->ip;
  }
  auto cfg = resolvconffile::ParseFile(path);
  if (!cfg.ok()) return cfg.err();
  if (cfg->Nameservers.empty()) return NewError("resolv.conf has no nameservers");
  stubCache().Store(std::make_shared<const resolvConfCache>(
      resolvConfCache{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, int64_t(st.st_size), cfg->Nameservers[0]}));
  return cfg->Nameservers[0];
}

// allowName sees the name as it stood in the packet, not lowered. A name it turns down gives a
// REFUSED packet as an ordinary result, while an unusable query or resolv.conf gives an error.
Result<std::vector<uint8_t>> Resolver::HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> q,
                                                          netip::AddrPort from,
                                                          const std::function<bool(std::string_view)>& allowName) {
  metrics::exitNodeQuery();
  dm::Parser p;
  auto h = p.Start(q);
  if (!h.ok() || h->Response) return NewError("bad query");
  auto question = p.Question();
  p.Reset();
  if (!question.ok()) return NewError("bad query");
  if (!allowName(question->Name.view())) {
    metrics::exitNodeErrorName();
    response r;
    r.Header = *h;
    r.Header.RCode = dm::RCodeRefused;
    r.Question = *question;
    r.hasQuestion = true;
    return marshalResponse(r, clock_);
  }
  auto stub = stubResolverForOS();
  if (!stub.ok()) {
    logf_("stubResolverForOS: %v", stub.err());
    metrics::exitNodeErrorResolvconf();
    return stub.err();
  }
  std::vector<resolverAndDelay> upstreams;
  netip::Addr ip = *stub;
  // If resolv.conf names our own service address, sending there would bring the query back to this
  // node. The list then stays empty and the forwarder gets nullptr in its place.
  if (ip.IsValid() && ip != cvaddr::CorvaneServiceIP() && ip != cvaddr::CorvaneServiceIPv6()) {
    resolverAndDelay rr;
    rr.name.Addr = ip.Is6() ? "[" + ip.String() + "]:53" : ip.String() + ":53";
    upstreams.push_back(std::move(rr));
  }
  Chan<packet> responses(1);
  Error err = forwarder_->forwardWithDestChan(ctx, packet{{q.begin(), q.end()}, "tcp", from}, responses,
                                              upstreams.empty() ? nullptr : &upstreams);
  if (err) {
    metrics::exitNodeErrorForward();
    return err;
  }
  auto pk = responses.Recv();
  if (!pk) return ErrClosed();
  return std::move(pk->bs);
}

// Finds an EDNS OPT record that has no options and fills the last 11 bytes: root name, type, UDP
// size in the class field, TTL, data length 0. One that carries options or is not last leaves ok
// false.
optRecord findOPTRecord(std::span<const uint8_t> msg) {
  // A 12-byte header and an 11-byte record need at least 23 bytes. The two bytes tested next count
  // the additional records, where OPT belongs.
  if (msg.size() <= 22) return {};
  if (msg[10] == 0 && msg[11] == 0) return {};
  size_t at = msg.size() - 11;
  auto o = msg.subspan(at);
  if (o[0] != 0 || o[1] != 0 || o[2] != dm::TypeOPT || o[6] != 0 || o[9] != 0 || o[10] != 0) return {};
  return {uint16_t(o[3] << 8 | o[4]), at, true};
}

// Lowers the advertised size in place and never raises it, so the message keeps its length. With
// max 1200 (0x04B0), an advertised 4096 becomes the bytes 0x04 0xB0.
void clampEDNSSize(std::span<uint8_t> msg, uint16_t max) {
  optRecord r = findOPTRecord(msg);
  if (!r.ok || r.size <= max) return;
  msg[r.at + 3] = uint8_t(max >> 8);
  msg[r.at + 4] = uint8_t(max);
}

void checkResponseSizeAndSetTC(std::vector<uint8_t>& response, std::span<const uint8_t> query,
                               std::string_view family) {
  if (family != "udp" || response.size() < dm::HeaderLen) return;
  if (response[2] & 0x02) return;
  optRecord r = findOPTRecord(query);
  // Without EDNS, plain DNS over UDP allows 512 bytes. A 600-byte answer then gets TC, but not if
  // the query advertised 1232. The bytes are not cut; the flag tells the client to retry over TCP.
  size_t limit = r.ok ? r.size : 512;
  if (response.size() > limit) response[2] |= 0x02;
}

}  // namespace hollin::resolver
