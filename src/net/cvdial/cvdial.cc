#include "net/cvdial/cvdial.h"

#include <algorithm>
#include <set>

#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/net/io.h"
#include "base/net/resolver.h"
#include "base/select.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netutil/netutil.h"
#include "net/netx/netx.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::cvdial {

namespace {

struct Metrics {
  clientmetric::Metric* closes = clientmetric::NewCounter("cvdial_linkchange_closes");
  clientmetric::Metric* noDefault = clientmetric::NewCounter("cvdial_changedelta_no_default_route");
};
Metrics& M() {
  static Metrics* m = new Metrics();
  return *m;
}

const envknob::BoolKnob& preferIPv6() {
  static const auto k = envknob::RegisterBool("CV_DEBUG_PREFER_IPV6_USERDIAL");
  return k;
}

const Error& errNotInitialized() {
  static const Error& e = *new Error(NewError("Dialer not initialized correctly"));
  return e;
}
const Error& errUnresolved() {
  static const Error& e = *new Error(NewError("address well formed but not resolved"));
  return e;
}

// The mark of RefuseNodeTargets: what else counts as the node (may be empty).
struct nodeRefusal {
  std::function<bool(netip::Addr)> also;
};
constexpr ContextKey<nodeRefusal> kNodeRefusal{"cvdial.refuseNodeTargets"};

// Whether ctx's mark refuses ip (a service address, or one its own test names).
bool refusedHere(const Context& ctx, netip::Addr ip) {
  const nodeRefusal* r = ctx.Value(kNodeRefusal);
  if (!r) return false;
  return IsServiceIP(ip) || (r->also && r->also(ip.Unmap().WithZone("")));
}

netip::AddrPort unmapped(netip::AddrPort ap) {
  return ap.Addr().Is4In6() ? netip::AddrPortFrom(ap.Addr().Unmap(), ap.Port()) : ap;
}

std::optional<netip::AddrPort> literalOf(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return std::nullopt;
  auto ip = netip::ParseAddr(hp->host);
  auto port = ParseUint(hp->port, 10, 16);
  if (!ip || !port) return std::nullopt;
  return netip::AddrPortFrom(*ip, static_cast<uint16_t>(*port));
}

Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.err();
  bool digits = !hp->port.empty() && std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto port = digits ? ParseUint(hp->port, 10, 16) : Result<uint64_t>(NewError("bad"));
  if (!port) return Errorf("invalid port in address %q", address);
  return std::make_pair(hp->host, static_cast<uint16_t>(*port));
}

std::string canonMapKey(std::string_view host) {
  std::string s(host);
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isTCP(const net::AddrPtr& a) { return a && a->Network() == "tcp"; }

// The tracked connection SystemDial returns: closing it forgets it and closes it on a task of its
// own, so Close never waits on the network.
class sysConn final : public net::Conn {
 public:
  sysConn(net::ConnPtr c, int64_t id, std::weak_ptr<Dialer> d, Dialer* raw)
      : c_(std::move(c)), id_(id), d_(std::move(d)), raw_(raw) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override;
  Error CloseWrite() override {
    Error e = c_->CloseWrite();
    return Is(e, net::ErrUnsupported()) ? Error() : e;
  }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  int64_t id_;
  std::weak_ptr<Dialer> d_;
  Dialer* raw_;  // for dialers not owned by a shared_ptr
};

Error sysConn::Close() {
  if (auto d = d_.lock()) d->closeSysConn(id_);
  else if (raw_) raw_->closeSysConn(id_);
  return {};
}

}  // namespace

bool IsServiceIP(netip::Addr ip) {
  ip = ip.Unmap().WithZone("");
  return ip == cvaddr::CorvaneServiceIP() || ip == cvaddr::CorvaneServiceIPv6();
}

const Error& ErrNodeTarget() {
  static const Error& e = *new Error(NewError("cvdial: dial to the node itself refused"));
  return e;
}

Context RefuseNodeTargets(const Context& ctx, std::function<bool(netip::Addr)> alsoRefuse) {
  return WithValue(ctx, kNodeRefusal, nodeRefusal{std::move(alsoRefuse)});
}

bool RefusesNodeTargets(const Context& ctx) { return ctx.Value(kNodeRefusal) != nullptr; }

OSDialSeam& Dialer::Seam() {
  static OSDialSeam* s = new OSDialSeam();
  return *s;
}

Dialer::Dialer() { M(); }

Dialer::~Dialer() {
  (void)Close();
  closers_.Wait();
}

