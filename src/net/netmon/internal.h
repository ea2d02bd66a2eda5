// Pieces of the package that its tests reach directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/netmon/netmon.h"

namespace hollin::netmon {

// Splits at runs of white space.
inline std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

namespace detail {
// The length of a contiguous mask, or -1.
int MaskBits(std::span<const uint8_t> mask);
int InterfaceMTU(const std::string& name);
std::string HWAddrString(const std::vector<uint8_t>& hw);
Result<DefaultRouteDetails> DefaultRouteFromNetlink();
HomeRouter LikelyHomeRouterFromFile(const std::string& path);
void ResetRouteFileUnusable();
// A netlink watcher over a given socket (tests hand it one end of a socket pair).
Result<std::unique_ptr<OSMon>> NewNetlinkMonFD(int fd, const eventbus::Bus& bus, const Logf& logf);
}  // namespace detail

}  // namespace hollin::netmon
