/*
 * Forwards DNS queries to upstream resolvers and passes back the first usable answer. setRoutes
 * stores the routes in order of precision; forwardWithDestChan picks the upstreams for a name,
 * runs send for each of them after its start delay, and turns the outcome into one reply on the
 * caller's channel. By the form of the address, send uses DNS over HTTPS or lets UDP and TCP race.
 * The lock mu_ guards the routes and the cache of HTTP clients and is not held during network
 * traffic, while each query has its own closePool, which closes its sockets when the query ends.
 */
#include "net/dns/resolver/forwarder.h"

#include <algorithm>
#include <charconv>

#include "base/crypto/sha256.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/metrics.h"
#include "util/cloudenv/cloudenv.h"
#include "version/version.h"

namespace hollin::resolver {

namespace dm = dnsmessage;

namespace {

envknob::BoolKnob debugForwardSend("CV_DEBUG_DNS_FORWARD_SEND");
envknob::BoolKnob skipTCPRetry("CV_DNS_FORWARD_SKIP_TCP_RETRY");
envknob::OptBoolKnob forwardUseRoutes("CV_DEBUG_DNS_FORWARD_USE_ROUTES");

constexpr Duration wellKnownHostBackupDelay = std::chrono::milliseconds(200);
constexpr uint16_t maxResponseBytes = 4095;
// One byte more than maxResponseBytes, so a read that fills the buffer shows that the answer is
// over the limit.
constexpr size_t udpBufSize = 4096;

const health::Warnable* dnsForwardFailing() {
  static const health::Warnable* w = health::Register({
      .Code = "dns-forward-failing",
      .Title = "DNS unavailable",
      .Text = health::StaticMessage(
          "Corvane can't reach the configured DNS servers. Internet connectivity may be affected."),
      .Severity = std::string(health::SeverityMedium),
      .DependsOn = {health::NetworkStatusWarnable()},
      .ImpactsConnectivity = true,
      .TimeToVisible = std::chrono::seconds(15),
  });
  return w;
}

// The root counts as 0, below "com." with 1, which puts it last when routes are sorted.
int dots(std::string_view s) { return s == "." ? 0 : int(std::count(s.begin(), s.end(), '.')); }

bool routeMatches(std::string_view suffix, std::string_view name) {
  if (suffix == "." || suffix == name) return true;
  return name.size() > suffix.size() && name[name.size() - suffix.size() - 1] == '.' &&
         name.substr(name.size() - suffix.size()) == suffix;
}

std::string addrText(netip::AddrPort ap) {
  return ap.Addr().Is6() ? "[" + ap.Addr().String() + "]:" + std::to_string(ap.Port())
                         : ap.Addr().String() + ":" + std::to_string(ap.Port());
}

std::string joinAddrs(const std::vector<resolverAndDelay>& rs, const char* sep) {
  std::string s;
  for (size_t i = 0; i < rs.size(); i++) {
    if (i) s += sep;
    s += rs[i].name.Addr;
  }
  return s;
}

struct question {
  dm::Name name;
  uint16_t type = 0;
};

// Reads the first question and refuses a message that is itself a response. ASCII letters are
// lowered here because routeMatches compares byte by byte.
Result<question> nameFromQuery(std::span<const uint8_t> bs) {
  dm::Parser p;
  auto h = p.Start(bs);
  if (!h.ok()) return h.err();
  if (h->Response) return NewError("not a DNS query");
  auto q = p.Question();
  if (!q.ok()) return q.err();
  std::string n(q->Name.view());
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  auto f = dnsname::ToFQDN(n);
  if (!f.ok()) return f.err();
  auto nm = dm::Name::FromString(f->String());
  if (!nm.ok()) return nm.err();
  return question{*nm, q->Type};
}

// Worked out once and kept for the life of the process; the list stays empty where the environment
// names no resolver.
std::vector<resolverAndDelay>& cloudResolvers() {
  static std::vector<resolverAndDelay> r = [] {
    std::string ip = cloudenv::Get().ResolverIP();
    if (ip.empty()) return std::vector<resolverAndDelay>();
    dnstype::Resolver res;
    res.Addr = ip;
    return forwarder::resolversWithDelays({res});
  }();
  return r;
}

// Starts from the query's own header, so the id and the other flags carry over, and repeats the
// first question. Family and address are copied too, so the reply finds its way back to the
// client. A query that does not parse gives an error and no reply.
Result<packet> replyWithCode(const packet& req, uint8_t rcode) {
  dm::Parser p;
  auto h = p.Start(req.bs);
  if (!h.ok()) return h.err();
  auto q = p.Question();
  if (!q.ok()) return q.err();
  dm::Header rh = *h;
  rh.Response = true;
  rh.RCode = rcode;
  if (rcode == dm::RCodeNameError) rh.RecursionAvailable = rh.RecursionDesired;
  if (rcode == dm::RCodeServerFailure) rh.Authoritative = true;
  packet out{{}, req.family, req.addr};
  dm::Builder b(out.bs, rh);
  if (Error e = b.StartQuestions()) return e;
  if (Error e = b.Question(*q)) return e;
  return out;
}

// The names recently forwarded, for the "dnsfwd" debug page; made by the page's first request.
struct fwdLog {
  // The size must be at least 1, since addName divides by it; serveFwdLog sees to that.
  explicit fwdLog(size_t n) : size(n), ent(n) {}
  const size_t size;
  Mutex mu;
  std::vector<std::pair<std::string, Time>> ent HOLLIN_GUARDED_BY(mu);
  // The next slot to write, which in a full ring is also the oldest entry.
  size_t pos HOLLIN_GUARDED_BY(mu) = 0;
  void addName(std::string name, Time now) {
    MutexLock l(mu);
    ent[pos] = {std::move(name), now};
    pos = (pos + 1) % ent.size();
  }
};
struct fwdLogRef {
  std::shared_ptr<fwdLog> log;
};
// Holds nothing until the debug page is first asked for, so names are not recorded before that. A
// query that still holds a replaced log writes to the old one, which its pointer keeps alive.
AtomicCell<fwdLogRef>& theFwdLog() {
  static AtomicCell<fwdLogRef> c;
  return c;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Ages are on the process clock: the page outlives any one forwarder.
void serveFwdLog(http::ResponseWriter& w, http::Request& r) {
  int64_t n = 0;
  std::string v = r.FormValue("n");
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a positive number: "50x", "-3" and an empty value all become 100,
  // while 20000 is cut to 10000 below.
  if (ec != std::errc() || ptr != v.data() + v.size() || n <= 0) n = 100;
  if (n > 10000) n = 10000;
  auto cur = theFwdLog().Read();
  std::shared_ptr<fwdLog> log = cur ? cur->log : nullptr;
  // Asking for another size starts an empty log, and the names gathered so far are dropped.
  if (!log || log->size != size_t(n)) {
    log = std::make_shared<fwdLog>(size_t(n));
    theFwdLog().Store(std::make_shared<const fwdLogRef>(fwdLogRef{log}));
  }
  std::string page = "<html><h1>DNS forwards</h1>";
  const Time now = DefaultClock().Now();
  {
    MutexLock l(log->mu);
    for (size_t i = 0; i < log->ent.size(); i++) {
      // Counting from pos lists the oldest entry first. In a ring that is not yet full, the unused
      // slots come up empty and are skipped.
      const auto& e = log->ent[(log->pos + i) % log->ent.size()];
      if (e.first.empty()) continue;
      // Dividing and multiplying by one second cuts off the fraction, so 2.7 s is shown as 2 s.
      AppendSprintf(page, "%v ago: %v<br>\n", now.Sub(e.second) / std::chrono::seconds(1) * std::chrono::seconds(1),
                    htmlEscape(e.first));
    }
  }
  (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
}

}  // namespace

// Allocated and never freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const Error& errServerFailure() {
  static const Error& e = *new Error(NewError("response code indicates server issue"));
  return e;
}
const Error& errRefused() {
  static const Error& e = *new Error(NewError("response code indicates refusal"));
  return e;
}

std::string rcodeResponseError::Message() const { return Unwrap().Message(); }
// Makes the error match errServerFailure or errRefused through Is. A code other than server
// failure counts as refusal, so this type must be built for those two codes only.
Error rcodeResponseError::Unwrap() const {
  return rcode == dm::RCodeServerFailure ? errServerFailure() : errRefused();
}

Result<packet> nxDomainResponse(const packet& req) { return replyWithCode(req, dm::RCodeNameError); }
Result<packet> servfailResponse(const packet& req) { return replyWithCode(req, dm::RCodeServerFailure); }

// Routes are used unless the environment setting is present and false.
bool ShouldUseRoutes(const controlknobs::Knobs*) {
  auto [v, set] = forwardUseRoutes().Get();
  return !set || v;
}

// A connection that arrives after Close is closed at once, so an upstream task that dials late
// does not leave one open. The callback runs without the lock.
void closePool::Add(const std::shared_ptr<void>& c, std::function<void()> close) {
  MutexLock l(mu_);
  if (closed_) {
    l.Unlock();
    close();
    return;
  }
  m_[c.get()] = std::move(close);
}

// After Close the map has been emptied and the callbacks taken over, so there is nothing to
// remove.
void closePool::Remove(const std::shared_ptr<void>& c) {
  MutexLock l(mu_);
  if (!closed_) m_.erase(c.get());
}

// The callbacks are moved out under the lock and run after it is released, so a task calling
// Remove need not wait for them. A second call does nothing.
void closePool::Close() {
  std::map<const void*, std::function<void()>> m;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    m.swap(m_);
  }
  for (auto& [k, f] : m) f();
}

forwarder::forwarder(Logf logf, netmon::Monitor* netMon, ForwardLinkSelector* linkSel, cvdial::Dialer* dialer,
                     health::Tracker health, const controlknobs::Knobs* knobs, Clock* clock)
    : logf_(WithPrefix(std::move(logf), "forward: ")),
      netMon_(netMon),
      linkSel_(linkSel),
      dialer_(dialer),
      health_(health),
      knobs_(knobs),
      clock_(clock),
      verboseFwd_(debugForwardSend()),
      ctx_(WithCancel(Background())) {
  if (netMon == nullptr) Fatal("nil netMon");
  skipTCPRetry.Register();
  forwardUseRoutes.Register();
  (void)dnsForwardFailing();
  // The debug page serves the whole process, so it is registered once however many forwarders are
  // made.
  static Once registered;
  registered.Do([] {
    health::RegisterDebugHandler("dnsfwd", http::HandlerFunc(serveFwdLog));
  });
}

// The tasks in wg_ use this object and must end first. They run on contexts that
// forwardWithDestChan cancels when it returns, so no query may still be under way for long.
forwarder::~forwarder() {
  Close();
  wg_.Wait();
}

void forwarder::Close() { ctx_.cancel(); }

// Returns once the lock could be taken, so a caller that hangs here shows that mu_ is stuck.
void forwarder::probeLocks() { MutexLock l(mu_); }

std::vector<resolverAndDelay> forwarder::resolversWithDelays(const std::vector<dnstype::Resolver>& rs) {
  std::vector<resolverAndDelay> out;
  std::map<std::string, bool> dohOnly;  // base URL added -> provider serves DoH only
  for (const auto& r : rs) {
    auto [ipp, ok] = r.IPPort();
    if (!ok) continue;
    auto ep = publicdns::DoHEndpointFromIP(ipp.Addr());
    // Several addresses of one provider share a base, which is added a single time.
    if (!ep.ok || dohOnly.count(ep.base)) continue;
    dohOnly[ep.base] = ep.dohOnly;
    resolverAndDelay d;
    d.name.Addr = ep.base;
    out.push_back(std::move(d));
  }
  std::map<std::pair<std::string, int>, int> seen;  // (base, family bits) -> plain addresses so far
  for (const auto& r : rs) {
    auto [ipp, ok] = r.IPPort();
    // An entry that is not a plain address, such as a URL, was passed over in the first loop and
    // goes in unchanged here.
    if (!ok) {
      out.push_back({r, Duration(0)});
      continue;
    }
    auto ep = publicdns::DoHEndpointFromIP(ipp.Addr());
    if (!ep.ok) {
      out.push_back({r, Duration(0)});
      continue;
    }
    // Such an address does not answer plain DNS, so the endpoint added above stands in for it.
    if (dohOnly[ep.base]) continue;
    // Counted per base and address family, so the first IPv4 and the first IPv6 address both start
    // at 500 ms. The second and later ones of a family start at 700 ms.
    int& n = seen[{ep.base, ipp.Addr().BitLen()}];
    Duration d = std::chrono::milliseconds(500) + (n > 0 ? wellKnownHostBackupDelay : Duration(0));
    n++;
    out.push_back({r, d});
  }
  return out;
}

// Builds the whole list before taking the lock, so a query sees either the old routes or the new
// ones. The cloud resolver fills a root route without resolvers, and also serves "internal." where
// the cloud has that domain and the caller has not routed it.
void forwarder::setRoutes(const std::map<FQDN, std::vector<dnstype::Resolver>>& routesBySuffix, bool acceptDNS) {
  const auto& cloud = cloudResolvers();
  std::vector<route> routes;
  for (const auto& [suffix, rs] : routesBySuffix) {
    if (suffix.String() == "." && rs.empty() && !cloud.empty()) {
      routes.push_back({suffix, cloud});
    } else {
      routes.push_back({suffix, resolversWithDelays(rs)});
    }
  }
  if (cloudenv::Get().HasInternalTLD() && !cloud.empty() && !routesBySuffix.count(FQDN("internal."))) {
    routes.push_back({FQDN("internal."), cloud});
  }
  // More labels come first, so the first match is the most precise: "corp.example.com." (3 dots),
  // then "example.com." (2), then "." (0).
  std::stable_sort(routes.begin(), routes.end(),
                   [](const route& a, const route& b) { return dots(a.Suffix.String()) > dots(b.Suffix.String()); });
  MutexLock l(mu_);
  acceptDNS_ = acceptDNS;
  routes_ = std::move(routes);
  cloudHostFallback_ = cloud;
}

// Returns a copy, so the lock is free again before anything is sent. A matching route with an
// empty list is returned as it is; the fallback applies when no route matches.
std::vector<resolverAndDelay> forwarder::resolvers(std::string_view name) {
  MutexLock l(mu_);
  for (const auto& r : routes_)
    if (routeMatches(r.Suffix.String(), name)) return r.Resolvers;
  return cloudHostFallback_;
}

std::vector<dnstype::Resolver> forwarder::GetUpstreamResolvers(std::string_view name) {
  std::vector<dnstype::Resolver> out;
  for (auto& r : resolvers(name)) out.push_back(std::move(r.name));
  return out;
}

bool forwarder::tcpRetryOff() const {
  return skipTCPRetry() || controlknobs::Get(knobs_, &controlknobs::Knobs::DisableDNSForwarderTCPRetries);
}

// Blocks until a reply has been sent on responseChan or the query has failed. An empty error means
// that the client got a reply, which may also be NXDOMAIN or SERVFAIL. A query that cannot be
// parsed gives an error without a reply. If preset is given, it replaces the route lookup.
Error forwarder::forwardWithDestChan(const Context& ctx, packet query, const Chan<packet>& responseChan,
                                     const std::vector<resolverAndDelay>* preset) {
  metrics::fwd();
  auto q = nameFromQuery(query.bs);
  if (!q.ok()) {
    metrics::fwdErrorName();
    return q.err();
  }
  CancelContext cc = WithCancel(ctx);
  // Runs its function on every way out of the method. Here it cancels the context, which tells the
  // upstream tasks still running to give up.
  struct OnReturn {
    std::function<void()> f;
    ~OnReturn() { f(); }
  };
  OnReturn cancelOnReturn{[c = cc.cancel] { c(); }};
  const Context& c = cc.ctx;
  std::string_view name = q->name.view();

  auto sendReply = [&](Result<packet> reply, const char* waiting) -> Error {
    if (!reply.ok()) return reply.err();
    if (Error e = responseChan.Send(std::move(*reply), c)) return Errorf(waiting, e);
    return {};
  };
  // These names are answered here and not sent to an upstream.
  if (hasRDNSBonjourPrefix(name)) {
    metrics::fwdDropBonjour();
    return sendReply(nxDomainResponse(query), "waiting to send NXDOMAIN: %w");
  }
  if (auto fl = theFwdLog().Read(); fl && fl->log) fl->log->addName(std::string(name), DefaultClock().Now());
  // Must come before the query is copied into fq, so that the upstreams get the adjusted size.
  clampEDNSSize(query.bs, maxResponseBytes);

  std::vector<resolverAndDelay> upstreams = preset ? *preset : resolvers(name);
  if (upstreams.empty()) {
    metrics::fwdErrorNoUpstream();
    logf_("no upstream resolvers set, returning SERVFAIL");
    return sendReply(servfailResponse(query), "waiting to send SERVFAIL: %w");
  }
  health_.SetHealthy(dnsForwardFailing());

  // Shared with the upstream tasks, which may still be finishing after this method has returned.
  auto fq = std::make_shared<forwardQuery>();
  fq->txid = dm::ID(query.bs);
  fq->packet = query.bs;
  fq->family = query.family;
  fq->src = query.addr;
  fq->closeOnCtxDone = std::make_shared<closePool>();
  OnReturn closeOnReturn{[p = fq->closeOnCtxDone] { p->Close(); }};
  // The log gets the name's length and the first three bytes of its hash, not the name itself.
  if (verboseFwd_) {
    auto sum = crypto::Sha256Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    logf_("request(%d, %v, %d, %s) %d...", fq->txid, dm::TypeString(q->type), name.size(),
          Base64Encode(std::span<const uint8_t>(sum.data(), 3), Base64::RawStd), query.bs.size());
  }

  // The inline case below stores its outcome before the loop starts to read, so both channels need
  // room for one value.
  Chan<std::vector<uint8_t>> resc(1);
  Chan<Error> errc(1);
  // One upstream without a delay runs on this task: the query's end (its context) wakes its
  // sockets, and the outcome is handled exactly as a task's would be.
  const bool inline1 = upstreams.size() == 1 && upstreams[0].startDelay <= Duration(0);
  if (inline1) {
    auto r = send(c, *fq, upstreams[0]);
    if (r.ok()) (void)resc.TrySend(std::move(*r));
    else (void)errc.TrySend(Errorf("resolving using %q: %w", upstreams[0].name.Addr, r.err()));
  }
  for (const auto& rr : upstreams) {
    if (inline1) break;
    wg_.Go("dns.forward.upstream", [this, c, fq, rr, resc, errc] {
      // A backup waits out its delay here. If an earlier upstream answers in that time, the
      // query's context ends and the backup is not contacted.
      if (rr.startDelay > Duration(0)) {
        Timer t = clock_->NewTimer(rr.startDelay);
        bool ended = false;
        Select({OnTimer(t), OnDone(c, [&] { ended = true; })});
        t.Stop();
        if (ended) return;
      }
      auto r = send(c, *fq, rr);
      if (r.ok()) {
        (void)resc.Send(std::move(*r), c);
      } else {
        (void)errc.Send(Errorf("resolving using %q: %w", rr.name.Addr, r.err()), c);
      }
    });
  }

  Error firstErr;
  bool nonRefusal = false;
  size_t nErr = 0;
  // Copies the flag under the lock and calls the health tracker without it.
  auto raiseIfAccepting = [&] {
    bool accept;
    {
      MutexLock l(mu_);
      accept = acceptDNS_;
    }
    if (accept) health_.SetUnhealthy(dnsForwardFailing(), {{"dns-servers", joinAddrs(upstreams, ",")}});
  };
  // Ends with the first answer, with the end of the context, or when the last upstream has failed
  // too.
  for (;;) {
    std::optional<Error> result;  // set: the operation ends with this (empty: success)
    Select({
        OnDone(c,
               [&] {
                 metrics::fwdErrorContext();
                 // An upstream's own error says more than the expired context, so it is returned
                 // instead.
                 if (firstErr) {
                   metrics::fwdErrorContextGotError();
                   result = firstErr;
                   return;
                 }
                 raiseIfAccepting();
                 result = Errorf("waiting for response or error from %v: %w", joinAddrs(upstreams, " "), c.Err());
               }),
        OnRecv(resc,
               [&](std::optional<std::vector<uint8_t>> v) {
                 if (!v) return;
                 size_t n = v->size();
                 if (Error e = responseChan.Send(packet{std::move(*v), query.family, query.addr}, c)) {
                   metrics::fwdErrorContext();
                   result = Errorf("waiting to send response: %w", e);
                   return;
                 }
                 if (verboseFwd_) logf_("response(%d, %v, %d) = %d, nil", fq->txid, dm::TypeString(q->type), name.size(), n);
                 metrics::fwdSuccess();
                 health_.SetHealthy(dnsForwardFailing());
                 result = Error();
               }),
        OnRecv(errc,
               [&](std::optional<Error> e) {
                 if (!e) return;
                 errorsReceived.fetch_add(1, std::memory_order_relaxed);
                 if (!firstErr) firstErr = *e;
                 if (!Is(*e, errRefused())) nonRefusal = true;
                 // A single failure decides nothing while another upstream may still answer.
                 if (++nErr < upstreams.size()) return;
                 Result<packet> reply = NewError("unset");
                 const auto* rerr = As<rcodeResponseError>(firstErr);
                 // If any upstream failed in another way than by refusal, the client gets
                 // SERVFAIL: the upstream's own packet if the first error carries one, or else one
                 // built here. A refusal followed by a timeout thus becomes SERVFAIL. If all
                 // refused, the first refusal is passed on unchanged.
                 if (nonRefusal) {
                   if (rerr && rerr->rcode == dm::RCodeServerFailure) {
                     reply = packet{rerr->res, query.family, query.addr};
                   } else {
                     reply = servfailResponse(query);
                     if (!reply.ok()) {
                       logf_("building servfail response: %v", reply.err());
                       result = firstErr;
                       return;
                     }
                   }
                 } else if (rerr) {
                   reply = packet{rerr->res, query.family, query.addr};
                 } else {
                   logf_("unexpected: all errors were REFUSED but firstErr is not rcodeResponseError: %v", firstErr);
                   result = firstErr;
                   return;
                 }
                 size_t n = reply->bs.size();
                 if (responseChan.Send(std::move(*reply), c)) {
                   metrics::fwdErrorContext();
                   metrics::fwdErrorContextGotError();
                   raiseIfAccepting();
                   result = firstErr;
                   return;
                 }
                 if (verboseFwd_)
                   logf_("forwarder response(%d, %v, %d) = %d, %v", fq->txid, dm::TypeString(q->type), name.size(), n,
                         firstErr);
                 // The upstreams failed, but the client has its reply, so the operation counts as
                 // done.
                 result = Error();
               }),
    });
    if (result) return *result;
  }
}

Result<std::vector<uint8_t>> forwarder::send(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  const std::string& addr = rr.name.Addr;
  if (addr.rfind("http://", 0) == 0) {
    auto c = dialer_->PeerAPIHTTPClient();
    auto r = sendDoH(ctx, addr, *c, fq.packet);
    // sendUDP makes this size check itself; a DoH answer has not had it yet.
    if (r.ok()) checkResponseSizeAndSetTC(*r, fq.packet, fq.family);
    return r;
  }
  if (addr.rfind("https://", 0) == 0) {
    auto c = getDoHClientForResolver(rr.name);
    if (!c) {
      metrics::fwdErrorType();
      return Errorf("cannot dial https:// resolver %q: no known IPs or bootstrap resolution", addr);
    }
    auto r = sendDoH(ctx, addr, *c, fq.packet);
    if (r.ok()) checkResponseSizeAndSetTC(*r, fq.packet, fq.family);
    return r;
  }
  if (addr.rfind("tls://", 0) == 0) {
    metrics::fwdErrorType();
    return NewError("tls:// resolvers not supported yet");
  }
  return sendRace(ctx, fq, rr);
}

// Runs UDP on the calling task and TCP on another. For a client that asked over UDP, TCP joins
// after two seconds or as soon as UDP fails; for a TCP client it starts at once. A TCP success
// cancels the shared context, which closes the UDP socket and so wakes sendUDP.
Result<std::vector<uint8_t>> forwarder::sendRace(const Context& ctx, const forwardQuery& fq,
                                                 const resolverAndDelay& rr) {
  struct attempt {
    std::optional<std::vector<uint8_t>> res;
    Error err;
  };
  const bool off = tcpRetryOff();
  CancelContext rc = WithCancel(ctx);
  const Context c = rc.ctx;
  // The TCP attempt gets a task only once it starts: after the delay, or at once when UDP fails.
  Chan<attempt> tcpOut(1);
  auto fqp = std::make_shared<forwardQuery>(fq);
  // Both the timer and the code after a failed UDP attempt call startTCP; the flag lets the first
  // call win.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto startTCP = [this, c, cancel = rc.cancel, fqp, rr, tcpOut, started, off] {
    if (started->exchange(true)) return;
    wg_.Go("dns.forward.tcp", [this, c, cancel, fqp, rr, tcpOut, off] {
      // With TCP switched off, the attempt just waits for the context to end and reports that
      // error.
      if (off) {
        c.Done().Wait();
        tcpOut.Send(attempt{std::nullopt, c.Err()});
        return;
      }
      auto r = sendTCP(c, *fqp, rr);
      if (r.ok()) cancel();  // the UDP attempt gives up
      // The task sends one attempt on each path. The channel has room for it, so the task can end
      // even when UDP has won and nobody receives.
      tcpOut.Send(r.ok() ? attempt{std::move(*r), {}} : attempt{std::nullopt, r.err()});
    });
  };
  Timer delay;
  if (fq.family == "udp") {
    delay = clock_->AfterFunc(std::chrono::seconds(2), startTCP);
  } else {
    startTCP();
  }