void Dialer::SetTUNName(std::string name) {
  MutexLock l(mu_);
  tunName_ = std::move(name);
}

netmon::Monitor* Dialer::NetMon() {
  MutexLock l(mu_);
  return netMon_;
}

void Dialer::closeBusMonitor() {
  eventbus::Monitor m;
  {
    MutexLock l(mu_);
    m = eventBusSubs_;
    eventBusSubs_ = eventbus::Monitor();
  }
  m.Close();
}

void Dialer::SetNetMon(netmon::Monitor* m) {
  std::function<void()> oldUnreg;
  bool endBus = false;
  {
    MutexLock l(mu_);
    if (m == netMon_) return;
    oldUnreg = std::move(netMonUnregister_);
    netMonUnregister_ = nullptr;
    netMon_ = m;
    if (eventClient_) {
      eventClient_ = eventbus::Client();
      endBus = true;
    }
  }
  if (oldUnreg) closers_.Go("cvdial.unregister", std::move(oldUnreg));
  if (endBus) closeBusMonitor();
  if (!m) return;
  auto unreg = m->RegisterChangeCallback([this](const netmon::ChangeDelta& d) { linkChanged(d); });
  MutexLock l(mu_);
  netMonUnregister_ = std::move(unreg);
}

void Dialer::SetBus(const eventbus::Bus& bus) {
  MutexLock l(mu_);
  if (bus_ == bus) return;
  if (bus_) Fatal("different eventbus has already been set");
  if (netMonUnregister_) {
    netMonUnregister_();
    netMonUnregister_ = nullptr;
  }
  bus_ = bus;
  eventClient_ = bus.Client("cvdial.Dialer");
  // Subscribed here, not in the task: the client may be closed before the task runs.
  auto sub = eventbus::Subscribe<netmon::ChangeDelta>(eventClient_);
  eventBusSubs_ = eventClient_.Monitor([this, sub](const eventbus::Client& c) {
    for (;;) {
      std::optional<netmon::ChangeDelta> d;
      bool done = false;
      Select({OnSignal(c.Done(), [&] { done = true; }),
              OnRecv(sub.Events(), [&](std::optional<netmon::ChangeDelta> v) { d = std::move(v); })});
      if (done || !d) return;
      linkChanged(*d);
    }
  });
}

void Dialer::SetRoutes(const std::vector<netip::Prefix>& nodeRoutes, const std::vector<netip::Prefix>& localRoutes) {
  if (nodeRoutes.empty() && localRoutes.empty()) {
    routes_.Store(nullptr);
    return;
  }
  std::vector<std::pair<netip::Prefix, uint8_t>> entries;
  std::set<netip::Prefix> distinct;
  for (const auto& p : nodeRoutes) {
    entries.emplace_back(p, true);
    distinct.insert(p);
  }
  for (const auto& p : localRoutes) {
    entries.emplace_back(p, false);
    distinct.insert(p);
  }
  Logf("cvdial: routes, %d", distinct.size());
  routes_.Store(std::make_shared<const netip::PrefixTable<uint8_t>>(std::move(entries)));
}

void Dialer::SetExitDNSDoH(std::string baseURL) {
  MutexLock l(mu_);
  if (exitDNSDoHBase_ == baseURL) return;
  exitDNSDoHBase_ = std::move(baseURL);
  if (!exitDNSDoHBase_.empty() && !dnsCache_) dnsCache_ = std::make_shared<dnscache::MessageCache>();
  else if (dnsCache_) dnsCache_->Flush();
}

void Dialer::SetResolveQuillDNS(ResolveFunc f) {
  resolveQuillDNS_.Store(f ? std::make_shared<const ResolveFunc>(std::move(f)) : nullptr);
}

Result<net::ConnPtr> Dialer::osDial(const Context& ctx, std::string_view network, std::string_view address,
                                    const net::Dialer& d) {
  if (auto& s = Seam(); s.Dial) return s.Dial(ctx, network, address);
  return d.DialContext(ctx, network, address);
}

Result<net::ConnPtr> Dialer::serviceDial(const Context& ctx, std::string_view network, netip::AddrPort ap) {
  auto h = hooks_.Load();
  if (!h || !h->NetstackDialTCP || !h->NetstackDialUDP) return errNotInitialized();
  if (network.starts_with("udp")) return h->NetstackDialUDP(ctx, ap);
  return h->NetstackDialTCP(ctx, ap);
}

