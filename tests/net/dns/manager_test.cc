/*
 * Drives the DNS Manager through compiling, setting, querying and shutting down, with the
 * operating system, clock and dialer replaced by fakes. Fixture wires these together and tears
 * them down in order. FakeOS scripts what the configurator answers, and Logs captures messages
 * that reveal state the Manager does not otherwise show. Much of the work happens on other
 * threads, so tests wait with Eventually for a log line, a counter or a pending timer before going
 * on.
 */
#include "net/dns/manager.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/net/sock.h"
#include "support/dnsadapter/dnsadapter.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/testdialer.h"

namespace hollin::dns {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;

netip::Addr A(const char* s) { return netip::MustParseAddr(s); }
dnstype::Resolver R(std::string a) {
  dnstype::Resolver r;
  r.Addr = std::move(a);
  return r;
}

struct Logs {
  Mutex mu;
  std::vector<std::string> lines;
  Logf logf() {
    // The logger holds a pointer to this object and may run on the manager's threads, so the
    // object must outlive the manager and each access takes the lock.
    return Logf([this](std::string_view format, std::span<const FmtArg> args) {
      MutexLock l(mu);
      lines.push_back(VSprintf(format, args));
    });
  }
  // Matches a part of a line, so callers can leave out prefixes and variable text.
  bool has(std::string_view s) {
    MutexLock l(mu);
    for (auto& x : lines)
      if (x.find(s) != std::string::npos) return true;
    return false;
  }
  int count(std::string_view s) {
    MutexLock l(mu);
    int n = 0;
    for (auto& x : lines) n += x.find(s) != std::string::npos;
    return n;
  }
};

// A configurator whose answers the test scripts.
class FakeOS : public OSConfigurator {
 public:
  // Atomic because tests read it without the lock while the retry task may be adding to it.
  std::atomic<int> baseCalls{0};
  // Replaces both outcomes at once; an empty Error means success, so passing {} also clears an
  // earlier failure.
  void Script(Error set, Error base) {
    MutexLock l(mu);
    setErr = std::move(set);
    baseErr = std::move(base);
  }
  Error closeErr;  // set before Down
  Error Close() override { return closeErr; }
  Result<OSConfig> GetBaseConfig() override {
    // Counted before the scripted error is returned, so failed attempts count too.
    baseCalls++;
    MutexLock l(mu);
    if (baseErr) return baseErr;
    return OSConfig{};
  }
  Error SetDNS(const OSConfig&) override {
    MutexLock l(mu);
    return setErr;
  }
  // Without split DNS, a configuration with only routes makes the manager ask for the base
  // configuration, which is the path the failure and retry tests script.
  bool SupportsSplitDNS() override { return false; }

 private:
  Mutex mu;
  Error setErr HOLLIN_GUARDED_BY(mu), baseErr HOLLIN_GUARDED_BY(mu);
};

// m is declared last, and so destroyed first, because the manager is given pointers to the clock
// and dialer and a logger that points into logs.
struct Fixture {
  FakeClock clock;
  dnstest::TestDialer td;
  eventbus::Bus bus = eventbus::New();
  health::Tracker ht = health::NewTracker(bus);
  Logs logs;
  std::unique_ptr<Manager> m;
  explicit Fixture(std::unique_ptr<OSConfigurator> os = NewNoopManager()) {
    m = std::make_unique<Manager>(logs.logf(), std::move(os), ht, td.d.get(), nullptr, nullptr, "linux", bus, &clock);
  }
  // Down runs before the bus closes. Its result is ignored, as a test may have called it already
  // or scripted it to fail.
  ~Fixture() {
    (void)m->Down();
    bus.Close();
  }
};

std::vector<std::string> Strs(const std::vector<netip::Addr>& v) {
  std::vector<std::string> s;
  for (auto& a : v) s.push_back(a.String());
  return s;
}
// Keeps the map's own iteration order, so expected lists must be written in that order.
template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> s;
  for (auto& [k, _] : m) s.push_back(k.String());
  return s;
}
std::vector<std::string> Names(const std::vector<FQDN>& v) {
  std::vector<std::string> s;
  for (auto& a : v) s.push_back(a.String());
  return s;
}