  bool retried = false;
  auto r = sendUDP(c, fq, rr);
  // Bit 0x02 of the third byte marks a truncated answer. A TCP client can take the full one, so
  // the short answer is wrapped as an error, which makes the code below wait for TCP.
  if (r.ok() && fq.family == "tcp" && !off && r->size() >= dm::HeaderLen && ((*r)[2] & 0x02)) {
    retried = true;
    r = Error(std::make_shared<truncatedResponseError>(std::move(*r)));
  }
  delay.Stop();
  if (r.ok()) {
    rc.cancel();
    // A TCP attempt already under way ends with the cancel; its answer is not needed.
    return r;
  }
  // Does nothing if TCP is already running; otherwise the UDP failure starts it without waiting
  // for the timer.
  startTCP();
  Error udpErr = r.err();
  std::optional<attempt> t = tcpOut.Recv();
  rc.cancel();
  if (t && t->res) {
    r = std::move(*t->res);
  } else {
    r = Join({udpErr, t ? t->err : c.Err()});
    // A truncated answer is better than none, so it is returned after all when TCP has failed.
    if (auto* tr = As<truncatedResponseError>(udpErr)) r = tr->res;
  }
  if (retried) {
    if (r.ok()) logf_("forwarder.send(%q): successfully retried via TCP", rr.name.Addr);
    else logf_("forwarder.send(%q): could not retry via TCP: %v", rr.name.Addr, r.err());
  }
  return r;
}

