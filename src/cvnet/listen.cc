// The listener table and the inbound flow hooks: a flow to the node's own addresses goes to a
// listener entered for it, else is refused.
#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/select.h"
#include "cvnet/server.h"
#include "ipn/ipnlocal/local.h"
#include "wgengine/netstack/netstack.h"

namespace hollin::cvnet {

// Orders keys field by field for the listener table. Since ingrail is part of the key, a lookup
// with it set does not match an entry made by Listen, whose keys have it false.
bool listenKey::operator<(const listenKey& o) const {
  if (network != o.network) return network < o.network;
  if (host != o.host) return host < o.host;
  if (port != o.port) return port < o.port;
  return ingrail < o.ingrail;
}

// One entry of the server's listener table, handing flows from handle to Accept. The table and the
// listener own each other through shared pointers until closeLocked erases the entry, so a
// listener that is never closed keeps its server alive.
class listener final : public net::Listener, public std::enable_shared_from_this<listener> {
 public:
  listener(std::shared_ptr<Server> s, std::vector<listenKey> keys, std::string addr)
      : s_(std::move(s)), keys_(std::move(keys)), addr_(std::move(addr)) {}

  Result<net::ConnPtr> Accept() override {
    net::ConnPtr got;
    bool closed = false;
    Select({
        OnRecv(conn_, [&](std::optional<net::ConnPtr> c) {
          if (c) got = std::move(*c);
          else closed = true;
        }),
        OnSignal(closedc_, [&] { closed = true; }),
    });
    if (closed || !got) return Errorf("cvnet: %w", net::ErrClosed());
    return got;
  }
  Error Close() override {
    MutexLock l(s_->mu_);
    return closeLocked();
  }
  net::AddrPtr Addr() const override { return net::TextAddr("cvnet", addr_); }

  Error closeLocked() HOLLIN_REQUIRES(s_->mu_) {
    if (closed_) return Errorf("cvnet: %w", net::ErrClosed());
    for (const auto& k : keys_) {
      auto it = s_->listeners_.find(k);
      // Erases an entry only if it still points to this listener, so a different one under the
      // same key stays.
      if (it != s_->listeners_.end() && it->second.get() == this) s_->listeners_.erase(it);
    }
    // Wakes a blocked Accept and a handle still offering a connection; the latter then closes that
    // connection.
    closedc_.Close();
    closed_ = true;
    return {};
  }

  // Offers c to Accept for up to a second; closes it when nobody takes it.
  void handle(net::ConnPtr c) {
    bool delivered = false;
    // Only the send case sets delivered. A timeout, a closed listener or a server shutdown leaves
    // it false, and the connection is closed below rather than leaked.
    Select({
        OnSend(conn_, c, [&] { delivered = true; }),
        OnTimeout(std::chrono::seconds(1), {}, &s_->clock()),
        OnSignal(closedc_),
        OnSignal(s_->shutdownCtx_.Done()),
    });
    if (!delivered) (void)c->Close();
  }

