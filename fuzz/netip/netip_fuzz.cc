// Address, prefix, address:port and range texts. What parses must print as a text that parses
// back to the same value.
#include <net/if.h>

#include <cstdint>
#include <string>

#include "base/netip/netip.h"
#include "base/netip/range.h"
#include "fuzz_input.h"

using namespace hollin;

namespace {

template <class T, class Parse>
void RoundTrip(std::string_view in, Parse parse, const char* what) {
  auto v = parse(in);
  if (!v.ok()) return;
  std::string s = v->String();
  auto back = parse(s);
  if (!back.ok() || !(*back == *v)) fuzz::Fail(what);
  std::string text = v->MarshalText();
  T t;
  if (t.UnmarshalText(text) || !(t == *v)) fuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  // Zones are interned for good, so one longer than any interface name is refused.
  if (auto a = netip::ParseAddr(in); a.ok() && a->Zone().size() > IFNAMSIZ) {
    fuzz::Fail("a zone longer than an interface name was accepted");
  }
  RoundTrip<netip::Addr>(in, netip::ParseAddr, "Addr does not round-trip");
  RoundTrip<netip::Prefix>(in, netip::ParsePrefix, "Prefix does not round-trip");
  RoundTrip<netip::AddrPort>(in, netip::ParseAddrPort, "AddrPort does not round-trip");
  if (auto r = netip::ParseRange(in); r.ok()) {
    auto back = netip::ParseRange(r->String());
    if (!back.ok() || back->String() != r->String()) fuzz::Fail("Range does not round-trip");
  }
  return 0;
}
