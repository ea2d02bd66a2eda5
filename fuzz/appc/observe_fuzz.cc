// An app connector fed arbitrary DNS responses: the CNAME walk must end, and every address it
// learns must be kept sorted and without repeats under its domain.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "appc/appc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin;
  static const eventbus::Bus bus = eventbus::New();
  appc::Options o;
  o.logf = LineLogf([](std::string_view) {});
  o.eventBus = bus;
  o.routeInfo = appctype::RouteInfo{{netip::MustParsePrefix("192.0.2.0/24")}, {{"a.test", {}}}, {"w.test"}};
  auto c = appc::AppConnector::New(std::move(o));
  (void)c->ObserveDNSResponse(std::span<const uint8_t>(data, size));
  if (c->Wait(Background())) __builtin_trap();
  for (const auto& [d, addrs] : c->DomainRoutes()) {
    for (size_t i = 1; i < addrs.size(); i++) {
      if (addrs[i - 1].Compare(addrs[i]) >= 0) __builtin_trap();
    }
  }
  c->Close();
  return 0;
}
