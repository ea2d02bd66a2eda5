// ICMP echo round trips. One Pinger multiplexes any number of concurrent pings over one socket
// per address family: every echo carries the pinger's random identifier and a fresh sequence
// number, and one reader task per socket hands each reply to the sender waiting for that
// sequence number and payload. Sockets and readers live until Close; each Send waits under its
// own context only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "types/nettype/nettype.h"

namespace hollin::ping {

// Opens "ip4:icmp" / "ip6:icmp" raw sockets (and "udp4" / "udp6" ICMP datagram sockets) with the
// listen configuration's control function (the socket policy), bound to the given address.
std::shared_ptr<nettype::PacketListenerWithNetIP> NewICMPListener(net::ListenConfig lc);

class Pinger {
 public:
  // ctx is not kept. lp opens the raw sockets (privileged mode).
  static std::unique_ptr<Pinger> New(const Context& ctx, Logf logf,
                                     std::shared_ptr<nettype::PacketListenerWithNetIP> lp,
                                     Clock* clock = nullptr);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Unprivileged ICMP datagram sockets instead of raw ones through the listener.
  bool Unprivileged = false;
  // Logs the reply-matching diagnostics.
  bool Verbose = false;

  // The round-trip time to the IP address dest, or why there is none.
  Result<Duration> Send(const Context& ctx, std::string_view dest, std::span<const uint8_t> payload);
  // Closes the sockets, waits for the readers and wakes every waiting sender.
  Error Close();

  uint16_t ID() const { return id_; }

 private:
  struct Reply {
    Time at;
    Error err;
  };
  struct Outstanding {
    Chan<Reply> ch;
    Bytes payload;
  };
  Pinger(Logf logf, std::shared_ptr<nettype::PacketListenerWithNetIP> lp, Clock* clock);

  Result<nettype::PacketConnPtr> getConn(const Context& ctx, const std::string& network);
  Result<nettype::PacketConnPtr> mkconn(const Context& ctx, const std::string& network)
      HOLLIN_REQUIRES(mu_);
  void run(nettype::PacketConnPtr c, std::string network);
  void handleResponse(std::span<const uint8_t> b, const std::string& network, Time at);
  void vlogf(const char* fmt, auto&&... args) {
    if (Verbose) logf_(fmt, args...);
  }

  Logf logf_;
  std::shared_ptr<nettype::PacketListenerWithNetIP> lp_;
  std::atomic<bool> closed_{false};
  Clock* clock_;
  uint16_t id_;
  WaitGroup wg_;
  Mutex mu_;
  std::map<std::string, nettype::PacketConnPtr> conns_ HOLLIN_GUARDED_BY(mu_);
  uint16_t seq_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::map<uint16_t, Outstanding> pings_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::ping
