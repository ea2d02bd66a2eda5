// Endpoint addresses. Addr is what a connection reports as its ends: a network name and a text,
// plus the IP address and port when the endpoint is an IP one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/netip/netip.h"
#include "base/result.h"

namespace hollin::net {

class Addr {
 public:
  virtual ~Addr() = default;
  // "tcp", "udp", "mem", ...
  virtual std::string Network() const = 0;
  // The address text, "127.0.0.1:80" for IP endpoints.
  virtual std::string String() const = 0;
  // The IP address and port, for IP endpoints only.
  virtual std::optional<netip::AddrPort> IPPort() const { return std::nullopt; }
};
using AddrPtr = std::shared_ptr<const Addr>;

// An IP endpoint of a given network ("tcp" or "udp").
class IPEndpoint final : public Addr {
 public:
  IPEndpoint(std::string network, netip::AddrPort ap) : network_(std::move(network)), ap_(ap) {}
  std::string Network() const override { return network_; }
  std::string String() const override;
  std::optional<netip::AddrPort> IPPort() const override { return ap_; }
  netip::AddrPort AddrPort() const { return ap_; }

 private:
  std::string network_;
  netip::AddrPort ap_;
};

AddrPtr TCPAddr(netip::AddrPort ap);
AddrPtr UDPAddr(netip::AddrPort ap);
// An address that is only a text, in the given network.
AddrPtr TextAddr(std::string network, std::string text);

// The IP endpoint of a, or the invalid AddrPort when a is null or not an IP endpoint.
netip::AddrPort AddrPortOf(const AddrPtr& a);

// "host:port", "[host]:port" (IPv6, maybe with a zone) -> host and port. The port may be a name;
// errors are AddrErrors: "address 1.2.3.4: missing port in address".
struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// Brackets the host when it contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The port number for a numeric text or a well-known service name of the network ("http",
// "https", "domain", ...). Errors read "unknown port tcp/foo" or "invalid port 99999".
Result<uint16_t> LookupPort(std::string_view network, std::string_view service);

}  // namespace hollin::net
