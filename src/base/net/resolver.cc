/*
 * Turns host names into IP addresses, either through the system's getaddrinfo or by querying DNS
 * servers directly. LookupNetIP validates the network, answers address literals itself and picks
 * one of the two paths. The direct path consults /etc/hosts, expands the name with the resolv.conf
 * search list and calls Exchange for each name and record type, trying the servers in turn. Failed
 * lookups come back as DNSError values, with an ended context taking precedence over network
 * errors. The process-wide default resolver sits behind defaultMu.
 */
#include "base/net/resolver.h"

#include <ldns/ldns.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/clock.h"
#include "base/net/sock.h"
#include "base/netip/sockaddr.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::net {

namespace {

Mutex defaultMu;
// Returns a reference into the guarded slot, so a caller must hold defaultMu for as long as it
// uses the reference, not only for the call.
std::shared_ptr<const Resolver>& DefaultSlot() HOLLIN_REQUIRES(defaultMu) {
  static std::shared_ptr<const Resolver> r = std::make_shared<Resolver>();
  return r;
}

Error LookupError(std::string err, std::string_view name, std::string server, bool timeout, bool notFound,
                  Error cause = {}) {
  return Error(std::make_shared<DNSError>(std::move(err), std::string(name), std::move(server), timeout,
                                          notFound, std::move(cause)));
}

// Whether ctx has ended, counting a deadline that passed before its timer fired.
bool Ended(const Context& ctx) {
  return ctx.Err() || ctx.DeadlinePassed();
}

Error ContextLookupError(const Context& ctx, std::string_view name) {
  Error e = ctx.Err();
  // Empty here means that Ended saw only the passed deadline.
  if (!e) e = hollin::ErrDeadlineExceeded();
  bool timeout = Is(e, hollin::ErrDeadlineExceeded());
  return LookupError(timeout ? "i/o timeout" : "operation was canceled", name, "", timeout, false, e);
}

int WantFamily(std::string_view network) {
  if (network == "ip4") return AF_INET;
  if (network == "ip6") return AF_INET6;
  return AF_UNSPEC;
}

std::vector<netip::Addr> Filter(std::vector<netip::Addr> in, int family) {
  std::vector<netip::Addr> out;
  for (auto a : in) {
    if (family == AF_INET && !a.Unmap().Is4()) continue;
    if (family == AF_INET6 && !a.Is6()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream ss(line);
  std::string f;
  while (ss >> f) out.push_back(f);
  return out;
}

// Names of /etc/hosts, matched without case.
std::vector<netip::Addr> HostsLookup(std::string_view host) {
  std::ifstream in("/etc/hosts");
  std::vector<netip::Addr> out;
  std::string want = ToLowerASCII(host);
  // A final dot marks a fully qualified name, so "Host.Example." and "host.example" match the same
  // entry.
  if (!want.empty() && want.back() == '.') want.pop_back();
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    auto f = Fields(line);
    if (f.size() < 2) continue;
    auto ip = netip::ParseAddr(f[0]);
    if (!ip.ok()) continue;
    for (size_t i = 1; i < f.size(); i++) {
      std::string n = ToLowerASCII(f[i]);
      if (!n.empty() && n.back() == '.') n.pop_back();
      if (n == want) out.push_back(*ip);
    }
  }
  return out;
}

// notFound is set only for NXDOMAIN. Empty addrs with notFound false means the server reported no
// error but gave no usable address of the requested type.
struct Answer {
  bool notFound = false;
  std::vector<netip::Addr> addrs;
};

// One query to one server, over UDP and over TCP when the answer is truncated.
Result<Answer> Exchange(const Resolver& r, const Context& ctx, const DNSConfig& cfg, const std::string& server,
                        const std::string& name, ldns_rr_type qtype) {
  std::random_device rd;
  uint16_t id = uint16_t(rd());
  ldns_rdf* dname = ldns_dname_new_frm_str(name.c_str());
  if (!dname) return LookupError("no such host", name, server, false, true);
  // The packet takes over dname, and ldns_pkt_free below releases both.
  ldns_pkt* q = ldns_pkt_query_new(dname, qtype, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(q, id);
  uint8_t* wire = nullptr;
  size_t wsize = 0;
  ldns_status st = ldns_pkt2wire(&wire, q, &wsize);
  ldns_pkt_free(q);
  if (st != LDNS_STATUS_OK) return LookupError(ldns_get_errorstr_by_id(st), name, server, false, false);
  std::string query(reinterpret_cast<char*>(wire), wsize);
  free(wire);

  for (const char* network : {"udp", "tcp"}) {
    Result<ConnPtr> conn = r.Dial ? r.Dial(ctx, network, server) : Dialer{}.DialContext(ctx, network, server);
    if (!conn.ok()) {
      if (Ended(ctx)) return ContextLookupError(ctx, name);
      return LookupError(conn.err().Message(), name, server, IsTimeout(conn.err()), false, conn.err());
    }
    ConnPtr c = *conn;
    // The callback holds its own reference to the connection and closes it when ctx ends, so that
    // a blocked read or write does not outlast the context.
    auto stop = AfterFunc(ctx, [c] { (void)c->Close(); });
    struct Closer {
      ConnPtr c;
      std::function<bool()> stop;
      ~Closer() {
        stop();
        (void)c->Close();
      }
    } closer{c, stop};
    // One deadline covers the whole exchange on this connection, so stray datagrams cannot extend
    // the wait. The context's deadline shortens it only when it is measured on the default clock;
    // times from another clock cannot be compared with Now().
    Time deadline = Now().Add(cfg.timeout);
    if (auto dl = ctx.Deadline(); dl && ctx.DeadlineClock() == &DefaultClock() && dl->Before(deadline)) deadline = *dl;
    if (Error e = c->SetDeadline(deadline)) return LookupError(e.Message(), name, server, false, false, e);
    bool tcp = std::string_view(network) == "tcp";
    std::string out = query;
    // DNS over TCP puts a two-byte big-endian length before each message: a 300-byte query is
    // preceded by 1 and 44, since 300 = 1 * 256 + 44.
    if (tcp) out = std::string{char(query.size() >> 8), char(query.size() & 0xff)} + query;
    if (Error e = WriteString(*c, out)) {
      if (Ended(ctx)) return ContextLookupError(ctx, name);
      return LookupError(e.Message(), name, server, IsTimeout(e), false, e);
    }
    for (;;) {
      std::string buf;
      if (tcp) {
        uint8_t len[2];
        if (Error e = ReadFull(*c, len)) {
          if (Ended(ctx)) return ContextLookupError(ctx, name);
          return LookupError(IsTimeout(e) ? "i/o timeout" : e.Message(), name, server, IsTimeout(e), false, e);
        }
        buf.resize(size_t(len[0]) << 8 | len[1]);
        if (Error e = ReadFull(*c, AsMutableBytes(buf))) {
          return LookupError(e.Message(), name, server, IsTimeout(e), false, e);
        }
      } else {
        buf.resize(65536);
        auto n = c->Read(AsMutableBytes(buf));
        if (!n.ok()) {
          if (Ended(ctx)) return ContextLookupError(ctx, name);
          Error e = n.err();
          return LookupError(IsTimeout(e) ? "i/o timeout" : e.Message(), name, server, IsTimeout(e), false, e);
        }
        buf.resize(*n);
      }
      ldns_pkt* resp = nullptr;
      if (ldns_wire2pkt(&resp, reinterpret_cast<const uint8_t*>(buf.data()), buf.size()) != LDNS_STATUS_OK) {
        if (tcp) return LookupError("cannot unmarshal DNS message", name, server, false, false);
        continue;  // garbage on UDP: keep waiting for the real answer
      }
      struct PktFree {
        ldns_pkt* p;
        ~PktFree() { ldns_pkt_free(p); }
      } freer{resp};
      // Over UDP a message with another id, or one that is not a response, is skipped and reading
      // goes on. The TCP connection carries only this query, so there the same mismatch is an
      // error.
      if (ldns_pkt_id(resp) != id || !ldns_pkt_qr(resp)) {
        if (tcp) return LookupError("server misbehaving", name, server, false, false);
        continue;
      }
      if (!tcp && ldns_pkt_tc(resp)) break;  // truncated: ask again over TCP
      ldns_pkt_rcode rcode = ldns_pkt_get_rcode(resp);
      if (rcode == LDNS_RCODE_NXDOMAIN) return Answer{true, {}};
      if (rcode != LDNS_RCODE_NOERROR) return LookupError("server misbehaving", name, server, false, false);
      Answer a;
      ldns_rr_list* an = ldns_pkt_answer(resp);
      for (size_t i = 0; an && i < ldns_rr_list_rr_count(an); i++) {
        ldns_rr* rr = ldns_rr_list_rr(an, i);
        // The answer may also hold CNAME records leading to the addresses; they are passed over,
        // and only records of the requested type count.
        if (ldns_rr_get_type(rr) != qtype || ldns_rr_rd_count(rr) < 1) continue;
        ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        auto [ip, ok] = netip::AddrFromSlice(std::span<const uint8_t>(ldns_rdf_data(rdf), ldns_rdf_size(rdf)));
        if (ok) a.addrs.push_back(ip);
      }
      return a;
    }
  }
  return LookupError("server misbehaving", name, server, false, false);
}

}  // namespace

// Starts from DNSConfig's defaults and overrides what the file sets, so a missing file gives those
// defaults with the loopback servers below filled in if the list is empty.
DNSConfig ReadResolvConf(std::string_view path) {
  DNSConfig cfg;
  std::ifstream in{std::string(path)};
  std::string line;
  while (std::getline(in, line)) {
    auto f = Fields(line);
    if (f.empty() || f[0][0] == '#' || f[0][0] == ';') continue;
    if (f[0] == "nameserver" && f.size() > 1) {
      if (netip::ParseAddr(f[1]).ok()) cfg.servers.push_back(JoinHostPort(f[1], "53"));
    } else if ((f[0] == "search" || f[0] == "domain") && f.size() > 1) {
      // Replaces the list, so the last search or domain line wins.
      cfg.search.assign(f.begin() + 1, f.end());
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); i++) {
        auto opt = std::string_view(f[i]);
        // Yields -1 for an unparsable number, which fails the checks below and leaves the setting
        // as it was. Large values are clamped: ndots:20 gives 15 and attempts:9 gives 5, while
        // timeout:0 is ignored.
        auto num = [&](std::string_view prefix) -> int {
          auto v = ParseInt(opt.substr(prefix.size()));
          return v.ok() ? int(*v) : -1;
        };
        if (opt.rfind("ndots:", 0) == 0 && num("ndots:") >= 0) cfg.ndots = std::min(num("ndots:"), 15);
        if (opt.rfind("timeout:", 0) == 0 && num("timeout:") > 0) cfg.timeout = std::chrono::seconds(num("timeout:"));
        if (opt.rfind("attempts:", 0) == 0 && num("attempts:") > 0) cfg.attempts = std::min(num("attempts:"), 5);
      }
    }
  }
  if (cfg.servers.empty()) cfg.servers = {"127.0.0.1:53", "[::1]:53"};
  return cfg;
}