// A connection from the netstack hook is tied to one peer and is wrapped to look like a packet
// socket. Otherwise the system picks a free port for an unconnected socket, which can receive from
// any sender; that is why sendUDP checks the source.
Result<net::PacketConnPtr> forwarder::packetConn(const Context& ctx, netip::AddrPort upstream) {
  if (auto h = dialer_ ? dialer_->GetStackHooks() : nullptr; h && h->UseNetstackForIP && h->UseNetstackForIP(upstream.Addr())) {
    if (!h->NetstackDialUDP) return NewError("dialer not initialized correctly: no NetstackDialUDP");
    auto c = h->NetstackDialUDP(ctx, upstream);
    if (!c.ok()) return c.err();
    return net::PacketConnPtr(std::make_shared<netstackPacketConn>(*c, upstream));
  }
  net::ListenConfig lc;
  auto conn = lc.ListenPacket(ctx, upstream.Addr().Is4() ? "udp4" : "udp6", ":0");
  if (!conn.ok()) {
    logf_("ListenPacket failed: %v", conn.err());
    return conn.err();
  }
  return net::PacketConnPtr(*conn);
}

// The connection has a single peer, so that peer is reported as the sender and passes the source
// check in sendUDP.
Result<net::Packet> netstackPacketConn::ReadFrom(std::span<uint8_t> p) {
  auto n = Conn->Read(p);
  if (!n.ok()) return n.err();
  return net::Packet{*n, net::UDPAddr(peer)};
}

