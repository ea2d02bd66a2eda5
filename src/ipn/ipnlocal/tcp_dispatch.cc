// Which local service takes an inbound TCP connection to the node's own or service addresses.
// The decision runs for every connection request and takes no backend lock.
#include "ipn/ipnlocal/tcp_dispatch.h"

#include <utility>

#include "base/net/oneconn.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::ipnlocal {
namespace {

// Holding the cell in a function-local static means it is built on first use, so a hook can be
// stored even during static initialization in another source file.
AtomicCell<VIPServiceTCPHook>& vipServiceHook() {
  static AtomicCell<VIPServiceTCPHook> h;
  return h;
}
AtomicCell<ServeTCPHook>& serveHook() {
  static AtomicCell<ServeTCPHook> h;
  return h;
}

bool isServiceIP(netip::Addr a) {
  return a == cvaddr::CorvaneServiceIP() || a == cvaddr::CorvaneServiceIPv6();
}

Error writeString(http::ResponseWriter& w, std::string_view s) {
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err();
}

}  // namespace

// An empty function is stored as null, so the dispatch needs just one null test and does not call
// an empty hook.
void SetVIPServiceTCPHook(VIPServiceTCPHook h) {
  vipServiceHook().Store(h ? std::make_shared<const VIPServiceTCPHook>(std::move(h)) : nullptr);
}
void SetServeTCPHook(ServeTCPHook h) {
  serveHook().Store(h ? std::make_shared<const ServeTCPHook>(std::move(h)) : nullptr);
}

// The first match wins, so the order of the checks is the priority between services. An empty
// handler means that nothing here takes the connection.
std::pair<TCPConnHandler, std::vector<TCPSocketOption>> localBackendImpl::TCPHandlerForDst(
    netip::AddrPort src, netip::AddrPort dst) {
  // Handlers capture this shared pointer, so the backend stays alive until the handler is gone.
  auto self = shared_from_this();
  auto method = [self](Error (localBackendImpl::*m)(net::ConnPtr)) -> TCPConnHandler {
    return [self, m](net::ConnPtr c) { return ((*self).*m)(std::move(c)); };
  };
  if (isServiceIP(dst.Addr())) {
    if (dst.Port() == 80) {
      if (webClientAtomicBool.load()) return {method(&localBackendImpl::handleWebClientConn), {}};
      return {method(&localBackendImpl::HandleQuad100Port80Conn), {}};
    }
    // Other ports on the service address are not refused here; they go on to the VIP hook and the
    // local-address check.
    if (dst.Port() == 8080) return {method(&localBackendImpl::handleDriveConn), {}};
  }
  // Asked before isLocalIP, so the hook can claim an address that is not among the self node's
  // own.
  if (auto h = vipServiceHook().Load()) {
    if (auto fn = (*h)(*this, dst, src)) return {std::move(fn), {}};
  }
  if (!isLocalIP(dst.Addr())) return {};
  if (dst.Port() == 22 && ShouldRunSSH()) {
    return {method(&localBackendImpl::handleSSHConn), {TCPSocketOption{kSSHKeepAliveIdle}}};
  }
  if (dst.Port() == 5252 && webClientAtomicBool.load() && exposeRemoteWebClientAtomicBool.load()) {
    return {method(&localBackendImpl::handleWebClientConn), {}};
  }
  // The address and port must both match, since each local address has its own peer API port.
  if (auto ports = peerAPIPorts.Read()) {
    auto it = ports->find(dst.Addr());
    if (it != ports->end() && it->second == dst.Port()) {
      return {[self, src, dst](net::ConnPtr c) {
                self->handlePeerAPIConn(src, dst, std::move(c));
                return Error{};
              },
              {}};
    }
  }
  // The serve hook comes last and so sees only ports that no built-in service took. With SSH on,
  // it is not asked about port 22.
  if (auto h = serveHook().Load()) {
    if (auto fn = (*h)(*this, dst.Port(), src)) return {std::move(fn), {}};
  }
  return {};
}

