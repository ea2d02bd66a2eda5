#include "internal/harmony/proxy.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/http/request.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/strconv.h"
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
  // The connections still waiting for their request head, oldest (lowest id) first.
  std::set<uint64_t> awaitingHead HOLLIN_GUARDED_BY(mu);
  // Tasks finishing a refusal to a client of a full proxy.
  std::atomic<int> refusing{0};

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
    awaitingHead.erase(id);
  }
  // The head of connection id is in; false when the connection was closed to make room first.
  bool HeadRead(uint64_t id) {
    MutexLock l(mu);
    return awaitingHead.erase(id) > 0;
  }
};

namespace {

void CloseBoth(const net::ConnPtr& a, const net::ConnPtr& b) {
  if (a) (void)a->Close();
  if (b) (void)b->Close();
}

// Waits for the ready signal; false when the wait ran out, the client went away, or the proxy
// closed, first.
bool WaitReady(const Proxy::State& st, const Signal& clientGone) {
  if (st.ready.Closed()) return true;
  return Select({OnSignal(st.ready), OnSignal(st.closing), OnSignal(clientGone),
                 OnTimeout(st.opts.readyWait, {}, st.opts.clock)}) == 0;
}

// The most a client may send while its request waits, kept for a tunnel's upstream.
constexpr size_t kMaxEarlyBytes = 64 << 10;

// Reads the client while its request waits for the node and its dial: a client that ends its
// stream or fails cancels the wait and the dial. What it sends meanwhile (a tunnel's first bytes)
// is kept, in order, for the upstream. A tunnel's watch then carries the client's bytes upstream
// itself: its read is already waiting, so the hand-over wakes no one and starts no task.
class ClientWatch {
 public:
  ClientWatch(net::ConnPtr client, CancelFunc cancel) : s_(std::make_shared<Shared>()) {
    s_->client = std::move(client);
    s_->cancel = std::move(cancel);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch() { (void)Stop(); }

  // False when no task could be started: the request goes on unwatched.
  bool Start(WaitGroup& wg) {
    Error err = wg.TryGo("proxy.watchClient", [s = s_] { s->Run(); });
    started_ = !err;
    return started_;
  }
  bool Started() const { return started_; }
  const Signal& Gone() const { return s_->gone; }
  // Ends the watch and returns what the client sent meanwhile.
  std::string Stop() {
    if (!started_) return {};
    started_ = false;
    s_->stopping.store(true);
    s_->stop.Close();
    (void)s_->client->SetReadDeadline(Time::Unix(1, 0));
    s_->done.Wait();
    (void)s_->client->SetReadDeadline(Time{});
    MutexLock l(s_->mu);
    return std::move(s_->early);
  }
  // Writes first, then what the client sent meanwhile, to upstream, and has the watch copy the
  // client to it from then on, ending with upstream's write side. False (the watch still
  // running) when the client has gone or the write failed: the caller closes both.
  bool CarryUp(const net::ConnPtr& upstream, const std::string& first) {
    if (!started_) return false;
    // Held across the write, so that nothing the watch reads next can overtake it.
    MutexLock l(s_->mu);
    if (s_->gone.Closed()) return false;
    std::string out = first + s_->early;
    s_->early.clear();
    if (!out.empty() && net::WriteString(*upstream, out)) return false;
    s_->upstream = upstream;
    s_->handed.Close();
    started_ = false;
    return true;
  }
  // Waits for the carried direction to end; a carrying watch is waited for here, not stopped.
  void WaitCarried() const { s_->done.Wait(); }

 private:
  struct Shared {
    net::ConnPtr client;
    CancelFunc cancel;
    std::atomic<bool> stopping{false};
    Signal gone, done, stop, handed;
    Mutex mu;
    std::string early HOLLIN_GUARDED_BY(mu);
    net::ConnPtr upstream HOLLIN_GUARDED_BY(mu);

    void Run() {
      std::vector<uint8_t> buf(4096);
      net::ConnPtr up;
      Result<size_t> last = size_t(0);  // the read that found the upstream handed over
      bool left = false;                // the client went before any hand-over
      for (;;) {
        bool full = false;
        {
          MutexLock l(mu);
          up = upstream;
          full = early.size() >= kMaxEarlyBytes;
        }
        if (up) break;
        if (full) {
          // Nothing more is read until the upstream or the end of the watch.
          if (Select({OnSignal(handed), OnSignal(stop)}) == 1) break;
          continue;
        }
        auto n = client->Read(buf);
        MutexLock l(mu);
        if (upstream) {
          up = upstream;
          last = n;
          break;
        }
        if (n.ok()) {
          early.append(reinterpret_cast<const char*>(buf.data()), *n);
          continue;
        }
        // Under the lock: a hand-over either comes first or sees the client gone.
        if (!stopping.load()) {
          gone.Close();
          left = true;
        }
        break;
      }
      if (left) cancel();
      if (up) {
        bool more = last.ok();
        if (more && *last > 0) more = !io::WriteAll(*up, std::span<const uint8_t>(buf.data(), *last));
        if (more) (void)tunnelCopy(*up, *client);
        core::CloseWrite(up);
      }
      done.Close();
    }
  };
  std::shared_ptr<Shared> s_;
  bool started_ = false;
};

// Whether a plain request's target can be written upstream in origin form: a path (or "*"),
// possibly taken from an absolute URI, but no opaque form such as "h:p".
bool HasOriginForm(const http::URL& u) {
  return u.Opaque.empty() && (u.Path.empty() || u.Path[0] == '/' || u.Path == "*");
}

// A plain request's authority with the port its scheme implies when it names none; forward-proxy
// clients send "GET http://host/path" this way. Unknown schemes are left without a port, which
// the dial then refuses.
std::string WithDefaultPort(const std::string& authority, std::string_view scheme) {
  if (authority.empty() || net::SplitHostPort(authority).ok()) return authority;
  std::string port;
  if (scheme.empty() || EqualFold(scheme, "http")) {
    port = "80";
  } else if (EqualFold(scheme, "https")) {
    port = "443";
  } else {
    return authority;
  }
  std::string_view host = authority;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, port);
}

// Where to dial for authority: the host map's address, else the node's DNS answer, else the
// authority as it is, for the node's dialer to resolve.
std::string DialAddress(const Proxy::State& st, const std::string& authority, const Context& ctx) {
  auto hp = net::SplitHostPort(authority);
  if (!hp.ok()) return authority;
  if (st.hostMap) {
    if (auto mapped = core::LookupHostMap(*st.hostMap, hp->host)) return net::JoinHostPort(*mapped, hp->port);
  }
  if (netip::ParseAddr(hp->host).ok()) return authority;
  auto ip = resolveVellnetName(*st.srv, hp->host, ctx);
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
Result<net::ConnPtr> DialTarget(const Proxy::State& st, const std::string& dialAddr, const Context& dialCtx) {
  if (auto hp = net::SplitHostPort(dialAddr); hp.ok()) {
    if (auto ip = netip::ParseAddr(hp->host); ip.ok() && IsNodeAddr(*st.srv, *ip)) {
      return cvdial::ErrNodeTarget();
    }
  }
  // Weak: the mark must not keep the node alive through a context something holds on to.
  Context ctx = cvdial::RefuseNodeTargets(dialCtx, [w = std::weak_ptr(st.srv)](netip::Addr ip) {
    auto srv = w.lock();
    return srv && IsNodeAddr(*srv, ip);
  });
  return st.srv->Dial(ctx, "tcp", dialAddr);
}

}  // namespace

Result<int64_t> tunnelCopy(io::Writer& dst, io::Reader& src) {
  std::vector<uint8_t> buf(TunnelCopyFirst);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) {
      if (n.err() == io::ErrEOF()) return total;
      return n.err();
    }
    if (Error e = io::WriteAll(dst, std::span<const uint8_t>(buf.data(), *n))) return e;
    total += int64_t(*n);
    if (*n == buf.size() && buf.size() < TunnelCopyBulk) buf.resize(TunnelCopyBulk);
  }
}

