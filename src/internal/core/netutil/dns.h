// The bridge's own minimal DNS client wire code: one question out, one address back. It reads only
// what that needs (header, question, answer type, length and data) and refuses anything doubtful
// rather than guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dnsmessage/dnsmessage.h"
#include "base/netip/netip.h"
#include "base/result.h"

namespace hollin::netutil {

inline constexpr uint16_t TypeA = dnsmessage::TypeA;
inline constexpr uint16_t TypeAAAA = dnsmessage::TypeAAAA;

// Compression pointers followed within one name; more means a loop or a hostile reply.
inline constexpr int MaxNamePointers = 16;

struct Query {
  std::vector<uint8_t> msg;
  uint16_t id = 0;
};

// A recursion-desired query for name (1 to 253 bytes, labels of 1 to 63 bytes, written as given)
// of type qtype, class IN, with a random ID.
Result<Query> BuildQuery(std::string_view name, uint16_t qtype);

// The first answer of type qtype (A with 4 data bytes, AAAA with 16) in reply, after checking
// that the reply is whole, is the answer to query id and asks name (ignoring letter case) with
// qtype and class IN.
Result<netip::Addr> ParseAnswer(std::span<const uint8_t> reply, uint16_t id, std::string_view name,
                                uint16_t qtype);

}  // namespace hollin::netutil