// The address becomes a full-length prefix, /32 for IPv4 or /128 for IPv6, and must equal an entry
// exactly. A wider entry that merely contains it does not match.
bool localBackendImpl::isLocalIP(netip::Addr ip) {
  auto nm = NetMapNoPeers();
  if (!nm || !nm->SelfNode || !nm->SelfNode->Addresses) return false;
  const auto want = netip::PrefixFrom(ip, ip.BitLen());
  for (const auto& p : *nm->SelfNode->Addresses) {
    if (p == want) return true;
  }
  return false;
}

std::pair<uint16_t, bool> localBackendImpl::GetPeerAPIPort(netip::Addr ip) {
  auto ports = peerAPIPorts.Read();
  if (!ports) return {0, false};
  auto it = ports->find(ip);
  if (it == ports->end()) return {0, false};
  return {it->second, true};
}

// The listener may have gone since the dispatch decided, in which case the connection is closed.
// The shared pointer is copied under mu and used after release, so serving does not hold the lock.
void localBackendImpl::handlePeerAPIConn(netip::AddrPort src, netip::AddrPort dst, net::ConnPtr c) {
  std::shared_ptr<peerAPIListener> pln;
  {
    MutexLock l(mu);
    for (const auto& ln : peerAPIListeners) {
      if (ln->ip == dst.Addr()) {
        pln = ln;
        break;
      }
    }
  }
  if (!pln) {
    logf("[unexpected] no peerAPI listener found for %v", dst);
    (void)c->Close();
    return;
  }
  taskTracker_.Spawn("peerapi.ServeConn",
                     [pln, src, c = std::move(c)]() mutable { pln->ServeConn(src, std::move(c)); });
}

Error localBackendImpl::HandleQuad100Port80Conn(net::ConnPtr c) {
  auto weak = weak_from_this();
  http::Server srv;
  // The handler holds the backend weakly and writes nothing once it is gone.
  srv.Handler = http::HandlerFunc([weak](http::ResponseWriter& w, http::Request& r) {
    if (auto b = weak.lock()) b->handleQuad100Port80Conn(w, r);
  });
  srv.ErrorLog = logf;
  return srv.Serve(net::NewOneConnListener(std::move(c)));
}

void localBackendImpl::handleQuad100Port80Conn(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", "default-src 'self';");
  if (r.Method != "GET" && r.Method != "HEAD") {
    http::ReplyError(w, "method not allowed", 405);
    return;
  }
  const auto& h = r.Host;
  // The Host header must be empty or exactly the service address, so a page reached through some
  // other DNS name gets a 400. The comparison is literal: a Host with a port appended is refused
  // too.
  if (!(h.empty() || h == "100.100.100.100" || h == "fd7a:115c:a1e0::53" ||
        h == "[fd7a:115c:a1e0::53]")) {
    http::ReplyError(w, "bad request", 400);
    return;
  }
  std::string page = "<h1>Corvane</h1>\n";
  {
    // mu covers only the building of the text; the write happens after release, so a slow client
    // cannot hold up the backend.
    MutexLock l(mu);
    auto nm = currentNode()->NetMap();
    if (!nm) {
      page += "No netmap.\n";
    } else if (!nm->SelfNode || !nm->SelfNode->Addresses || nm->SelfNode->Addresses->empty()) {
      page += "No local addresses.\n";
    } else {
      page += "<p>Local addresses:</p><ul>\n";
      for (const auto& p : *nm->SelfNode->Addresses) page += Sprintf("<li>%v</li>\n", p.Addr());
      page += "</ul>\n";
    }
  }
  (void)writeString(w, page);
}

Error localBackendImpl::handleSSHConn(net::ConnPtr c) {
  Error err;
  {
    MutexLock l(mu);
    // No SSH server is linked into this system.
    err = shutdownCalled ? NewError("shutting down") : NewError("no SSH server support");
  }
  (void)c->Close();
  return err;
}

Error localBackendImpl::handleDriveConn(net::ConnPtr c) {
  auto [fs, ok] = sys_->DriveForLocal.GetOK();
  if (!ok || !fs) {
    (void)c->Close();
    return {};
  }
  // Read before the call because c is moved into HandleConn, and the order in which arguments are
  // evaluated is not fixed.
  auto ra = c->RemoteAddr();
  fs->HandleConn(std::move(c), ra ? ra->String() : std::string());
  return {};
}

}  // namespace hollin::ipnlocal