namespace {

void Tunnel(Proxy::State& st, net::ConnPtr client, net::BufferedReader& br, const std::string& early,
            net::ConnPtr upstream, ClientWatch* watch) {
  if (Error e = net::WriteString(*client, ProxyReplyEstablished)) {
    CloseBoth(client, upstream);
    return;
  }
  // What the client sent with its head, then while it waited, goes first.
  std::string first = br.TakeBuffered() + early;
  if (watch) {
    // The watch carries the client's direction; this task the upstream's.
    if (!watch->CarryUp(upstream, first)) {
      CloseBoth(client, upstream);
      return;
    }
    (void)tunnelCopy(*client, *upstream);
    core::CloseWrite(client);
    watch->WaitCarried();
    CloseBoth(client, upstream);
    return;
  }
  if (!first.empty() && net::WriteString(*upstream, first)) {
    CloseBoth(client, upstream);
    return;
  }
  // One direction in a task of its own, the other on this one.
  Signal downDone;
  Error err = st.conns.TryGo("proxy.pumpDown", [downDone, client, upstream]() mutable {
    (void)tunnelCopy(*client, *upstream);
    core::CloseWrite(client);
    downDone.Close();
  });
  if (err) {
    CloseBoth(client, upstream);
    return;
  }
  // The client's reader goes first: it holds whatever arrived with the request head.
  (void)tunnelCopy(*upstream, br);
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
  (void)client->SetReadDeadline(Now().Add(st.opts.headTimeout));
  auto parsed = http::ReadRequest(br, ProxyMaxHeadBytes);
  if (!parsed.ok() || !st.HeadRead(id)) {
    (void)client->Close();
    return;
  }
  (void)client->SetReadDeadline(Time{});
  http::Request& req = **parsed;
  bool isConnect = req.Method == "CONNECT";
  if (!isConnect && !HasOriginForm(req.URL)) {
    (void)client->Close();
    return;
  }

  // The wait for the node, the lookups and the dial end with the client, the proxy or their time.
  auto [cancelCtx, cancel] = WithCancel(st.ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  // A plain request's body is the client's to stream upstream: such a client is not read early.
  ClientWatch watch(client, cancel);
  const bool hasBody = !isConnect && (req.ContentLength != 0 || !req.TransferEncoding.empty());
  if (!hasBody) watch.Start(st.conns);

  if (!WaitReady(st, watch.Gone())) {
    if (!watch.Gone().Closed()) (void)net::WriteString(*client, ProxyReplyNotReady);
    (void)client->Close();
    return;
  }

  std::string authority = isConnect ? req.RequestURI : WithDefaultPort(req.Host, req.URL.Scheme);
  auto [dialCtx, dialCancel] = WithTimeout(cancelCtx, st.opts.dialTimeout, st.opts.clock);
  struct CancelDial {
    CancelFunc f;
    ~CancelDial() { f(); }
  } dialCancelAtEnd{dialCancel};
  std::string dialAddr = DialAddress(st, authority, dialCtx);

  st.logf("PROXYREQ begin %s %s -> %s", req.Method, req.Host, dialAddr);
  auto start = std::chrono::steady_clock::now();
  auto dialed = DialTarget(st, dialAddr, dialCtx);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Error dialErr = dialed.ok() ? Error() : dialed.err();
  const bool timedOut = dialErr && Is(dialCtx.Err(), ErrDeadlineExceeded()) && !cancelCtx.Err();
  // A tunnel's watch goes on as the client's copier; every other ends here.
  const bool carry = !dialErr && isConnect && watch.Started();
  std::string early = carry ? std::string() : watch.Stop();
  st.logf("PROXYREQ dial done %s %s err=%v in=%dms", req.Method, req.Host, dialErr, ms);
  if (dialErr) {
    st.logf("proxy dial %s (-> %s): %v", req.Host, dialAddr, dialErr);
    if (watch.Gone().Closed()) {
    } else if (timedOut) {
      (void)net::WriteString(*client, proxyReplyWithReason(
                                          "504 Gateway Timeout",
                                          Sprintf("dial %s: not connected within %v (the node may be logged "
                                                  "out or still starting)",
                                                  dialAddr, st.opts.dialTimeout)));
    } else {
      (void)net::WriteString(*client, ProxyReplyBadGateway);
    }
    (void)client->Close();
    return;
  }
  if (watch.Gone().Closed() || !st.Track(id, *dialed)) {
    CloseBoth(client, *dialed);
    return;
  }
  if (isConnect) {
    Tunnel(st, client, br, early, *dialed, carry ? &watch : nullptr);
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

// Closes the connection that has waited longest for its head; false when none is waiting.
bool EvictOldestSilent(Proxy::State& st) {
  std::vector<net::ConnPtr> evicted;
  {
    MutexLock l(st.mu);
    if (st.awaitingHead.empty()) return false;
    uint64_t oldest = *st.awaitingHead.begin();
    st.awaitingHead.erase(st.awaitingHead.begin());
    if (auto it = st.live.find(oldest); it != st.live.end()) {
      evicted = std::move(it->second);
      st.live.erase(it);
    }
  }
  for (const net::ConnPtr& e : evicted) (void)e->Close();
  return true;
}

// Refusers at once; past them a refused client's connection is closed right after the reply.
constexpr int kMaxRefusing = 32;
constexpr Duration kRefuseLinger = std::chrono::seconds(1);

// Tells a client of a full proxy so, then reads what it sent for a moment, so that closing does
// not reset the connection before the client has read the reply.
void RefuseFull(const std::shared_ptr<Proxy::State>& st, const net::ConnPtr& conn) {
  (void)conn->SetWriteDeadline(Now().Add(kRefuseLinger));
  (void)net::WriteString(*conn, proxyReplyWithReason(
                                    "503 Service Unavailable",
                                    Sprintf("proxy full: %d connections in use", st->opts.maxConns)));
  core::CloseWrite(conn);
  if (st->refusing.fetch_add(1) < kMaxRefusing) {
    Error err = st->conns.TryGo("proxy.refuse", [st, conn] {
      (void)conn->SetReadDeadline(Now().Add(kRefuseLinger));
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 16 && conn->Read(buf).ok(); i++) {
      }
      (void)conn->Close();
      st->refusing.fetch_sub(1);
    });
    if (!err) return;
  }
  st->refusing.fetch_sub(1);
  (void)conn->Close();
}

void AcceptLoop(const std::shared_ptr<Proxy::State>& st) {
  Duration pause{0};
  for (;;) {
    auto c = st->ln->Accept();
    if (!c.ok()) {
      if (st->closing.Closed() || !TemporaryAcceptError(c.err())) return;
      // Out of descriptors: a silent client's is the first to give back.
      const bool evicted = EvictOldestSilent(*st);
      pause = pause == Duration(0) || evicted ? ProxyAcceptRetryFirst : std::min(2 * pause, ProxyAcceptRetryMax);
      st->logf("proxy accept: %v; retrying in %v", c.err(), pause);
      if (Select({OnSignal(st->closing), OnTimeout(pause, {}, st->opts.clock)}) == 0) return;
      continue;
    }
    pause = Duration(0);
    net::ConnPtr conn = *c;
    uint64_t id = 0;
    bool closed = false, full = false;
    std::vector<net::ConnPtr> evicted;
    {
      MutexLock l(st->mu);
      if (st->closed) {
        closed = true;
      } else {
        // Silent clients must not lock the others out: the one that has waited longest for its
        // head makes room.
        if (st->live.size() >= st->opts.maxConns && !st->awaitingHead.empty()) {
          uint64_t oldest = *st->awaitingHead.begin();
          st->awaitingHead.erase(st->awaitingHead.begin());
          if (auto it = st->live.find(oldest); it != st->live.end()) {
            evicted = std::move(it->second);
            st->live.erase(it);
          }
        }
        if (st->live.size() >= st->opts.maxConns) {
          full = true;
        } else {
          id = st->nextID++;
          st->live[id].push_back(conn);
          st->awaitingHead.insert(id);
        }
      }
    }
    for (const net::ConnPtr& e : evicted) (void)e->Close();
    if (closed) {
      (void)conn->Close();
      continue;
    }
    if (full) {
      RefuseFull(st, conn);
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

std::string proxyReplyWithReason(std::string_view status, std::string_view reason) {
  std::string body(reason);
  body += "\n";
  return Sprintf("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                 "Connection: close\r\n\r\n%s",
                 status, body.size(), body);
}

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