Result<net::ConnPtr> Dialer::SystemDial(const Context& ctx, std::string_view network, std::string_view address) {
  bool closed;
  netmon::Monitor* nm;
  {
    MutexLock l(mu_);
    nm = netMon_;
    closed = closed_;
  }
  if (!nm) return NewError("SystemDial requires a netmon.Monitor; call SetNetMon first");
  if (closed) return net::ErrClosed();
  if (auto lit = literalOf(address); lit && IsServiceIP(lit->Addr())) return serviceDial(ctx, network, *lit);
  Result<net::ConnPtr> c = NewError("unreachable");
  if (!envknob::Getenv("CVNET_PLAIN_SYSTEM_DIAL").empty()) {
    if (Logf) Logf("PLAINDIAL start %s %s", network, address);
    c = osDial(ctx, network, address, net::Dialer{});
    if (Logf) Logf("PLAINDIAL done %s %s err=%v", network, address, c ? Error() : c.err());
  } else if (auto& s = Seam(); s.Dial) {
    c = s.Dial(ctx, network, address);
  } else {
    netnsOnce_.Do([&] { netnsDialer_ = netns::NewDialer(Logf, nm); });
    c = netnsDialer_->DialContext(ctx, network, address);
  }
  if (!c) return c.err();
  MutexLock l(mu_);
  int64_t id = nextSysConnID_++;
  activeSysConns_[id] = *c;
  std::weak_ptr<Dialer> self = weak_from_this();
  return net::ConnPtr(std::make_shared<sysConn>(*c, id, self, self.expired() ? this : nullptr));
}

void Dialer::closeSysConn(int64_t id) {
  MutexLock l(mu_);
  auto it = activeSysConns_.find(id);
  if (it == activeSysConns_.end()) return;
  net::ConnPtr c = it->second;
  activeSysConns_.erase(it);
  closers_.Go("cvdial.closeSysConn", [c] { (void)c->Close(); });
}

void Dialer::linkChanged(const netmon::ChangeDelta& d) {
  if (d.DefaultRouteInterface.empty()) M().noDefault->Add(1);
  int closed = 0;
  MutexLock l(mu_);
  for (auto it = activeSysConns_.begin(); it != activeSysConns_.end();) {
    const net::ConnPtr& c = it->second;
    net::AddrPtr la = c->LocalAddr(), ra = c->RemoteAddr();
    bool affects = isTCP(la) && isTCP(ra) && !d.IsInitialState &&
                   (d.DefaultInterfaceChanged || d.HasPACOrProxyConfigChanged || d.DefaultRouteInterface.empty() ||
                    d.InterfaceIPDisappeared(net::AddrPortOf(la).Addr()));
    if (!affects) {
      ++it;
      continue;
    }
    Logf("cvdial: closing system connection %v->%v due to link change", la->String(), ra->String());
    closers_.Go("cvdial.linkChangeClose", [c] { (void)c->Close(); });
    it = activeSysConns_.erase(it);
    closed++;
  }
  if (closed > 0) M().closes->Add(1);
}

size_t Dialer::numTrackedForTest() {
  MutexLock l(mu_);
  return activeSysConns_.size();
}

// ---- user dials ----

Result<netip::AddrPort> Dialer::resolveAddr(std::string_view network, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.err();
  if (auto ip = netip::ParseAddr(hp->first)) return netip::AddrPortFrom(ip->Unmap(), hp->second);
  if (auto f = resolveQuillDNS_.Load()) {
    auto [ip, ok] = (*f)(canonMapKey(hp->first), network);
    if (ok) return netip::AddrPortFrom(ip.Unmap(), hp->second);
  }
  return errUnresolved();
}

Result<std::vector<netip::AddrPort>> Dialer::userDialResolveAll(const Context& ctx, std::string_view network,
                                                                std::string_view address) {
  std::string base;
  std::shared_ptr<dnscache::MessageCache> cache;
  {
    MutexLock l(mu_);
    base = exitDNSDoHBase_;
    cache = dnsCache_;
  }
  auto one = resolveAddr(network, address);
  if (one) return std::vector<netip::AddrPort>{*one};
  if (one.err() != errUnresolved()) return one.err();
  auto hp = splitHostPort(address);
  if (!hp) return hp.err();
  auto r = std::make_shared<net::Resolver>(*net::DefaultResolver());
  if (!base.empty()) {
    r->PreferGo = true;
    auto client = PeerAPIHTTPClient();
    r->Dial = [base, client, cache](const Context& c, std::string_view, std::string_view) -> Result<net::ConnPtr> {
      return NewDoHConn(c, base, client, cache);
    };
  }
  std::string_view fam = network.ends_with("4") ? "ip4" : network.ends_with("6") ? "ip6" : "ip";
  auto ips = r->LookupNetIP(ctx, fam, hp->first);
  if (!ips) return ips.err();
  std::vector<netip::AddrPort> out;
  for (const auto& ip : *ips)
    if (ip.IsValid()) out.push_back(netip::AddrPortFrom(ip.Unmap(), hp->second));
  if (out.empty()) return Errorf("DNS lookup returned no results for %q", hp->first);
  if (preferIPv6()())
    std::stable_partition(out.begin(), out.end(), [](const netip::AddrPort& a) { return a.Addr().Is6(); });
  return out;
}

