/*
 * Feeds the endpoint tracker random findings and compares its answers with a plain map kept beside
 * it, then checks which endpoint types a whole socket reports. In each step the clock moves on,
 * both sides take the same findings, and the map is expired and trimmed by hand before the two are
 * compared. Both tests run on fake time and fixed addresses.
 */
#include <random>
#include <set>

#include "transport.h"

namespace hollin::magicsock::testing {
namespace {

using std::chrono::seconds;

// The tracker against a plain model: every remembered endpoint with its deadline, the earliest
// deadlines of an address dropped beyond 6. Each step finds at most one endpoint per address and
// time always moves on, so no two entries of an address share a deadline.
TEST(EndpointTracker, AgreesWithAModel) {
  // The seed is fixed, so the round and step printed on a failure lead to the same sequence on the
  // next run.
  std::mt19937 rng(12345);
  const std::vector<netip::Addr> ips = {netip::MustParseAddr("192.0.2.1"), netip::MustParseAddr("192.0.2.2"),
                                        netip::MustParseAddr("2001:db8::1")};
  const vellcfg::EndpointType types[] = {vellcfg::EndpointType::STUN, vellcfg::EndpointType::Local};
  for (int round = 0; round < 50; round++) {
    endpointTracker tr;
    std::map<std::pair<std::string, int>, Time> model;  // (addr:port, type) -> until
    Time now = FakeClock().Now();
    for (int step = 0; step < 60; step++) {
      now = now.Add(seconds(1 + int(rng() % 120)));
      std::vector<vellcfg::Endpoint> found;
      for (const auto& ip : ips) {
        if (rng() % 2) continue;
        // Nine ports and two types give 18 possible entries per address, well above the limit, so
        // rounds see both renewals and evictions.
        found.push_back({netip::AddrPortFrom(ip, uint16_t(1000 + rng() % 9)), types[rng() % 2]});
      }
      const auto got = tr.update(now, found);

      const Time until = now.Add(endpointTracker::kRemember);
      for (const auto& f : found) model[{f.Addr.String(), int(f.Type)}] = until;
      // Before is strict, so an entry whose deadline is exactly now is still remembered.
      for (auto it = model.begin(); it != model.end();) it = it->second.Before(now) ? model.erase(it) : std::next(it);
      for (const auto& ip : ips) {
        for (;;) {
          std::vector<decltype(model)::iterator> of;
          for (auto it = model.begin(); it != model.end(); ++it) {
            if (netip::MustParseAddrPort(it->first.first).Addr() == ip) of.push_back(it);
          }
          if (of.size() <= endpointTracker::kPerIP) break;
          auto oldest = *std::min_element(of.begin(), of.end(), [](auto a, auto b) { return a->second.Before(b->second); });
          model.erase(oldest);
        }
      }
      std::set<std::pair<std::string, int>> want;
      for (const auto& f : found) want.insert({f.Addr.String(), int(f.Type)});
      for (const auto& [k, u] : model) {
        // The match is on address and port alone. If port 1003 is found as STUN while the model
        // remembers it as Local, only the STUN entry is expected.
        const bool inFound = std::any_of(found.begin(), found.end(), [&k = k](const auto& f) { return f.Addr.String() == k.first; });
        if (!inFound) want.insert(k);
      }
      std::set<std::pair<std::string, int>> have;
      for (const auto& e : got) have.insert({e.Addr.String(), int(e.Type)});
      ASSERT_EQ(have, want) << "round " << round << " step " << step;
      // The findings lead the answer in their given order, with remembered ones after them. The
      // set comparison above has already shown that got is long enough for this range.
      ASSERT_EQ(std::vector<vellcfg::Endpoint>(got.begin(), got.begin() + long(found.size())), found);
    }
  }
}

TEST(EndpointTracker, OmitLocalAddressesAndThePlaceholder) {
  KnobScope k("CV_DEBUG_OMIT_LOCAL_ADDRS", "true");
  Transport t;
  NetReport r;
  r.GlobalV4 = netip::MustParseAddrPort("198.51.100.7:41641");
  t.nc.SetReport(r);
  // Lifts the standing report failure that the Transport constructor installs.
  t.nc.FailReports(Error());
  t.conn->SetDERPMap(relayMap({1}), false);
  t.conn->SetStaticEndpoints({netip::MustParseAddrPort("203.0.113.1:7")});
  auto eps = t.conn->determineEndpoints(Background());
  ASSERT_TRUE(eps.ok());
  for (const auto& e : *eps) EXPECT_NE(e.Type, vellcfg::EndpointType::Local) << e.Addr.String();
}

}  // namespace
}  // namespace hollin::magicsock::testing
