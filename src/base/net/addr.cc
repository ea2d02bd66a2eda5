#include "base/net/addr.h"

#include <netdb.h>

#include <array>

#include "base/net/errors.h"
#include "base/strconv.h"
#include "base/sync.h"

namespace hollin::net {

namespace {

class TextEndpoint final : public Addr {
 public:
  TextEndpoint(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }

 private:
  std::string network_, text_;
};

}  // namespace

std::string IPEndpoint::String() const { return ap_.IsValid() ? ap_.String() : "<nil>"; }

AddrPtr TCPAddr(netip::AddrPort ap) { return std::make_shared<IPEndpoint>("tcp", ap); }
AddrPtr UDPAddr(netip::AddrPort ap) { return std::make_shared<IPEndpoint>("udp", ap); }
AddrPtr TextAddr(std::string network, std::string text) {
  return std::make_shared<TextEndpoint>(std::move(network), std::move(text));
}

netip::AddrPort AddrPortOf(const AddrPtr& a) {
  if (!a) return {};
  auto ap = a->IPPort();
  return ap ? *ap : netip::AddrPort();
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  const std::string all(hp);
  auto fail = [&](const char* why) -> Result<HostPort> { return AddrErr(why, all); };
  std::string_view host;
  size_t j = 0, k = 0;
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  if (host.find(':') != std::string_view::npos) {
    s.reserve(host.size() + port.size() + 3);
    s += '[';
    s += host;
    s += ']';
  } else {
    s += host;
  }
  s += ':';
  s += port;
  return s;
}

Result<uint16_t> LookupPort(std::string_view network, std::string_view service) {
  if (service.empty()) return uint16_t(0);
  bool digits = true;
  for (char c : service) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto v = ParseUint(service, 10, 64);
    if (!v.ok() || *v > 65535) return AddrErr("invalid port", std::string(service));
    return uint16_t(*v);
  }
  // A few names the system uses, so the common ones need no services database.
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 8> kWellKnown = {{
      {"http", 80}, {"https", 443}, {"domain", 53}, {"ssh", 22},
      {"ftp", 21}, {"smtp", 25}, {"ntp", 123}, {"stun", 3478},
  }};
  std::string lower = ToLowerASCII(service);
  for (auto& [name, port] : kWellKnown) {
    if (lower == name) return port;
  }
  std::string proto = network.substr(0, 3) == "udp" ? "udp" : "tcp";
  static Mutex mu;  // getservbyname_r is absent on some libcs; serialise the plain call.
  MutexLock lock(mu);
  if (servent* se = getservbyname(lower.c_str(), proto.c_str())) {
    return uint16_t(ntohs(uint16_t(se->s_port)));
  }
  return AddrErr("unknown port", proto + "/" + std::string(service));
}

}  // namespace hollin::net
