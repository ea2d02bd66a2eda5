/*
 * Builds connections from two crossed pipes and passes them from dialer to accepter. Dial makes
 * the pair, offers the second half on ch_ and keeps the first, while Accept takes what is offered.
 * closed_ ends both waits.
 */
#include "net/memnet/memnet.h"

#include "base/select.h"

namespace hollin::memnet {

ConnPair NewConn(std::string_view name, size_t maxBuf) {
  auto p0 = std::make_shared<Pipe>(std::string(name) + "|0", maxBuf);
  auto p1 = std::make_shared<Pipe>(std::string(name) + "|1", maxBuf);
  // For the name "a", the first end has local address "a|0" and remote "a|1"; the second has them
  // swapped.
  return ConnPair{std::make_shared<ConnHalf>(p0, p1), std::make_shared<ConnHalf>(p1, p0)};
}

Error ConnHalf::Close() {
  // Both pipes are closed even when the first close reports an error; the write side's error wins.
  Error we = w_->Close();
  Error re = r_->Close();
  return we ? we : re;
}

Error ConnHalf::SetDeadline(Time t) {
  Error re = r_->SetReadDeadline(t);
  Error we = w_->SetWriteDeadline(t);
  return re ? re : we;
}

net::AddrPtr ConnHalf::LocalAddr() const {
  if (local_) return local_;
  return std::make_shared<ConnAddr>(r_->name());
}

net::AddrPtr ConnHalf::RemoteAddr() const {
  if (remote_) return remote_;
  return std::make_shared<ConnAddr>(w_->name());
}

Listener::Listener(std::string addr) : addr_(std::make_shared<ConnAddr>(std::move(addr))) {}

std::shared_ptr<Listener> Listen(std::string addr) {
  return std::make_shared<Listener>(std::move(addr));
}

Result<net::ConnPtr> Listener::Accept() {
  std::optional<net::ConnPtr> got;
  int i = Select({
      OnRecv(ch_, [&](std::optional<net::ConnPtr> c) { got = std::move(c); }),
      OnSignal(closed_),
  });
  if (i == 0 && got && *got) return *got;
  return net::ErrClosed();
}

Error Listener::Close() {
  closeOnce_.Do([this] {
    // Signalled first, so pending Accept and Dial calls can already wake while the hook runs.
    closed_.Close();
    if (onClose_) onClose_();
  });
  return {};
}

Result<net::ConnPtr> Listener::Dial(const Context& ctx, std::string_view network,
                                    std::string_view addr) {
  // The length test keeps the subtraction from wrapping on names under three characters.
  if (network.size() < 3 || network.substr(network.size() - 3) != "tcp") {
    return net::UnknownNetworkErr(std::string(network));
  }
  if (addr != addr_->String()) return net::AddrErr("invalid address", std::string(addr));
  ConnPair pair = newConn_ ? newConn_(network, addr, kBufferSize) : NewConn(addr, kBufferSize);
  int i = Select({
      OnSend(ch_, pair.second),
      OnSignal(closed_),
      OnDone(ctx),
  });
  // After a completed send the accepter holds the second half; otherwise nobody received it, and
  // both halves are closed here.
  if (i == 0) return pair.first;
  (void)pair.first->Close();
  (void)pair.second->Close();
  if (i == 1) return net::ErrClosed();
  return ctx.Err();
}

}  // namespace hollin::memnet