TEST(Manager, OutcomesWithTheNoopConfigurator) {
  struct Case {
    const char* what;
    Config cfg;
    std::vector<std::string> routes, localDomains, nameservers, matchDomains, search;
  };
  // Has names to search and a host but no resolver or route, so the OS should get the search
  // domain and no nameserver.
  Config none;
  none.SearchDomains = {FQDN("corp.example.")};
  none.Hosts[FQDN("a.net.example.")] = {A("100.64.0.1")};
  Config plain;
  plain.DefaultResolvers = {R("10.0.0.1"), R("10.0.0.2:53")};
  Config dohOnly;
  dohOnly.DefaultResolvers = {R("10.0.0.1"), R("45.90.28.0")};
  Config routesOnly;
  // A route with resolvers stays a route, while one with an empty list becomes a local domain that
  // is answered without forwarding. All three names still end up as match domains for the OS.
  routesOnly.Routes[FQDN("corp.example.")] = {R("10.0.0.9")};
  routesOnly.Routes[FQDN("net.example.")] = {};
  routesOnly.Routes[FQDN("64.100.in-addr.arpa.")] = {};
  const std::vector<std::string> svc = {"100.100.100.100", "fd7a:115c:a1e0::53"};
  const Case cases[] = {
      {"nothing to forward", none, {}, {}, {}, {}, {"corp.example."}},
      // The no-op configurator applies no nameservers: the resolver forwards by "." instead.
      {"plain default resolvers", plain, {"."}, {}, svc, {}, {}},
      {"a DoH-only default resolver", dohOnly, {"."}, {}, svc, {}, {}},
      {"routes only", routesOnly, {"corp.example."}, {"64.100.in-addr.arpa.", "net.example."}, svc,
       {"64.100.in-addr.arpa.", "corp.example.", "net.example."}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // compileConfig is called with the manager's mutex held. The lock is declared after the
    // fixture, so it is released before the fixture's destructor calls Down.
    MutexLock l(f.m->muForTest());
    auto out = f.m->compileConfig(c.cfg);
    ASSERT_TRUE(out.ok()) << c.what << out.err().Message();
    EXPECT_EQ(Keys(out->r.Routes), c.routes) << c.what;
    EXPECT_EQ(Names(out->r.LocalDomains), c.localDomains) << c.what;
    EXPECT_EQ(Strs(out->o.Nameservers), c.nameservers) << c.what;
    EXPECT_EQ(Names(out->o.MatchDomains), c.matchDomains) << c.what;
    EXPECT_EQ(Names(out->o.SearchDomains), c.search) << c.what;
  }
}

TEST(Manager, PlainResolversOnAnOSThatAppliesThem) {
  Fixture f(std::make_unique<FakeOS>());
  Config c;
  // An explicit port 53 is the default, so both entries reduce to bare addresses that the OS can
  // apply itself, and no "." route is needed.
  c.DefaultResolvers = {R("10.0.0.1"), R("10.0.0.2:53")};
  MutexLock l(f.m->muForTest());
  auto out = f.m->compileConfig(c);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->r.Routes.empty());
  EXPECT_EQ(Strs(out->o.Nameservers), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // Another port sends the configuration down the service-address path.
  c.DefaultResolvers.push_back(R("10.0.0.3:5353"));
  out = f.m->compileConfig(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Keys(out->r.Routes), std::vector<std::string>{"."});
}

TEST(Manager, CompileFailureStaysCurrentRefusalDoesNot) {
  auto os = std::make_unique<FakeOS>();
  // The manager takes ownership of the configurator; this pointer stays usable for as long as the
  // fixture lives.
  FakeOS* fos = os.get();
  Fixture f(std::move(os));
  // Despite its name, sub is the publishing end. Its events reach the manager asynchronously, and
  // the message logged in reply tells whether a current configuration exists.
  auto sub = eventbus::Publish<TrampleDNS>(f.bus.Client("test"));
  Config c;
  c.Routes[FQDN("corp.example.")] = {R("10.0.0.9")};
  // Only the base lookup fails here, so Set fails while compiling, before the configurator is
  // asked to apply anything.
  fos->Script({}, NewError("no base for you"));
  EXPECT_FALSE(f.m->Set(c).ok());
  sub.Publish(TrampleDNS{});
  ASSERT_TRUE(Eventually([&] { return f.logs.has("resolve.conf was trampled, setting existing config again"); }));

  // Refused by the configurator: no current configuration afterwards.
  fos->Script(NewError("refused"), {});
  Config d;
  d.DefaultResolvers = {R("10.0.0.1")};
  Error e = f.m->Set(d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "refused");
  sub.Publish(TrampleDNS{});
  ASSERT_TRUE(Eventually([&] { return f.logs.has("resolve.conf was trampled, but there is no DNS config"); }));
}

TEST(Manager, OneRetryTaskGivesUpAfter63s) {
  auto os = std::make_unique<FakeOS>();
  FakeOS* fos = os.get();
  fos->Script({}, errEmptyBaseConfig());
  Fixture f(std::move(os));
  Config c;
  c.Routes[FQDN("corp.example.")] = {R("10.0.0.9")};
  EXPECT_EQ(f.m->Set(c), errEmptyBaseConfig());
  // The second failure must not start a second retry task. The two Set calls account for the two
  // base lookups counted so far.
  EXPECT_EQ(f.m->Set(c), errEmptyBaseConfig());
  EXPECT_TRUE(f.m->waitingForBaseCfgForTest());
  int calls = fos->baseCalls;  // 2
  // The waits double and add up to 1 + 2 + 4 + 8 + 16 + 32 = 63 seconds.
  int64_t waits[] = {1, 2, 4, 8, 16, 32};
  for (int i = 0; i < 6; i++) {
    // The clock may move only once the task has set its timer; otherwise the step would pass
    // before the wait begins and the retry would come late.
    ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() == 1; })) << i;
    // Stopping a millisecond short shows that the attempt does not come early; the next step then
    // reaches the deadline exactly.
    f.clock.Advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
    EXPECT_EQ(fos->baseCalls, calls + i);
    f.clock.Advance(std::chrono::milliseconds(1));
    // One task: each wait ends in exactly one more attempt.
    ASSERT_TRUE(Eventually([&] { return fos->baseCalls == calls + i + 1; })) << i;
  }
  ASSERT_TRUE(Eventually([&] { return !f.m->waitingForBaseCfgForTest(); }));
  EXPECT_TRUE(f.logs.has("gave up waiting for OS upstream resolvers"));
}

