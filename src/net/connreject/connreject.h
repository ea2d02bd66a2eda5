// One failed connection attempt, for an optional observer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/netip/netip.h"
#include "base/time.h"
#include "types/ipproto/ipproto.h"

namespace hollin::connreject {

struct Event {
  Time First;
  Time Last;
  uint32_t Count = 0;
  std::string Direction;  // "outgoing" or "incoming"
  ipproto::Proto Proto;
  netip::AddrPort Src;
  netip::AddrPort Dst;
  std::string Reason;
  std::string Source;  // "cvmp_recv", "pendopen_timeout" or "cvmp_sent"
  bool MaybeBroken = false;
};

using Func = std::function<void(const Event&)>;

}  // namespace hollin::connreject
