// Port ranges and protocol-qualified port ranges, with their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/record.h"
#include "base/result.h"

namespace hollin::vellcfg {

// An inclusive range of ports; 0-65535 means all ports.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  HOLLIN_RECORD(PortRange, "vellcfg.PortRange",
                HOLLIN_FIELD(First),
                HOLLIN_FIELD(Last))
  bool operator==(const PortRange&) const = default;

  // "80", "*" for all ports, "1000-2000".
  std::string String() const;
  bool Contains(uint16_t port) const { return First <= port && port <= Last; }
};

inline constexpr PortRange PortRangeAny{0, 65535};

// Ports of one IP protocol (0: any protocol). In JSON it is its text form: "tcp:443", "udp:*",
// "80", "*".
struct ProtoPortRange {
  static constexpr std::string_view hollinTypeName = "vellcfg.ProtoPortRange";

  int64_t Proto = 0;
  PortRange Ports;

  bool operator==(const ProtoPortRange&) const = default;

  // "*" for any protocol and all ports; else the protocol's text form and ":" (when there is a
  // protocol), then the ports.
  std::string String() const;
  // The empty text for the zero value, else String.
  std::string MarshalText() const;
  // ParseProtoPortRange; on error the value is left as it was.
  Error UnmarshalText(std::string_view text);
};

// "host:ports" with ports "*", "N" or "N-M" (lower-cased first; split at the last colon). The
// errors are user-visible.
Result<std::pair<std::string, PortRange>> ParseHostPortRange(std::string_view hostport);

// "*", "ports" (any protocol), or "proto:ports" with a protocol name or number.
Result<ProtoPortRange> ParseProtoPortRange(std::string_view text);

}  // namespace hollin::vellcfg
