// In-memory stream connections and a listener that hands them out. Nothing here touches a
// socket: the local API is served over such a listener.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/signal.h"
#include "base/sync.h"
#include "net/memnet/pipe.h"

namespace hollin::memnet {

// Bytes each direction of a dialled connection holds before its writer blocks.
inline constexpr size_t kBufferSize = 262144;

// An address that is just a text, in the network "mem".
class ConnAddr final : public net::Addr {
 public:
  explicit ConnAddr(std::string text) : text_(std::move(text)) {}
  std::string Network() const override { return "mem"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

struct ConnPair {
  net::ConnPtr first;
  net::ConnPtr second;
};

// Two connected connections over pipes name+"|0" and name+"|1", each holding at most maxBuf
// unread bytes: the first reads "|0" and writes "|1", the second the other way round.
ConnPair NewConn(std::string_view name, size_t maxBuf);

// One end of a connection: reads one pipe, writes the other.
class ConnHalf final : public net::Conn {
 public:
  ConnHalf(std::shared_ptr<Pipe> r, std::shared_ptr<Pipe> w, net::AddrPtr local = nullptr,
           net::AddrPtr remote = nullptr)
      : local_(std::move(local)), remote_(std::move(remote)), r_(std::move(r)), w_(std::move(w)) {}

  Result<size_t> Read(std::span<uint8_t> p) override { return r_->Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return w_->Write(p); }
  // Closes the write pipe, then the read pipe: the peer reads what is queued and then EOF, and
  // its writes fail.
  Error Close() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override { return r_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return w_->SetWriteDeadline(t); }
  // The override when set, else the read pipe's name.
  net::AddrPtr LocalAddr() const override;
  // The override when set, else the write pipe's name.
  net::AddrPtr RemoteAddr() const override;

 private:
  net::AddrPtr local_, remote_;
  std::shared_ptr<Pipe> r_, w_;
};

class Listener final : public net::Listener {
 public:
  using ConnFactory =
      std::function<ConnPair(std::string_view network, std::string_view addr, size_t bufSize)>;

  explicit Listener(std::string addr);

  // The next dialled connection, or ErrClosed() once the listener is closed.
  Result<net::ConnPtr> Accept() override;
  // The first call closes the listener and then runs the close hook; every call succeeds.
  Error Close() override;
  net::AddrPtr Addr() const override { return addr_; }

  // Connects to this listener. The network must end in "tcp" and the address must be exactly
  // the listener's. Waits until Accept takes the server side, the listener closes, or ctx ends.
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network, std::string_view addr);

  // Set before use: run once after the first Close; makes the pair for each Dial.
  void SetOnClose(std::function<void()> fn) { onClose_ = std::move(fn); }
  void SetNewConn(ConnFactory fn) { newConn_ = std::move(fn); }

 private:
  std::shared_ptr<ConnAddr> addr_;
  Chan<net::ConnPtr> ch_;  // no buffer: a Dial waits for an Accept
  Once closeOnce_;
  Signal closed_;
  std::function<void()> onClose_;
  ConnFactory newConn_;
};

// A listener on addr with no close hook and the package's connection pairs.
std::shared_ptr<Listener> Listen(std::string addr);

}  // namespace hollin::memnet