// Blocks every peer-name lookup until released, to hold queries in flight.
class BlockingHosts : public resolver::QuillDNSHosts {
 public:
  Signal release;
  std::atomic<int> waiting{0};
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view) override {
    // Counted before blocking, so the test can tell when a query has really arrived.
    waiting++;
    release.Wait();
    return {{A("100.64.0.5")}, true};
  }
  std::pair<FQDN, bool> LookupPTR(netip::Addr) override { return {FQDN(), false}; }
  bool SubdomainHost(std::string_view) override { return false; }
};

TEST(Manager, QueueFullAt257) {
  Fixture f;
  auto hosts = std::make_shared<BlockingHosts>();
  f.m->Resolver().SetQuillDNSHosts(hosts);
  std::vector<std::thread> ts;
  // Query blocks until the lookup returns, so each one needs its own thread. The threads use f by
  // reference and must be joined before it goes away.
  for (int i = 0; i < 256; i++)
    ts.emplace_back([&] { (void)f.m->Query(Background(), Query("p.net.example.", dm::TypeA), "udp", {}); });
  ASSERT_TRUE(Eventually([&] { return hosts->waiting == 256; }));
  // Compared as a difference, so earlier counts do not matter.
  int64_t before = dnstest::Metric("dns_query_local_error_queue");
  auto out = f.m->Query(Background(), Query("p.net.example.", dm::TypeA), "udp", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err().Message(), "request queue full");
  EXPECT_EQ(dnstest::Metric("dns_query_local_error_queue"), before + 1);
  // Must come before the joins, which would otherwise wait forever on blocked lookups. It stays
  // released, so the last query below passes through and shows that the slots are free again.
  hosts->release.Close();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(f.m->Query(Background(), Query("p.net.example.", dm::TypeA), "udp", {}).ok());
}