// Sends the query once and reads until a packet fits it in sender, length and id. There is no
// resend and no timeout of its own: the end of the context closes the socket and so ends the read.
Result<std::vector<uint8_t>> forwarder::sendUDP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  metrics::fwdUDP();
  auto [ipp, ok] = rr.name.IPPort();
  if (!ok) {
    metrics::fwdErrorType();
    return Errorf("unrecognized resolver type %q", rr.name.Addr);
  }
  auto conn = packetConn(ctx, ipp);
  if (!conn.ok()) return conn.err();
  net::PacketConnPtr uc = *conn;
  // The pool closes the socket when the whole query returns, which may happen while this attempt
  // is still reading.
  fq.closeOnCtxDone->Add(uc, [uc] { (void)uc->Close(); });
  // The attempt's own end (a race won over TCP) also wakes the read.
  auto stopClose = AfterFunc(ctx, [uc] { (void)uc->Close(); });
  struct Done {
    net::PacketConnPtr c;
    std::shared_ptr<closePool> p;
    std::function<bool()> stop;
    ~Done() {
      stop();
      p->Remove(c);
      (void)c->Close();
    }
  } done{uc, fq.closeOnCtxDone, stopClose};
  if (auto w = uc->WriteTo(fq.packet, *net::UDPAddr(ipp)); !w.ok()) {
    metrics::fwdUDPErrorWrite();
    if (ctx.Err()) return ctx.Err();
    return w.err();
  }
  metrics::fwdUDPWrote();
  std::vector<uint8_t> buf(udpBufSize);
  for (;;) {
    auto r = uc->ReadFrom(buf);
    if (!r.ok()) {
      // A cancel closes the socket, so the read fails with an error about the closed socket; the
      // context's error gives the real cause. A cancel is also kept out of the read error count.
      if (ctx.Err()) return ctx.Err();
      metrics::fwdUDPErrorRead();
      return r.err();
    }
    netip::AddrPort from = net::AddrPortOf(r->addr);
    // Unmapping lets an IPv4 sender reported in IPv6-mapped form equal the plain IPv4 address.
    if (from.Addr().Unmap() != ipp.Addr().Unmap() || from.Port() != ipp.Port()) {
      metrics::fwdUDPDropSrc();
      // A stray packet is dropped and reading goes on, so it cannot end the attempt before the
      // real answer comes.
      continue;
    }
    if (r->n < dm::HeaderLen) {
      logf_("recv: packet too small (%d bytes)", r->n);
      continue;
    }
    // The length check above must come first, or the id could be left over from an earlier, longer
    // packet in the same buffer.
    if (dm::ID(buf) != fq.txid) {
      metrics::fwdUDPErrorTxid();
      continue;
    }
    size_t n = r->n;
    // The buffer shrinks only now that the packet is accepted; the retries above need it at full
    // size.
    buf.resize(std::min<size_t>(n, maxResponseBytes));
    uint8_t rcode = buf[3] & 0xf;
    // Server failure and refusal become errors that carry the packet. Another upstream can still
    // win, and forwardWithDestChan can pass the packet on if none does.
    if (rcode == dm::RCodeServerFailure) {
      logf_("sendUDP: response code indicating server failure: %d", rcode);
      metrics::fwdUDPErrorServer();
      return Error(std::make_shared<rcodeResponseError>(rcode, std::move(buf)));
    }
    if (rcode == dm::RCodeRefused) {
      logf_("sendUDP: response code indicating refusal: %d", rcode);
      metrics::fwdUDPErrorRefused();
      return Error(std::make_shared<rcodeResponseError>(rcode, std::move(buf)));
    }
    // A full buffer means that 4096 bytes or more arrived and 4095 were kept, so the answer is
    // marked as truncated.
    if (n == udpBufSize) buf[2] |= 0x02;
    checkResponseSizeAndSetTC(buf, fq.packet, fq.family);
    if (buf[2] & 0x02) metrics::fwdTruncated();
    clampEDNSSize(buf, maxResponseBytes);
    metrics::fwdUDPSuccess();
    return buf;
  }
}