 private:
  std::shared_ptr<Server> s_;
  std::vector<listenKey> keys_;
  std::string addr_;
  Chan<net::ConnPtr> conn_;  // no buffer: delivery waits for Accept
  Signal closedc_;
  bool closed_ = false;  // guarded by s_->mu_
};

namespace {

bool validNetwork(std::string_view n) {
  return n == "tcp" || n == "tcp4" || n == "tcp6" || n == "udp" || n == "udp4" || n == "udp6";
}

}  // namespace

Result<net::ListenerPtr> Server::Listen(std::string_view network, std::string_view address) {
  if (!validNetwork(network)) return Errorf("cvnet: unsupported network %q", network);
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return Errorf("cvnet: %w", hp.err());
  auto port = net::LookupPort(network, hp->port);
  if (!port.ok()) return Errorf("cvnet: %w", port.err());
  // The host stays an invalid address when none is given, as in ":80"; listenerForDstAddr looks
  // for that key as the wildcard.
  listenKey k{std::string(network), {}, *port, false};
  if (!hp->host.empty()) {
    auto a = netip::ParseAddr(hp->host);
    if (!a.ok()) return Errorf("cvnet: listen on a name: %q", hp->host);
    k.host = *a;
  }
  // Comes after the argument checks, so a malformed call does not start the node.
  if (Error err = Start()) return err;
  MutexLock l(mu_);
  // Only an identical key is a duplicate: "tcp" and "tcp4" on the same port can both be open.
  if (listeners_.count(k)) return Errorf("cvnet: listener already open for %s, %s", network, address);
  auto ln = std::make_shared<listener>(shared_from_this(), std::vector<listenKey>{k},
                                       std::string(address));
  listeners_[k] = ln;
  return net::ListenerPtr(ln);
}

// Tries up to four keys, the most specific first. For a TCP flow to the node's own IPv4 address on
// port 80: "tcp4" with that address, "tcp" with that address, "tcp4" without a host, then "tcp"
// without a host. The caller must hold mu_, and a base other than "tcp" or "udp" aborts.
std::shared_ptr<listener> Server::listenerForDstAddr(std::string_view base, netip::AddrPort dst,
                                                     bool ingrail) {
  std::string fam;
  if (base == "tcp") {
    fam = dst.Addr().Is6() ? "tcp6" : "tcp4";
  } else if (base == "udp") {
    fam = dst.Addr().Is6() ? "udp6" : "udp4";
  } else {
    Fatal("unexpected");
  }
  const auto* table = &listeners_;  // read under mu_, which the lambda cannot show
  auto find = [&](netip::Addr host) -> std::shared_ptr<listener> {
    for (const std::string& n : {fam, std::string(base)}) {
      auto it = table->find(listenKey{n, host, dst.Port(), ingrail});
      if (it != table->end()) return it->second;
    }
    return nullptr;
  };
  if (auto ln = find(dst.Addr())) return ln;
  auto [v4, v6] = CorvaneIPs();
  // Listeners without a host match only the node's own addresses; a flow to another address needs
  // a listener entered for exactly that address.
  if (dst.Addr() == v4 || dst.Addr() == v6) return find(netip::Addr());
  return nullptr;
}

std::pair<std::function<void(net::ConnPtr)>, bool> Server::getTCPHandlerForFlow(
    netip::AddrPort, netip::AddrPort dst) {
  std::shared_ptr<listener> ln;
  {
    MutexLock l(mu_);
    ln = listenerForDstAddr("tcp", dst, false);
  }
  // The handler runs after mu_ is released, as handle may wait a second and Close needs that lock.
  // Its copy of ln keeps the listener alive even if it is closed meanwhile.
  if (ln) return {[ln](net::ConnPtr c) { ln->handle(std::move(c)); }, true};
  // A null handler with true: the flow is claimed here but has no listener, so it is refused.
  return {nullptr, true};
}

void Server::handleUDP(const std::shared_ptr<listener>& ln, std::shared_ptr<net::PacketConn> pc) {
  // Accept hands out net::Conn, so a packet connection that does not also implement it is closed.
  auto c = std::dynamic_pointer_cast<net::Conn>(pc);
  if (!c) {
    (void)pc->Close();
    return;
  }
  ln->handle(std::move(c));
}

std::function<void(net::ConnPtr)> Server::getTCPHandlerForIngrailFlow(netip::AddrPort src,
                                                                      uint16_t dstPort) {
  auto [v4, v6] = CorvaneIPs();
  // The source only selects the address family; the flow is looked up as if sent to the node's own
  // address of that family.
  netip::Addr dst = src.Addr().Is4() ? v4 : v6;
  // Without this check an unknown own address would equal the empty host of a wildcard key.
  if (!dst.IsValid()) return nullptr;
  std::shared_ptr<listener> ln;
  {
    MutexLock l(mu_);
    ln = listenerForDstAddr("tcp", netip::AddrPortFrom(dst, dstPort), true);
  }
  if (!ln) return nullptr;
  return [ln](net::ConnPtr c) { ln->handle(std::move(c)); };
}

// Each listener's server is this one, so mu_ is the lock closeLocked needs.
void Server::closeListeners() HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock l(mu_);
  // A copy, because closeLocked erases from listeners_ during the loop; it also keeps each
  // listener alive until its close has finished.
  auto all = listeners_;
  for (auto& [k, ln] : all) (void)ln->closeLocked();
}

}  // namespace hollin::cvnet
