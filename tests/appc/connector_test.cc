/*
 * Drives an app connector over a private event bus and checks the route updates it publishes, the
 * addresses it holds for its domains, and its log lines. DNS answers come from a Python script run
 * once per process. A test configures domains, waits for the connector, feeds an answer in and
 * receives the update. That no update was sent is shown by queueing a distinct route and expecting
 * it next. The connector runs on a fake clock, while the tests' own timeouts use real time.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "appc/appc.h"
#include "base/select.h"
#include "base/strconv.h"
#include "support/python_cases.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::appc {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;
using Prefixes = std::vector<netip::Prefix>;
using DomainMap = std::map<std::string, std::vector<netip::Addr>>;

// The dnspython-built responses by case name.
const std::map<std::string, std::vector<uint8_t>>& dnsCases() {
  // Built on the first call and never freed, so the returned reference stays valid until the
  // process ends.
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::vector<uint8_t>>();
    bool ok = true;
    for (const auto& line : testsupport::PythonLines("tests/appc/dns_cases.py", &ok)) {
      auto sp = line.find(' ');
      // A line is a case name, a space and hex digits. Without a space, sp + 1 wraps to 0, so
      // substr stays in range and the check below drops the line.
      auto b = HexDecode(line.substr(sp + 1));
      if (sp == std::string::npos || !b.ok()) continue;
      (*out)[line.substr(0, sp)] = std::vector<uint8_t>(b->begin(), b->end());
    }
    // A failed script leaves an empty map rather than a partial one, which the first test reports
    // as its cause.
    if (!ok) out->clear();
    return out;
  }();
  return *m;
}

template <class T>
std::optional<T> recv(const eventbus::Subscriber<T>& s) {
  std::optional<T> out;
  // The result stays empty if nothing arrives within 30 seconds of real time, so callers assert on
  // it before using the value.
  Select({OnRecv(s.Events(), [&](std::optional<T> v) { out = std::move(v); }),
          OnTimeout(std::chrono::seconds(30), {}, &RealClock::Get())});
  return out;
}

// Collects log lines under a mutex, since they may come from another thread. Has compares whole
// lines, not parts of them.
class Logs {
 public:
  Logf logf() {
    // The logger holds its own share of the lines, so it may still be called after this object is
    // gone.
    auto self = lines_;
    return LineLogf([self](std::string_view line) {
      MutexLock l(self->mu);
      self->v.emplace_back(line);
    });
  }
  bool Has(std::string_view want) {
    MutexLock l(lines_->mu);
    for (const auto& s : lines_->v) {
      if (s == want) return true;
    }
    return false;
  }

 private:
  struct lines {
    Mutex mu;
    std::vector<std::string> v HOLLIN_GUARDED_BY(mu);
  };
  std::shared_ptr<lines> lines_ = std::make_shared<lines>();
};

// A connector on a test bus, with a subscriber to its route updates.
struct Rig {
  // Declared first and so destroyed last, because the connector is given a pointer to it.
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  // The client is made from the bus and the subscriber from the client, so these members must keep
  // their order.
  eventbus::Client test = bus.Client("test");
  eventbus::Subscriber<appctype::RouteUpdate> updates = eventbus::Subscribe<appctype::RouteUpdate>(test);
  Logs logs;
  std::shared_ptr<AppConnector> c;

  explicit Rig(std::optional<appctype::RouteInfo> stored = std::nullopt, bool hasStoredRoutes = false) {
    Options o;
    o.logf = logs.logf();
    o.eventBus = bus;
    o.routeInfo = std::move(stored);
    o.hasStoredRoutes = hasStoredRoutes;
    o.clock = &clock;
    c = AppConnector::New(std::move(o));
  }
  // The connector goes first, while the bus it publishes on is still open.
  ~Rig() {
    c->Close();
    test.Close();
    bus.Close();
  }
  void Wait() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30), &RealClock::Get());
    ASSERT_FALSE(c->Wait(ctx));
    cancel();
  }
  // Queues routes that differ from all others and expects their update next: no event was
  // published in between.
  void ExpectNoUpdateBefore(const std::vector<std::string>& domains) {
    const netip::Prefix sentinel = MustParsePrefix("203.0.113.0/24");
    // Callers pass the domains already configured, so only the route list changes and an
    // unexpected earlier update would be received in place of this one. The call replaces the
    // control routes, so it belongs at the end of a test.
    c->UpdateDomainsAndRoutes(domains, {sentinel});
    auto u = recv(updates);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Advertise, Prefixes{sentinel});
  }
};

TEST(ObserveDNSResponse, LearnsRoutedAnswers) {
  ASSERT_FALSE(dnsCases().empty()) << "dns_cases.py did not run";
  const std::vector<std::string> domains = {"www.example.com", "*.wild.example"};
  struct Case {
    std::string name;
    Prefixes control;     // routes of the control side
    bool wantErr;
    Prefixes advertised;  // the learned routes' update, none when empty
    DomainMap after;
  };
  const auto www = [](std::vector<netip::Addr> a) { return DomainMap::value_type{"www.example.com", a}; };
  const std::vector<Case> cases = {
      {"cname-chain", {}, false,
       {MustParsePrefix("192.0.2.10/32"), MustParsePrefix("192.0.2.11/32"), MustParsePrefix("2001:db8::10/128")},
       {www({MustParseAddr("192.0.2.10"), MustParseAddr("192.0.2.11"), MustParseAddr("2001:db8::10")})}},
      {"wildcard", {}, false, {MustParsePrefix("192.0.2.20/32")},
       {{"app.wild.example", {MustParseAddr("192.0.2.20")}}, www({})}},
      {"wildcard-via-unconfigured", {}, false, {}, {{"x.wild.example", {}}, www({})}},
      {"cname-loop", {}, false, {}, {www({})}},
      {"control-route", {MustParsePrefix("198.51.100.0/24")}, false, {MustParsePrefix("192.0.2.40/32")},
       {www({MustParseAddr("192.0.2.40"), MustParseAddr("198.51.100.7")})}},
      {"skipped", {}, false, {MustParsePrefix("192.0.2.51/32")}, {www({MustParseAddr("192.0.2.51")})}},
      {"truncated", {}, true, {}, {www({})}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(dnsCases().contains(tc.name));
    Rig r;
    r.c->UpdateDomainsAndRoutes(domains, tc.control);
    // Control routes are published as an update too; it must be taken here or it would be mistaken
    // for the learned one.
    if (!tc.control.empty()) {
      auto u = recv(r.updates);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->Advertise, tc.control);
    }
    // The domains are taken on the connector's own queue, so an answer observed before that could
    // find no match.
    r.Wait();
    Error err = r.c->ObserveDNSResponse(dnsCases().at(tc.name));
    EXPECT_EQ(bool(err), tc.wantErr) << (err ? err.Message() : "");
    if (!tc.advertised.empty()) {
      auto u = recv(r.updates);
      ASSERT_TRUE(u);
      // dnspython orders the records of one set as it likes.
      Prefixes got = u->Advertise;
      // The expected lists are written in this order, with IPv4 before IPv6.
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.Compare(b) < 0; });
      EXPECT_EQ(got, tc.advertised);
      EXPECT_TRUE(u->Unadvertise.empty());
    }
    r.Wait();
    EXPECT_EQ(r.c->DomainRoutes(), tc.after);
    r.ExpectNoUpdateBefore(domains);
  }
}

// The same answer is observed twice. The first gives one update with three host routes; the second
// must give none, since the domain already holds these addresses.
TEST(ObserveDNSResponse, KnownAddressesAreNotAdvertisedAgain) {
  Rig r;
  r.c->UpdateDomainsAndRoutes({"www.example.com"}, {});
  r.Wait();
  const auto& msg = dnsCases().at("cname-chain");
  ASSERT_FALSE(r.c->ObserveDNSResponse(msg));
  auto u = recv(r.updates);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Advertise.size(), 3u);
  r.Wait();
  ASSERT_FALSE(r.c->ObserveDNSResponse(msg));
  r.Wait();
  r.ExpectNoUpdateBefore({"www.example.com"});
  EXPECT_TRUE(r.logs.Has("appc: [v2] advertised route for www.example.com: 192.0.2.10"));
}

TEST(UpdateDomains, DroppedDomainsWithdrawOnlyWithStoredRoutes) {
  appctype::RouteInfo stored;
  stored.Domains = {{"a.example", {MustParseAddr("192.0.2.1")}},
                    {"x.wild.example", {MustParseAddr("192.0.2.2")}},
                    {"gone.example", {MustParseAddr("192.0.2.3"), MustParseAddr("2001:db8::3")}}};
  const DomainMap kept = {{"a.example", {MustParseAddr("192.0.2.1")}},
                          {"new.example", {}},
                          {"x.wild.example", {MustParseAddr("192.0.2.2")}}};
  // Names are compared in lower case and the empty one is ignored. x.wild.example is not listed
  // but survives through "*.wild.example", while gone.example matches nothing and is dropped.
  const std::vector<std::string> domains = {"A.Example", "", "New.example", "*.wild.example"};
  // Both runs end with the same domain map. Only with stored routes are the two addresses of
  // gone.example withdrawn; without them the closing check proves that no update was sent.
  for (bool hasStored : {true, false}) {
    SCOPED_TRACE(hasStored);
    Rig r(stored, hasStored);
    r.c->UpdateDomainsAndRoutes(domains, {});
    if (hasStored) {
      auto u = recv(r.updates);
      ASSERT_TRUE(u);
      EXPECT_TRUE(u->Advertise.empty());
      EXPECT_EQ(u->Unadvertise, (Prefixes{MustParsePrefix("192.0.2.3/32"), MustParsePrefix("2001:db8::3/128")}));
    }
    r.Wait();
    EXPECT_EQ(r.c->DomainRoutes(), kept);
    EXPECT_TRUE(r.logs.Has("appc: handling domains: [a.example new.example x.wild.example] and wildcards: [wild.example]"));
    r.ExpectNoUpdateBefore(domains);
  }
}

TEST(UpdateRoutes, WithdrawsOldRoutesAndCoveredAddresses) {
  appctype::RouteInfo stored;
  stored.Control = {MustParsePrefix("10.0.0.0/24"), MustParsePrefix("10.0.1.0/24")};
  stored.Domains = {{"a.example", {MustParseAddr("10.9.0.1"), MustParseAddr("192.0.2.5")}}};
  const std::vector<std::string> domains = {"a.example"};
  struct Step {
    Prefixes routes, advertise, unadvertise;
    bool update;
  };
  const std::vector<Step> steps = {
      {{MustParsePrefix("10.0.1.0/24"), MustParsePrefix("192.0.2.0/24")},
       {MustParsePrefix("10.0.1.0/24"), MustParsePrefix("192.0.2.0/24")},
       {MustParsePrefix("10.0.0.0/24"), MustParsePrefix("192.0.2.5/32")}, true},
      // The same routes in another order count as a change.
      {{MustParsePrefix("192.0.2.0/24"), MustParsePrefix("10.0.1.0/24")},
       {MustParsePrefix("192.0.2.0/24"), MustParsePrefix("10.0.1.0/24")},
       {MustParsePrefix("192.0.2.5/32")}, true},
      {{MustParsePrefix("192.0.2.0/24"), MustParsePrefix("10.0.1.0/24")}, {}, {}, false},
  };
  Rig r(stored, true);
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    r.c->UpdateDomainsAndRoutes(domains, steps[i].routes);
    // The last step expects silence, so nothing is received for it here; the check at the end of
    // the test would meet a stray update.
    if (steps[i].update) {
      auto u = recv(r.updates);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->Advertise, steps[i].advertise);
      EXPECT_EQ(u->Unadvertise, steps[i].unadvertise);
    }
  }
  r.Wait();
  // Learned addresses stay while their domain does.
  EXPECT_EQ(r.c->DomainRoutes(), stored.Domains);
  r.ExpectNoUpdateBefore(domains);
}

// Gives 0 for a name that is not registered, so a counter that first appears during a test still
// compares correctly. Metrics outlive a single test, so callers compare differences, not totals.
int64_t metricValue(std::string_view name) {
  for (const auto* m : clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// Each ClearRoutes publishes one state, and the number published in a minute selects the counter
// that goes up: 7 goes to the bucket of 10, 1 to the bucket of 1, and 1001 to the one for larger
// rates.
TEST(RouteState, PublishesStateAndCountsWriteRates) {
  Rig r;
  // The callback holds shares of these, so a failed assertion that leaves the test early cannot
  // leave it with dangling references.
  auto infos = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<Mutex>();
  auto lastInfo = std::make_shared<appctype::RouteInfo>();
  auto sub = eventbus::SubscribeFunc<appctype::RouteInfo>(r.test, [infos, last, lastInfo](const appctype::RouteInfo& ri) {
    {
      MutexLock l(*last);
      *lastInfo = ri;
    }
    // Counted after the state is stored, so whoever sees the count also finds that state or a
    // later one.
    infos->fetch_add(1);
  });
  const Time start = r.clock.Now();
  struct Case {
    int publications;
    std::string bucket;
  };
  const std::vector<Case> cases = {{7, "appc_store_routes_rate_10"}, {1, "appc_store_routes_rate_1"},
                                   {1001, "appc_store_routes_rate_over"}};
  // The first publication of each case also closes the minute of the one before.
  int sent = 0;
  for (int i = 0; i < cases[0].publications; i++, sent++) ASSERT_FALSE(r.c->ClearRoutes());
  // Round k closes the minute of case k - 1 and publishes case k in the new one. The last round
  // has no case left and sends a single publication just to close the minute of 1001.
  for (size_t k = 1; k <= cases.size(); k++) {
    SCOPED_TRACE(k);
    const std::string bucket = cases[k - 1].bucket;
    // Read before the clock moves, because the first publication after the advance is what raises
    // the counter.
    const int64_t before = metricValue(bucket);
    const int64_t routesBefore = metricValue("appc_store_routes_n_routes_1");
    r.clock.Advance(std::chrono::seconds(61));
    const int n = k < cases.size() ? cases[k].publications : 1;
    for (int i = 0; i < n; i++, sent++) ASSERT_FALSE(r.c->ClearRoutes());
    EXPECT_EQ(metricValue(bucket), before + 1);
    EXPECT_EQ(metricValue("appc_store_routes_n_routes_1"), routesBefore + 1);  // 0 routes
  }
  // Periods stay aligned to the start: the second began at start + 60 s, not at start + 61 s.
  EXPECT_TRUE(r.logs.Has(Sprintf("appc: routeInfo write rate: 7 in minute starting at %v (0 routes)", start)));
  EXPECT_TRUE(r.logs.Has(Sprintf("appc: routeInfo write rate: 1 in minute starting at %v (0 routes)",
                                 start.Add(std::chrono::seconds(60)))));
  // 7 + 1 + 1001 + 1 = 1010 publications.
  const int want = sent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (infos->load() < want && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(infos->load(), want);

  // The state carries what was learned.
  r.c->UpdateDomainsAndRoutes({"www.example.com", "*.wild.example"}, {MustParsePrefix("198.51.100.0/24")});
  ASSERT_TRUE(recv(r.updates));
  r.Wait();
  ASSERT_FALSE(r.c->ObserveDNSResponse(dnsCases().at("control-route")));
  ASSERT_TRUE(recv(r.updates));
  r.Wait();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto state = [&] {
    MutexLock l(*last);
    return *lastInfo;
  };
  while (state().Domains.empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  appctype::RouteInfo got = state();
  EXPECT_EQ(got.Control, Prefixes{MustParsePrefix("198.51.100.0/24")});
  // Wildcards are held without their "*." prefix.
  EXPECT_EQ(got.Wildcards, std::vector<std::string>{"wild.example"});
  EXPECT_EQ(got.Domains, (DomainMap{{"www.example.com", {MustParseAddr("192.0.2.40"), MustParseAddr("198.51.100.7")}}}));
  sub.Close();
}

}  // namespace
}  // namespace hollin::appc