std::shared_ptr<const Resolver> DefaultResolver() {
  MutexLock l(defaultMu);
  return DefaultSlot();
}

// Returns the resolver it replaces so that a caller can put it back; null installs a fresh default
// one. Callers that already fetched the old one keep it alive through their own shared_ptr.
std::shared_ptr<const Resolver> SetDefaultResolver(std::shared_ptr<const Resolver> r) {
  MutexLock l(defaultMu);
  auto prev = DefaultSlot();
  DefaultSlot() = r ? std::move(r) : std::make_shared<Resolver>();
  return prev;
}

Result<std::vector<netip::Addr>> Resolver::LookupNetIP(const Context& ctx, std::string_view network,
                                                       std::string_view host) const {
  if (network != "ip" && network != "ip4" && network != "ip6") return UnknownNetworkErr(std::string(network));
  if (host.empty()) return LookupError("no such host", host, "", false, true);
  std::string_view bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto ip = netip::ParseAddr(bare); ip.ok()) {
    // Literals are answered even when ctx has ended. One of the wrong family fails, as ::1 does
    // for "ip4".
    auto f = Filter({*ip}, WantFamily(network));
    if (f.empty()) return LookupError("no suitable address", host, "", false, true);
    return f;
  }
  if (Ended(ctx)) return ContextLookupError(ctx, host);
  // A Dial hook forces the stub path, because getaddrinfo opens its own sockets and cannot use it.
  return PreferGo || Dial ? LookupStub(ctx, network, host) : LookupSystem(ctx, network, host);
}

