// Name resolution. A Resolver is a plain settings value: copy the default one, change what you
// need, and install or pass the copy. Lookups honour their context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"

namespace hollin::net {

class Resolver {
 public:
  // Use the built-in DNS stub client (servers from /etc/resolv.conf, names from /etc/hosts)
  // instead of the C library's resolver.
  bool PreferGo = false;
  // The stub client's connection to a server: network "udp" or "tcp", address the server's
  // "ip:port" from the configuration. Null dials the server directly. A replacement may connect
  // anywhere it likes (a fixed server, say).
  std::function<Result<ConnPtr>(const Context& ctx, std::string_view network, std::string_view address)>
      Dial;

  // Addresses of host, IPv4 first as the system orders them. network is "ip", "ip4" or "ip6".
  Result<std::vector<netip::Addr>> LookupNetIP(const Context& ctx, std::string_view network,
                                               std::string_view host) const;
  Result<std::vector<netip::Addr>> LookupIPAddr(const Context& ctx, std::string_view host) const {
    return LookupNetIP(ctx, "ip", host);
  }
  // The addresses as texts.
  Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) const;
  Result<uint16_t> LookupPort(const Context& ctx, std::string_view network, std::string_view service) const;

 private:
  Result<std::vector<netip::Addr>> LookupStub(const Context& ctx, std::string_view network,
                                              std::string_view host) const;
  Result<std::vector<netip::Addr>> LookupSystem(const Context& ctx, std::string_view network,
                                                std::string_view host) const;
};

// The process-wide resolver that lookups without their own use.
std::shared_ptr<const Resolver> DefaultResolver();
// Replaces it (null restores a plain one); returns the previous one.
std::shared_ptr<const Resolver> SetDefaultResolver(std::shared_ptr<const Resolver> r);

// Stub-client configuration, from /etc/resolv.conf unless set. For tests and overrides.
struct DNSConfig {
  std::vector<std::string> servers;  // "ip:port"
  std::vector<std::string> search;
  int ndots = 1;
  Duration timeout = std::chrono::seconds(5);
  int attempts = 2;
};
DNSConfig ReadResolvConf(std::string_view path = "/etc/resolv.conf");

}  // namespace hollin::net
