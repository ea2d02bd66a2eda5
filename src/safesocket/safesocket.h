// The local API's Unix socket: connecting while the daemon may still be starting, the loopback
// port-and-token lookup, and a Unix-domain stream connection and listener over the runtime's
// descriptors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/netfd.h"
#include "base/result.h"

namespace hollin::safesocket {

class UnixAddr final : public net::Addr {
 public:
  explicit UnixAddr(std::string path) : path_(std::move(path)) {}
  std::string Network() const override { return "unix"; }
  std::string String() const override { return path_; }

 private:
  std::string path_;
};

class UnixConn final : public net::Conn {
 public:
  UnixConn(std::unique_ptr<net::NetFD> fd, std::string local, std::string remote);
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseWrite() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  net::AddrPtr LocalAddr() const override { return local_; }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  // Runs fn with the descriptor, which stays open meanwhile.
  Error Control(const std::function<void(int fd)>& fn);

 private:
  std::unique_ptr<net::NetFD> fd_;
  net::AddrPtr local_, remote_;
};

class UnixListener final : public net::Listener {
 public:
  UnixListener(std::unique_ptr<net::NetFD> fd, std::string path);
  Result<net::ConnPtr> Accept() override;
  Error Close() override;
  net::AddrPtr Addr() const override { return addr_; }

 private:
  std::unique_ptr<net::NetFD> fd_;
  std::shared_ptr<UnixAddr> addr_;
};

// Listens on a new socket at path (which must not exist).
Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path);
// One connection attempt; failures are "dial unix <path>: ..." operation errors.
Result<net::ConnPtr> DialUnix(const Context& ctx, const std::string& path);

// Connects to the daemon's socket, retrying every 250 ms while the daemon is still starting
// (less than 2 s since this process loaded, or up to 5 s while a process named like the daemon
// runs). Returns the context's error when it ends first.
Result<net::ConnPtr> ConnectContext(const Context& ctx, std::string_view path);

struct PortAndToken {
  int port = 0;
  std::string token;
};
// The loopback port and token of a daemon that offers them; this platform has none, so it
// fails with "no token on linux".
Result<PortAndToken> LocalTCPPortAndToken();

// Whether some process's name begins, without regard to case, with "corvaned".
bool CorvanedProcessRunning();

// Test seams: the clock waits and the start-up windows are measured on, the load time, and the
// process-list answer. Null restores each default.
void SetClockForTest(Clock* c);
void SetLoadTimeForTest(std::optional<Time> t);
void SetProcessListHookForTest(std::function<bool()> fn);

}  // namespace hollin::safesocket
