// The raw disco listener: a packet socket whose classic BPF program passes only UDP packets that
// start with the disco magic, a second way in for disco packets next to the UDP sockets.
#pragma once

#include <linux/filter.h>

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/netip/netip.h"

namespace hollin::magicsock {

// The filter programs; offsets count from the IP header (the socket is a datagram one).
const std::array<sock_filter, 14>& magicsockFilterV4();
const std::array<sock_filter, 9>& magicsockFilterV6();

struct parsedUDPPacket {
  netip::AddrPort src, dst;
  std::optional<std::span<const uint8_t>> payload;  // absent: too short
};
// Reads the addresses and the UDP payload of an IP packet (the UDP length field is not used).
parsedUDPPacket parseUDPPacket(std::span<const uint8_t> b, bool v6);

// A filtered packet socket. Close wakes a reader blocked in Read.
class rawDiscoSocket {
 public:
  ~rawDiscoSocket();
  // family is "ip4" or "ip6".
  static Result<std::unique_ptr<rawDiscoSocket>> Open(std::string_view family);
  // One packet from the IP header on, or an error; timeout zero waits until Close. outgoing
  // tells a copy of a packet this host sent (a loopback packet is seen both ways).
  Result<size_t> Read(std::span<uint8_t> b, std::string* from, Duration timeout,
                      bool* outgoing = nullptr);
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  rawDiscoSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// The error a read returns once the socket was closed.
const Error& errRawDiscoClosed();

}  // namespace hollin::magicsock
