#include "internal/harmony/proxy.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/http/request.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "internal/core/conn.h"
#include "internal/core/netutil/dns.h"
#include "internal/harmony/log.h"
#include "net/cvdial/cvdial.h"

namespace hollin::harmony {

struct Proxy::State {
  std::shared_ptr<net::TCPListener> ln;
  cvnet::EmbeddedNodePtr srv;
  Signal ready;
  std::shared_ptr<const HostMap> hostMap;
  Logf logf;
  ProxyOptions opts;
  // Ended by Close, with the dials and name lookups of live connections.
  Context ctx = Background();
  CancelFunc cancel;

  Signal closing;
  Signal acceptDone;
  WaitGroup conns;
  Once closeOnce;
  Error closeErr;

  Mutex mu;
  bool closed HOLLIN_GUARDED_BY(mu) = false;
  uint64_t nextID HOLLIN_GUARDED_BY(mu) = 0;
  // The client connection of every connection task, and its upstream once dialed: Close closes
  // them all.
  std::map<uint64_t, std::vector<net::ConnPtr>> live HOLLIN_GUARDED_BY(mu);

  // Adds c to connection id's set; false (and c left alone) once Close has begun.
  bool Track(uint64_t id, const net::ConnPtr& c) {
    MutexLock l(mu);
    if (closed) return false;
    live[id].push_back(c);
    return true;
  }
  void Untrack(uint64_t id) {
    MutexLock l(mu);
    live.erase(id);
  }
};

namespace {

void CloseBoth(const net::ConnPtr& a, const net::ConnPtr& b) {
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}

// Waits for the ready signal; false when the wait ran out, or the proxy closed, first.
bool WaitReady(const Proxy::State& st) {
  if (st.ready.Closed()) return true;
  return Select({OnSignal(st.ready), OnSignal(st.closing),
                 OnTimeout(st.opts.readyWait, {}, st.opts.clock)}) == 0;
}

// Whether a plain request's target can be written upstream in origin form: a path (or "*"),
// possibly taken from an absolute URI, but no opaque form such as "h:p".
bool HasOriginForm(const http::URL& u) {
  return u.Opaque.empty() && (u.Path.empty() || u.Path[0] == '/' || u.Path == "*");
}

// Where to dial for authority: the host map's address, else the node's DNS answer, else the
// authority as it is, for the node's dialer to resolve.
std::string DialAddress(const Proxy::State& st, const std::string& authority) {
  auto hp = net::SplitHostPort(authority);
  if (!hp.ok()) return authority;
  if (st.hostMap) {
    if (auto mapped = core::LookupHostMap(*st.hostMap, hp->host)) return net::JoinHostPort(*mapped, hp->port);
  }
  if (netip::ParseAddr(hp->host).ok()) return authority;
  auto ip = resolveVellnetName(*st.srv, hp->host, st.ctx);
  if (!ip.ok()) {
    st.logf("proxy resolve %s: QuillDNS 失败（%v），交给宿主解析", hp->host, ip.err());
    return authority;
  }
  return net::JoinHostPort(ip->String(), hp->port);
}

// The node itself: its service addresses and its own addresses, unmapped, any port. Its web
// interface, DNS and peer API are not open to every app on the device.
bool IsNodeAddr(cvnet::EmbeddedNode& srv, netip::Addr ip) {
  ip = ip.Unmap().WithZone("");
  if (cvdial::IsServiceIP(ip)) return true;
  auto [v4, v6] = srv.CorvaneIPs();
  return (v4.IsValid() && ip == v4) || (v6.IsValid() && ip == v6);
}

// Dials dialAddr through the node, unless it is the node itself (as mapped, looked up or
// written): that fails as a dial with cvdial::ErrNodeTarget(). A name left to the node's dialer
// carries the mark under which the dialer refuses the same once the name resolves.
Result<net::ConnPtr> DialTarget(const Proxy::State& st, const std::string& dialAddr) {
  if (auto hp = net::SplitHostPort(dialAddr); hp.ok()) {
    if (auto ip = netip::ParseAddr(hp->host); ip.ok() && IsNodeAddr(*st.srv, *ip)) {
      return cvdial::ErrNodeTarget();
    }
  }
  // Weak: the mark must not keep the node alive through a context something holds on to.
  Context ctx = cvdial::RefuseNodeTargets(st.ctx, [w = std::weak_ptr(st.srv)](netip::Addr ip) {
    auto srv = w.lock();
    return srv && IsNodeAddr(*srv, ip);
  });
  return st.srv->Dial(ctx, "tcp", dialAddr);
}

void Tunnel(Proxy::State& st, net::ConnPtr client, net::BufferedReader& br, net::ConnPtr upstream) {
  if (Error e = net::WriteString(*client, ProxyReplyEstablished)) {
    CloseBoth(client, upstream);
    return;
  }
  // One direction in a task of its own, the other on this one.
  Signal downDone;
  Error err = st.conns.TryGo("proxy.pumpDown", [downDone, client, upstream]() mutable {
    (void)net::Copy(*client, *upstream);
    core::CloseWrite(client);
    downDone.Close();
  });
  if (err) {
    CloseBoth(client, upstream);
    return;
  }
  // The client's reader goes first: it holds whatever arrived with the request head.
  (void)net::Copy(*upstream, br);
  core::CloseWrite(upstream);
  downDone.Wait();
  CloseBoth(client, upstream);
}

void Forward(net::ConnPtr client, http::Request& req, net::ConnPtr upstream, const Logf& logf) {
  req.Close = true;
  req.Header.Del("Proxy-Connection");
  req.Header.Del("Proxy-Authorization");
  if (Error e = http::WriteRequest(*upstream, req)) {
    logf("proxy write %s: %v", req.Host, e);
    (void)net::WriteString(*client, ProxyReplyBadGateway);
    CloseBoth(client, upstream);
    return;
  }
  auto n = net::Copy(*client, *upstream);
  if (!n.ok()) logf("proxy copy %s: %v", req.Host, n.err());
  CloseBoth(client, upstream);
}

void handleProxy(net::ConnPtr client, Proxy::State& st, uint64_t id) {
  net::BufferedReader br(client.get(), 4096);
  auto parsed = http::ReadRequest(br, ProxyMaxHeadBytes);
  if (!parsed.ok()) {
    (void)client->Close();
    return;
  }
  http::Request& req = **parsed;
  bool isConnect = req.Method == "CONNECT";
  if (!isConnect && !HasOriginForm(req.URL)) {
    (void)client->Close();
    return;
  }

  if (!WaitReady(st)) {
    (void)net::WriteString(*client, ProxyReplyNotReady);
    (void)client->Close();
    return;
  }

  std::string authority = isConnect ? req.RequestURI : req.Host;
  std::string dialAddr = DialAddress(st, authority);

  st.logf("PROXYREQ begin %s %s -> %s", req.Method, req.Host, dialAddr);
  auto start = std::chrono::steady_clock::now();
  auto dialed = DialTarget(st, dialAddr);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Error dialErr = dialed.ok() ? Error() : dialed.err();
  st.logf("PROXYREQ dial done %s %s err=%v in=%dms", req.Method, req.Host, dialErr, ms);
  if (dialErr) {
    st.logf("proxy dial %s (-> %s): %v", req.Host, dialAddr, dialErr);
    (void)net::WriteString(*client, ProxyReplyBadGateway);
    (void)client->Close();
    return;
  }
  if (!st.Track(id, *dialed)) {
    CloseBoth(client, *dialed);
    return;
  }
  if (isConnect) {
    Tunnel(st, client, br, *dialed);
  } else {
    Forward(client, req, *dialed, st.logf);
  }
}

// Accept failures that pass once connections end or memory frees up.
bool TemporaryAcceptError(const Error& err) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    if (Is(err, ErrnoErr(code))) return true;
  }
  return false;
}