Result<net::ConnPtr> Dialer::peerDial(const Context& ctx, std::string_view network, std::string_view address) {
  net::Dialer d;
  d.Timeout = std::chrono::seconds(30);
  d.KeepAlive = std::chrono::seconds(30);
  return osDial(ctx, network, address, d);
}

Result<net::ConnPtr> Dialer::dialOneUser(const Context& ctx, std::string_view network, netip::AddrPort ap) {
  // A peer written as ::ffff:a.b.c.d is the IPv4 peer: matched as written it is no peer, and
  // would leave on the device's network in clear.
  ap = unmapped(ap);
  if (refusedHere(ctx, ap.Addr())) return ErrNodeTarget();
  if (IsServiceIP(ap.Addr())) return serviceDial(ctx, network, ap);
  auto h = hooks_.Load();
  if (h && h->UseNetstackForIP && h->UseNetstackForIP(ap.Addr())) {
    if (!h->NetstackDialTCP || !h->NetstackDialUDP) return errNotInitialized();
    if (network.starts_with("udp")) return h->NetstackDialUDP(ctx, ap);
    return h->NetstackDialTCP(ctx, ap);
  }
  if (auto rt = routes_.Load()) {
    const uint8_t* v = rt->Lookup(ap.Addr());
    if (v && *v) return peerDial(ctx, network, ap.String());
    return SystemDial(ctx, network, ap.String());
  }
  return osDial(ctx, network, ap.String(), net::Dialer{});
}

Result<net::ConnPtr> Dialer::UserDial(const Context& ctx, std::string_view network, std::string_view address) {
  if (auto lit = literalOf(address); lit && IsServiceIP(lit->Addr())) {
    if (refusedHere(ctx, lit->Addr())) return ErrNodeTarget();
    return serviceDial(ctx, network, *lit);
  }
  auto addrs = userDialResolveAll(ctx, network, address);
  if (!addrs) return addrs.err();
  if (addrs->size() > 1 && !network.starts_with("udp")) {
    return netx::RaceDial(
        ctx, *addrs,
        [this](const Context& c, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
          auto ap = literalOf(a);
          if (!ap) return Errorf("bad address %q", a);
          return dialOneUser(c, "tcp", *ap);
        },
        std::chrono::milliseconds(300), clock);
  }
  return dialOneUser(ctx, network, (*addrs)[0]);
}

Result<Plan> Dialer::UserDialPlan(const Context& ctx, std::string_view network, std::string_view address) {
  auto addrs = userDialResolveAll(ctx, network, address);
  if (!addrs) return addrs.err();
  netip::AddrPort ap = unmapped((*addrs)[0]);
  if (IsServiceIP(ap.Addr())) return Plan{ap, true};
  auto h = hooks_.Load();
  if (h && h->UseNetstackForIP && h->UseNetstackForIP(ap.Addr())) return Plan{ap, true};
  if (auto rt = routes_.Load()) {
    const uint8_t* v = rt->Lookup(ap.Addr());
    return Plan{ap, v && *v};
  }
  return Plan{ap, false};
}

Result<net::ConnPtr> Dialer::dialPeerAPI(const Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Errorf("peerAPI dial requires tcp; %q not supported", network);
  auto lit = literalOf(address);
  if (!lit) {
    auto ap = netip::ParseAddrPort(address);
    return Errorf("peerAPI dial requires ip:port, not name resolution: %w", ap ? NewError("bad port") : ap.err());
  }
  lit = unmapped(*lit);
  if (IsServiceIP(lit->Addr())) return serviceDial(ctx, network, *lit);
  auto h = hooks_.Load();
  if (h && h->UseNetstackForIP && h->UseNetstackForIP(lit->Addr())) {
    if (!h->NetstackDialTCP) return errNotInitialized();
    return h->NetstackDialTCP(ctx, *lit);
  }
  return peerDial(ctx, network, lit->String());
}