Result<net::ConnPtr> forwarder::dialTCP(const Context& ctx, std::string_view network, std::string_view addr) {
  if (ShouldUseRoutes(knobs_)) return dialer_->UserDial(ctx, network, addr);
  return dialer_->SystemDial(ctx, network, addr);
}

// Sends one query on a new connection, with the two-byte length that DNS over TCP puts before each
// message. After the dial there is no time limit of its own; the end of the context closes the
// connection.
Result<std::vector<uint8_t>> forwarder::sendTCP(const Context& ctx, const forwardQuery& fq, const resolverAndDelay& rr) {
  metrics::fwdTCP();
  auto [ipp, ok] = rr.name.IPPort();
  if (!ok) {
    metrics::fwdErrorType();
    return Errorf("unrecognized resolver type %q", rr.name.Addr);
  }
  // The five seconds cover the dial alone, and the timer is released as soon as the dial returns.
  CancelContext dc = WithTimeout(ctx, std::chrono::seconds(5), clock_);
  auto conn = dialTCP(dc.ctx, ipp.Addr().Is4() ? "tcp4" : "tcp6", addrText(ipp));
  dc.cancel();
  if (!conn.ok()) return conn.err();
  net::ConnPtr cn = *conn;
  fq.closeOnCtxDone->Add(cn, [cn] { (void)cn->Close(); });
  auto stopClose = AfterFunc(ctx, [cn] { (void)cn->Close(); });
  struct Done {
    net::ConnPtr c;
    std::shared_ptr<closePool> p;
    std::function<bool()> stop;
    ~Done() {
      stop();
      p->Remove(c);
      (void)c->Close();
    }
  } done{cn, fq.closeOnCtxDone, stopClose};
  std::vector<uint8_t> req;
  req.reserve(fq.packet.size() + 2);
  // High byte first: a query of 300 bytes gets the prefix 01 2c.
  req.push_back(uint8_t(fq.packet.size() >> 8));
  req.push_back(uint8_t(fq.packet.size()));
  req.insert(req.end(), fq.packet.begin(), fq.packet.end());
  if (auto w = cn->Write(req); !w.ok()) {
    metrics::fwdTCPErrorWrite();
    if (ctx.Err()) return ctx.Err();
    return w.err();
  }
  metrics::fwdTCPWrote();
  uint8_t lenb[2];
  if (Error e = io::ReadFull(*cn, lenb)) {
    metrics::fwdTCPErrorRead();
    if (ctx.Err()) return ctx.Err();
    return e;
  }
  // Two length bytes limit the answer to 65,535 bytes, so the size needs no further check before
  // the allocation.
  std::vector<uint8_t> res(size_t(lenb[0] << 8 | lenb[1]));
  if (Error e = io::ReadFull(*cn, res)) {
    metrics::fwdTCPErrorRead();
    if (ctx.Err()) return ctx.Err();
    return e;
  }
  // An answer shorter than a header has no id to read and counts as 0. If the query's id is 0 as
  // well, the check below still treats such an answer as a refusal.
  uint16_t id = res.size() >= dm::HeaderLen ? dm::ID(res) : 0;
  if (id != fq.txid) {
    metrics::fwdTCPErrorTxid();
    return NewError("txid doesn't match");
  }
  uint8_t rcode = res.size() >= dm::HeaderLen ? res[3] & 0xf : dm::RCodeRefused;
  if (rcode == dm::RCodeServerFailure) {
    logf_("sendTCP: response code indicating server failure: %d", rcode);
    metrics::fwdTCPErrorServer();
    return Error(std::make_shared<rcodeResponseError>(rcode, std::move(res)));
  }
  if (rcode == dm::RCodeRefused) {
    logf_("sendTCP: response code indicating refusal: %d", rcode);
    metrics::fwdTCPErrorRefused();
    return Error(std::make_shared<rcodeResponseError>(rcode, std::move(res)));
  }
  metrics::fwdTCPSuccess();
  return res;
}

