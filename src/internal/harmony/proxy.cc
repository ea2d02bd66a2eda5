#include "internal/harmony/proxy.h"

#include <chrono>

#include "base/chan.h"
#include "base/context.h"
#include "base/http/request.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/core/conn.h"
#include "internal/core/netutil/dns.h"
#include "internal/harmony/log.h"

namespace hollin::harmony {

struct Proxy::State {
  std::shared_ptr<net::TCPListener> ln;
  cvnet::EmbeddedNodePtr srv;
  Signal ready;
  std::shared_ptr<const HostMap> hostMap;
  Logf logf;
  ProxyOptions opts;

  Signal acceptDone;
  WaitGroup conns;
  Once closeOnce;
  Error closeErr;
};

namespace {

void CloseBoth(const net::ConnPtr& a, const net::ConnPtr& b) {
  if (a) a->Close();
  if (b) b->Close();
}

// Waits for the ready signal; false when the wait ran out first.
bool WaitReady(const Proxy::State& st) {
  if (st.ready.Closed()) return true;
  return Select({OnSignal(st.ready), OnTimeout(st.opts.readyWait, {}, st.opts.clock)}) == 0;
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
  auto ip = resolveVellnetName(*st.srv, hp->host);
  if (!ip.ok()) {
    st.logf("proxy resolve %s: QuillDNS 失败（%v），交给宿主解析", hp->host, ip.err());
    return authority;
  }
  return net::JoinHostPort(ip->String(), hp->port);
}

void Tunnel(net::ConnPtr client, net::BufferedReader& br, net::ConnPtr upstream) {
  if (Error e = net::WriteString(*client, ProxyReplyEstablished)) {
    CloseBoth(client, upstream);
    return;
  }
  // Room for both signals, so neither pump blocks on it.
  Chan<int> done(2);
  net::BufferedReader* fromClient = &br;
  // The client's reader goes first: it holds whatever arrived with the request head.
  Go("proxy.pumpUp", [done, fromClient, upstream] {
    (void)net::Copy(*upstream, *fromClient);
    core::CloseWrite(upstream);
    done.Send(1);
  });
  Go("proxy.pumpDown", [done, client, upstream] {
    (void)net::Copy(*client, *upstream);
    core::CloseWrite(client);
    done.Send(2);
  });
  done.Recv();
  done.Recv();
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

void handleProxy(net::ConnPtr client, const Proxy::State& st) {
  net::BufferedReader br(client.get(), 4096);
  auto parsed = http::ReadRequest(br);
  if (!parsed.ok()) {
    client->Close();
    return;
  }
  http::Request& req = **parsed;
  bool isConnect = req.Method == "CONNECT";

  if (!WaitReady(st)) {
    (void)net::WriteString(*client, ProxyReplyNotReady);
    client->Close();
    return;
  }

  std::string authority = isConnect ? req.RequestURI : req.Host;
  std::string dialAddr = DialAddress(st, authority);

  st.logf("PROXYREQ begin %s %s -> %s", req.Method, req.Host, dialAddr);
  auto start = std::chrono::steady_clock::now();
  auto dialed = st.srv->Dial(Background(), "tcp", dialAddr);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Error dialErr = dialed.ok() ? Error() : dialed.err();
  st.logf("PROXYREQ dial done %s %s err=%v in=%dms", req.Method, req.Host, dialErr, ms);
  if (dialErr) {
    st.logf("proxy dial %s (-> %s): %v", req.Host, dialAddr, dialErr);
    (void)net::WriteString(*client, ProxyReplyBadGateway);
    client->Close();
    return;
  }
  if (isConnect) {
    Tunnel(client, br, *dialed);
  } else {
    Forward(client, req, *dialed, st.logf);
  }
}

void AcceptLoop(const std::shared_ptr<Proxy::State>& st) {
  for (;;) {
    auto c = st->ln->Accept();
    if (!c.ok()) break;
    st->conns.Add(1);
    Go("proxy.conn", [st, conn = *c] {
      handleProxy(conn, *st);
      st->conns.Done();
    });
  }
}

}  // namespace

Proxy::~Proxy() { Close(); }

Result<net::ConnPtr> Proxy::Accept() { return net::ErrUnsupported(); }

Error Proxy::Close() {
  st_->closeOnce.Do([this] {
    st_->closeErr = st_->ln->Close();
    st_->acceptDone.Wait();
  });
  return st_->closeErr;
}

void Proxy::Wait() {
  st_->acceptDone.Wait();
  st_->conns.Wait();
}

net::AddrPtr Proxy::Addr() const { return st_->ln->Addr(); }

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
  auto p = listenProxy(listenAddr, std::move(srv), std::move(readyCh), std::move(hostMap), std::move(opts));
  if (!p.ok()) return p.err();
  return net::ListenerPtr(*p);
}

Result<netip::Addr> netstackLookupAt(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype,
                                     std::string_view resolver) {
  auto [ctx, cancel] = WithTimeout(Background(), VellnetDNSTimeout);
  struct Release {
    CancelFunc cancel;
    net::ConnPtr conn;
    ~Release() {
      if (conn) conn->Close();
      cancel();
    }
  } release{cancel, nullptr};

  auto c = srv.Dial(ctx, "udp", resolver);
  if (!c.ok()) return c.err();
  release.conn = *c;
  (*c)->SetDeadline(Now().Add(VellnetDNSTimeout));
  auto q = netutil::BuildQuery(name, qtype);
  if (!q.ok()) return q.err();
  if (auto w = (*c)->Write(q->msg); !w.ok()) return w.err();
  std::vector<uint8_t> buf(1500);
  auto n = (*c)->Read(buf);
  if (!n.ok()) return n.err();
  return netutil::ParseAnswer(std::span<const uint8_t>(buf.data(), *n), q->id, name, qtype);
}

Result<netip::Addr> netstackLookup(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype) {
  return netstackLookupAt(srv, name, qtype, VellnetDNSAddr);
}

Result<netip::Addr> resolveVellnetName(cvnet::EmbeddedNode& srv, std::string_view name) {
  auto a = netstackLookup(srv, name, netutil::TypeA);
  if (a.ok()) return a;
  auto aaaa = netstackLookup(srv, name, netutil::TypeAAAA);
  if (aaaa.ok()) return aaaa;
  return Errorf("A: %v; AAAA: %v", a.err(), aaaa.err());
}

}  // namespace hollin::harmony