Result<std::vector<std::string>> Resolver::LookupHost(const Context& ctx, std::string_view host) const {
  auto ips = LookupNetIP(ctx, "ip", host);
  if (!ips.ok()) return ips.err();
  std::vector<std::string> out;
  for (auto ip : *ips) out.push_back(ip.String());
  return out;
}

Result<uint16_t> Resolver::LookupPort(const Context&, std::string_view network, std::string_view service) const {
  // Qualified with net:: because the member of the same name would otherwise hide the free
  // function.
  return net::LookupPort(network, service);
}

Result<std::vector<netip::Addr>> Resolver::LookupSystem(const Context& ctx, std::string_view network,
                                                        std::string_view host) const {
  // getaddrinfo cannot be interrupted: it runs on a task of its own, and a caller whose context
  // ends first leaves it to finish alone.
  struct State {
    Mutex mu;
    std::optional<Result<std::vector<netip::Addr>>> result HOLLIN_GUARDED_BY(mu);
    Signal done;
  };
  // Shared ownership keeps the state alive for the task after the caller has returned; name is
  // copied for the same reason, as host is only a view.
  auto st = std::make_shared<State>();
  std::string name(host);
  int family = WantFamily(network);
  Go("net.lookup", [st, name, family] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      // AI_ADDRCONFIG hides loopback-only answers on machines without other addresses: ask again.
      hints.ai_flags = 0;
      rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    }
    Result<std::vector<netip::Addr>> out = std::vector<netip::Addr>{};
    if (rc != 0) {
      bool notFound = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
      std::string text = notFound ? "no such host" : ToLowerASCII(gai_strerror(rc));
      if (rc == EAI_AGAIN) text = "server misbehaving";
      if (rc == EAI_SYSTEM) text = ErrnoErr(errno).Message();
      out = LookupError(text, name, "", false, notFound);
    } else {
      std::vector<netip::Addr> addrs;
      for (addrinfo* p = res; p; p = p->ai_next) {
        auto ap = netip::AddrPortFromSockaddr(p->ai_addr, p->ai_addrlen);
        if (ap.IsValid()) addrs.push_back(ap.Addr());
      }
      freeaddrinfo(res);
      addrs = Filter(addrs, family);
      if (addrs.empty()) {
        out = LookupError("no such host", name, "", false, true);
      } else {
        out = std::move(addrs);
      }
    }
    {
      // The result is stored before done is closed, so a caller whose Wait succeeds finds it set.
      MutexLock l(st->mu);
      st->result.emplace(std::move(out));
    }
    st->done.Close();
  });
  if (Error e = st->done.Wait(ctx)) return ContextLookupError(ctx, host);
  MutexLock l(st->mu);
  return *st->result;
}

