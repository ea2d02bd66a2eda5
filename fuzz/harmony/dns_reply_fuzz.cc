// A reply to the bridge's own DNS query, as it comes back over UDP. The first byte picks the
// question's type; the reply's ID is taken as the query's, so the fuzzer reaches past that check.
// Name walking itself is the DNS codec's, fuzzed on its own.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_input.h"
#include "internal/core/netutil/dns.h"

using namespace hollin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t qtype = (data[0] & 1) ? netutil::TypeAAAA : netutil::TypeA;
  std::span<const uint8_t> reply(data + 1, size - 1);
  uint16_t id = reply.size() >= 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1]) : 0;
  if (auto a = netutil::ParseAnswer(reply, id, "host.vell.example", qtype); a.ok()) {
    if (qtype == netutil::TypeA ? !a->Is4() : !a->Is6()) fuzz::Fail("answer of the wrong family");
  }
  return 0;
}