namespace {
constexpr size_t maxDoHResponseSize = 65535;
}  // namespace

// Posts the raw DNS message and accepts nothing but status 200 with the exact DNS content type.
// The body is returned as it came, including server failure and refusal codes, which do not become
// errors here as they do in sendUDP.
Result<std::vector<uint8_t>> forwarder::sendDoH(const Context& ctx, const std::string& url, const http::Client& c,
                                                std::span<const uint8_t> q) {
  metrics::fwdDoH();
  auto req = http::NewRequest(ctx, "POST", url, http::StringBody(std::string(q.begin(), q.end())), int64_t(q.size()));
  if (!req.ok()) return req.err();
  (*req)->Header.Set("Content-Type", "application/dns-message");
  (*req)->Header.Set("Accept", "application/dns-message");
  (*req)->Header.Set("User-Agent", "corvaned/" + version::Long());
  auto resp = c.Do(*req);
  if (!resp.ok()) {
    metrics::fwdDoHErrorTransport();
    return resp.err();
  }
  auto& r = **resp;
  struct CloseBody {
    http::BodyPtr b;
    ~CloseBody() {
      if (b) (void)b->Close();
    }
  } closeBody{r.Body};
  if (r.StatusCode != 200) {
    metrics::fwdDoHErrorStatus();
    // Wrapping errServerFailure lets Is recognise the failure. There is no DNS packet to pass on,
    // so the client gets a SERVFAIL built by forwardWithDestChan.
    if (r.StatusCode / 100 == 5) return Errorf("%w: %s", errServerFailure(), r.Status);
    return NewError(r.Status);
  }
  if (std::string ct = r.Header.Get("Content-Type"); ct != "application/dns-message") {
    metrics::fwdDoHErrorContentType();
    return Errorf("unexpected response Content-Type %q", ct);
  }
  // The server decides the body's size: a DNS message is at most 65,535 bytes, so one byte past
  // that is enough to refuse a longer body without holding it.
  io::LimitedReader limited(*r.Body, maxDoHResponseSize + 1);
  auto body = io::ReadAll(limited);
  if (body.ok() && body->size() > maxDoHResponseSize) {
    body = Errorf("DoH response body exceeds %d bytes", maxDoHResponseSize);
  }
  if (!body.ok()) {
    metrics::fwdDoHErrorBody();
    return body.err();
  }
  std::vector<uint8_t> out(body->begin(), body->end());
  if (out.size() >= dm::HeaderLen && (out[2] & 0x02)) metrics::fwdTruncated();
  return out;
}