TEST(Manager, QueryAfterDownIsClosed) {
  Fixture f;
  ASSERT_FALSE(f.m->Down());
  auto out = f.m->Query(Background(), Query("p.net.example.", dm::TypeA), "udp", {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.err(), net::ErrClosed()));
}

TEST(Manager, DownClosesEverythingWhenTheConfiguratorFails) {
  auto os = std::make_unique<FakeOS>();
  Error closeErr = NewError("configurator close failed");
  // Set before the configurator is handed over, since Close reads it without a lock.
  os->closeErr = closeErr;
  Fixture f(std::move(os));
  Error e = f.m->Down();
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, closeErr));
  EXPECT_EQ(e.Message(), "configurator close failed");
  // The resolver was closed all the same.
  auto out = f.m->Query(Background(), Query("p.net.example.", dm::TypeA), "udp", {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.err(), net::ErrClosed()));
  // A second Down does not report the configurator's error again.
  EXPECT_FALSE(f.m->Down());
}

TEST(OSConfig, Forms) {
  OSConfig c;
  c.Nameservers = {A("100.100.100.100")};
  // Empty fields are left out of the log form, but the space after the nameserver list remains.
  EXPECT_EQ(LogString(&c), "{Nameservers:[100.100.100.100] }");
  EXPECT_EQ(LogString(nullptr), "<nil>");
  OSConfig d;
  d.MatchDomains = {FQDN("corp.example."), FQDN("64.100.in-addr.arpa."), FQDN("ip6.arpa.")};
  // Names under arpa are counted instead of listed: one ordinary name and two reverse zones give
  // "[corp.example.]+2arpa".
  EXPECT_EQ(LogString(&d), "{MatchDomains:[corp.example.]+2arpa}");
  d.Hosts = {HostEntry{A("10.0.0.1"), {"a.example.", "a"}}};
  EXPECT_EQ(Sprintf("%v", d),
            "{Nameservers:[] SearchDomains:[] MatchDomains:[corp.example. 64.100.in-addr.arpa. ip6.arpa.] "
            "Hosts:[&{Addr:10.0.0.1 Hosts:[a.example. a]}]}");
  OSConfig e = c;
  e.Resolvers = {R("10.0.0.1")};
  // Resolvers does not take part in Equal, yet it does count for IsZero, so the two must not be
  // used in place of each other.
  EXPECT_TRUE(e.Equal(c));
  OSConfig onlyResolvers;
  onlyResolvers.Resolvers = e.Resolvers;
  EXPECT_FALSE(onlyResolvers.IsZero());
  EXPECT_TRUE(OSConfig{}.IsZero());
  // The no-op manager accepts a full configuration without error but has no base configuration to
  // offer.
  noopManager n;
  EXPECT_FALSE(n.SetDNS(d));
  EXPECT_EQ(n.GetBaseConfig().err(), ErrBaseConfigUnsupported());
}

}  // namespace
}  // namespace hollin::dns