void AcceptLoop(const std::shared_ptr<Proxy::State>& st) {
  Duration pause{0};
  for (;;) {
    auto c = st->ln->Accept();
    if (!c.ok()) {
      if (st->closing.Closed() || !TemporaryAcceptError(c.err())) return;
      pause = pause == Duration(0) ? ProxyAcceptRetryFirst : std::min(2 * pause, ProxyAcceptRetryMax);
      st->logf("proxy accept: %v; retrying in %v", c.err(), pause);
      if (Select({OnSignal(st->closing), OnTimeout(pause, {}, st->opts.clock)}) == 0) return;
      continue;
    }
    pause = Duration(0);
    net::ConnPtr conn = *c;
    uint64_t id = 0;
    bool refused = false;
    {
      MutexLock l(st->mu);
      if (st->closed || st->live.size() >= st->opts.maxConns) {
        refused = true;
      } else {
        id = st->nextID++;
        st->live[id].push_back(conn);
      }
    }
    if (refused) {
      (void)conn->Close();
      continue;
    }
    Error err = st->conns.TryGo("proxy.conn", [st, conn, id] {
      handleProxy(conn, *st, id);
      st->Untrack(id);
    });
    if (err) {
      st->Untrack(id);
      (void)conn->Close();
    }
  }
}

}  // namespace