// Finds or builds the client for a DoH URL, all under the lock, so two queries cannot build one
// for the same key. Addresses come from the public table, then from the resolver's bootstrap list,
// then from a host that is itself an address; with none of these the result is null, which send
// reports. The client's dial function uses this forwarder, so it must not be used after the
// forwarder is gone.
std::shared_ptr<http::Client> forwarder::getDoHClientForResolver(const dnstype::Resolver& r) {
  MutexLock l(mu_);
  auto tableIPs = publicdns::DoHIPsOfBase(r.Addr);
  std::string key = r.Addr;
  if (!r.BootstrapResolution.empty() && tableIPs.empty()) {
    // The bootstrap addresses decide where the client connects, so they belong to the key. The
    // zero byte keeps them apart from the URL, and the same URL with another list gets its own
    // client.
    key.push_back('\0');
    for (size_t i = 0; i < r.BootstrapResolution.size(); i++) {
      if (i) key += ",";
      key += r.BootstrapResolution[i].String();
    }
  }
  if (auto it = dohClient_.find(key); it != dohClient_.end()) return it->second;
  auto u = http::URL::Parse(r.Addr);
  if (!u.ok()) return nullptr;
  std::vector<netip::Addr> ips = tableIPs;
  if (ips.empty()) ips = r.BootstrapResolution;
  if (ips.empty()) {
    auto ip = netip::ParseAddr(u->Hostname());
    if (!ip.ok()) return nullptr;
    ips.push_back(*ip);
  }
  std::string port = u->Port().empty() ? "443" : u->Port();
  auto t = std::make_shared<http::Transport>();
  auto tc = std::make_shared<tls::Config>();
  tc->MinVersion = tls::VersionTLS13;
  // Connections go to bare addresses, so the certificate has to be checked against the name from
  // the URL.
  tc->ServerName = u->Hostname();
  tc->RootCAs = dohRootsForTest;
  t->TLSClientConfig = tc;
  t->ForceAttemptHTTP2 = true;
  t->IdleConnTimeout = std::chrono::seconds(10);
  t->ResponseHeaderTimeout = std::chrono::seconds(10);
  t->MaxIdleConnsPerHost = 1;
  // The host is never looked up: its addresses are fixed, tried in order.
  t->DialContext = [this, ips, port](const Context& ctx, std::string_view network,
                                     std::string_view) -> Result<net::ConnPtr> {
    if (network.substr(0, 3) != "tcp") return Errorf("unexpected network %q", network);
    // If no address can be reached, the first error is returned. The list is not empty at this
    // point, so there is one to return.
    Error first;
    for (const auto& ip : ips) {
      std::string a = ip.Is6() ? "[" + ip.String() + "]:" + port : ip.String() + ":" + port;
      auto c = dialTCP(ctx, ip.Is4() ? "tcp4" : "tcp6", a);
      if (c.ok()) return c;
      if (!first) first = c.err();
    }
    return first;
  };
  auto client = std::make_shared<http::Client>();
  client->Transport = t;
  dohClient_[key] = client;
  return client;
}

}  // namespace hollin::resolver