std::shared_ptr<http::Client> Dialer::PeerAPIHTTPClient() {
  peerClientOnce_.Do([&] {
    peerTransport_ = netutil::NewDefaultTransport();
    peerTransport_->Proxy = nullptr;
    peerTransport_->DialContext = [this](const Context& c, std::string_view n, std::string_view a) {
      return dialPeerAPI(c, n, a);
    };
    peerClient_ = std::make_shared<http::Client>();
    peerClient_->Transport = peerTransport_;
  });
  return peerClient_;
}

std::shared_ptr<http::Transport> Dialer::PeerAPITransport() {
  PeerAPIHTTPClient();
  return peerTransport_;
}

Error Dialer::Close() {
  closeBusMonitor();
  std::map<int64_t, net::ConnPtr> conns;
  {
    MutexLock l(mu_);
    closed_ = true;
    eventClient_ = eventbus::Client();
    if (netMonUnregister_) {
      netMonUnregister_();
      netMonUnregister_ = nullptr;
    }
    conns.swap(activeSysConns_);
    for (auto& [_, c] : conns) (void)c->Close();
  }
  PeerAPITransport()->CloseIdleConnections();
  return {};
}

void Dialer::ProbeLocks() { MutexLock l(mu_); }

// ---- DNS over HTTPS ----

namespace {

class DoHConn final : public net::Conn {
 public:
  DoHConn(Context ctx, std::string base, std::shared_ptr<http::Client> client,
          std::shared_ptr<dnscache::MessageCache> cache)
      : ctx_(std::move(ctx)), base_(std::move(base)), client_(std::move(client)), cache_(std::move(cache)) {}

  Result<size_t> Write(std::span<const uint8_t> q) override {
    if (cache_) {
      std::string hit;
      if (!cache_->ReplyFromCache(hit, q)) {
        rbuf_ = std::move(hit);
        off_ = 0;
        return q.size();
      }
      rbuf_.clear();
      off_ = 0;
    }
    auto req = http::NewRequest(ctx_, "POST", base_,
                                http::StringBody(std::string(reinterpret_cast<const char*>(q.data()), q.size())),
                                static_cast<int64_t>(q.size()));
    if (!req) return req.err();
    (*req)->Header.Set("Content-Type", "application/dns-message");
    http::Client def;
    const http::Client& c = client_ ? *client_ : def;
    auto resp = c.Do(*req);
    if (!resp) return resp.err();
    struct Closer {
      http::BodyPtr b;
      ~Closer() { (void)b->Close(); }
    } closer{(*resp)->Body};
    if ((*resp)->StatusCode != 200) return NewError((*resp)->Status);
    std::string ct = (*resp)->Header.Get("Content-Type");
    if (ct != "application/dns-message") return Errorf("unexpected response Content-Type %q", ct);
    // The server (an exit node, a peer) decides the body's size: one byte past the largest DNS
    // message is enough to refuse a longer body without holding it.
    constexpr size_t maxResponse = 65535;
    net::LimitedReader limited(*(*resp)->Body, maxResponse + 1);
    auto body = net::ReadAll(limited);
    if (!body) return body.err();
    if (body->size() > maxResponse) return Errorf("DoH response body exceeds %d bytes", maxResponse);
    rbuf_ += *body;
    if (cache_) {
      std::string_view unread = std::string_view(rbuf_).substr(off_);
      (void)cache_->AddCacheEntry(q, {reinterpret_cast<const uint8_t*>(unread.data()), unread.size()});
    }
    return q.size();
  }

  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return size_t{0};
    if (off_ >= rbuf_.size()) {
      rbuf_.clear();
      off_ = 0;
      return net::ErrEOF();
    }
    size_t n = std::min(p.size(), rbuf_.size() - off_);
    std::copy_n(rbuf_.data() + off_, n, p.data());
    off_ += n;
    return n;
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return net::TextAddr("unused", "unused-todoAddr"); }
  net::AddrPtr RemoteAddr() const override { return net::TextAddr("unused", "unused-todoAddr"); }

 private:
  Context ctx_;
  std::string base_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<dnscache::MessageCache> cache_;
  std::string rbuf_;
  size_t off_ = 0;
};

}  // namespace

net::ConnPtr NewDoHConn(const Context& ctx, std::string baseURL, std::shared_ptr<http::Client> client,
                        std::shared_ptr<dnscache::MessageCache> cache) {
  return std::make_shared<DoHConn>(ctx, std::move(baseURL), std::move(client), std::move(cache));
}

}  // namespace hollin::cvdial