Proxy::~Proxy() { (void)Close(); }

Result<net::ConnPtr> Proxy::Accept() { return net::ErrUnsupported(); }

Error Proxy::Close() {
  st_->closeOnce.Do([this] {
    st_->closing.Close();
    st_->closeErr = st_->ln->Close();
    st_->cancel();
    std::vector<net::ConnPtr> open;
    {
      MutexLock l(st_->mu);
      st_->closed = true;
      for (auto& [id, cs] : st_->live) open.insert(open.end(), cs.begin(), cs.end());
    }
    for (const net::ConnPtr& c : open) (void)c->Close();
    st_->acceptDone.Wait();
    st_->conns.Wait();
  });
  return st_->closeErr;
}

void Proxy::Wait() {
  st_->acceptDone.Wait();
  st_->conns.Wait();
}

net::AddrPtr Proxy::Addr() const { return st_->ln->Addr(); }

size_t Proxy::LiveConns() const {
  MutexLock l(st_->mu);
  return st_->live.size();
}

HostMap parseHostMap(std::string_view text) { return core::parseHostMap(text); }

Result<std::shared_ptr<Proxy>> listenProxy(std::string_view listenAddr, cvnet::EmbeddedNodePtr srv,
                                           Signal readyCh, std::shared_ptr<const HostMap> hostMap,
                                           ProxyOptions opts) {
  auto ln = net::Listen("tcp", listenAddr);
  if (!ln.ok()) {
    opts.logf("proxy listen failed %s: %v", listenAddr, ln.err());
    return ln.err();
  }
  auto st = std::make_shared<Proxy::State>();
  st->ln = *ln;
  st->srv = std::move(srv);
  st->ready = std::move(readyCh);
  st->hostMap = std::move(hostMap);
  st->logf = opts.logf;
  st->opts = std::move(opts);
  auto [ctx, cancel] = WithCancel(Background());
  st->ctx = ctx;
  st->cancel = cancel;
  st->logf("proxy listening: %s", listenAddr);
  Go("proxy.accept", [st] {
    AcceptLoop(st);
    st->acceptDone.Close();
  });
  return std::make_shared<Proxy>(st);
}

Result<net::ListenerPtr> startProxy(std::string_view listenAddr, cvnet::EmbeddedNodePtr srv,
                                    Signal readyCh, std::shared_ptr<const HostMap> hostMap) {
  ProxyOptions opts;
  opts.logf = BlogLogf();
  if (auto [n, ok] = envknob::LookupInt("QXLINK_PROXY_MAX_CONNS"); ok && n > 0) opts.maxConns = size_t(n);
  auto p = listenProxy(listenAddr, std::move(srv), std::move(readyCh), std::move(hostMap), std::move(opts));
  if (!p.ok()) return p.err();
  return net::ListenerPtr(*p);
}

Result<netip::Addr> netstackLookupAt(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype,
                                     std::string_view resolver, const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, VellnetDNSTimeout);
  struct Release {
    CancelFunc cancel;
    net::ConnPtr conn;
    ~Release() {
      if (conn) (void)conn->Close();
      cancel();
    }
  } release{cancel, nullptr};

  auto c = srv.Dial(ctx, "udp", resolver);
  if (!c.ok()) return c.err();
  release.conn = *c;
  (void)(*c)->SetDeadline(Now().Add(VellnetDNSTimeout));
  auto q = netutil::BuildQuery(name, qtype);
  if (!q.ok()) return q.err();
  if (auto w = (*c)->Write(q->msg); !w.ok()) return w.err();
  std::vector<uint8_t> buf(1500);
  auto n = (*c)->Read(buf);
  if (!n.ok()) return n.err();
  return netutil::ParseAnswer(std::span<const uint8_t>(buf.data(), *n), q->id, name, qtype);
}

Result<netip::Addr> netstackLookup(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype,
                                   const Context& ctx) {
  return netstackLookupAt(srv, name, qtype, VellnetDNSAddr, ctx);
}

Result<netip::Addr> resolveVellnetName(cvnet::EmbeddedNode& srv, std::string_view name, const Context& ctx) {
  auto a = netstackLookup(srv, name, netutil::TypeA, ctx);
  if (a.ok()) return a;
  auto aaaa = netstackLookup(srv, name, netutil::TypeAAAA, ctx);
  if (aaaa.ok()) return aaaa;
  return Errorf("A: %v; AAAA: %v", a.err(), aaaa.err());
}

}  // namespace hollin::harmony