Result<std::vector<netip::Addr>> Resolver::LookupStub(const Context& ctx, std::string_view network,
                                                      std::string_view host) const {
  if (auto h = Filter(HostsLookup(host), WantFamily(network)); !h.empty()) return h;
  DNSConfig cfg = ReadResolvConf();
  std::string base(host);
  std::vector<std::string> names;
  // host is not empty here, since LookupNetIP rejects empty names, so back() is valid. A final dot
  // means the name is complete and the search list is not applied.
  if (base.back() == '.') {
    names.push_back(base);
  } else {
    int dots = int(std::count(base.begin(), base.end(), '.'));
    // With ndots 1 and search corp.example, "db" has 0 dots and gives "db.corp.example." then
    // "db."; "a.b" has 1 and gives "a.b." then "a.b.corp.example.".
    if (dots >= cfg.ndots) names.push_back(base + ".");
    for (const auto& s : cfg.search) names.push_back(base + "." + s + (s.back() == '.' ? "" : "."));
    if (dots < cfg.ndots) names.push_back(base + ".");
  }
  std::vector<ldns_rr_type> types;
  int family = WantFamily(network);
  if (family != AF_INET6) types.push_back(LDNS_RR_TYPE_A);
  if (family != AF_INET) types.push_back(LDNS_RR_TYPE_AAAA);

  Error lastErr;
  for (const auto& name : names) {
    std::vector<netip::Addr> found;
    bool allNotFound = true;
    for (auto qtype : types) {
      bool answered = false;
      // Each attempt walks the servers in order and stops at the first answer, NXDOMAIN included.
      // With 2 attempts and 2 servers, at most 4 exchanges are made for one name and type.
      for (int attempt = 0; attempt < cfg.attempts && !answered; attempt++) {
        for (const auto& server : cfg.servers) {
          auto a = Exchange(*this, ctx, cfg, server, name, qtype);
          // Checked before the result, so once ctx has ended even a good answer is dropped, and
          // the error names the host as the caller gave it.
          if (Ended(ctx)) return ContextLookupError(ctx, host);
          if (!a.ok()) {
            lastErr = a.err();
            continue;
          }
          answered = true;
          if (!a->notFound) allNotFound = false;
          found.insert(found.end(), a->addrs.begin(), a->addrs.end());
          break;
        }
      }
      // Silence proves nothing about the name, so it must not count as not found.
      if (!answered) allNotFound = false;
    }
    found = Filter(found, family);
    // Addresses of one type are enough: if A succeeds and AAAA fails, the IPv4 addresses are
    // returned without an error.
    if (!found.empty()) return found;
    if (!allNotFound && lastErr) break;
  }
  if (lastErr) {
    auto* d = As<DNSError>(lastErr);
    return LookupError(d && d->Timeout() ? "i/o timeout" : "server misbehaving", host, d ? d->server() : "",
                       d && d->Timeout(), false, lastErr);
  }
  return LookupError("no such host", host, "", false, true);
}

}  // namespace hollin::net
