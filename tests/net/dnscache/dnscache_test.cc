// The caching resolver against a dnspython server on loopback, and its dialers on loopback
// listeners. Private-range answers are data here: only loopback addresses are dialed.
#include "net/dnscache/dnscache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/net/addr.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "base/task.h"
#include "support/derpserver/derpserver.h"
#include "support/dnsupstream/dnsupstream.h"
#include "util/clientmetric/clientmetric.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hollin::singleflight {
// Reads the group's table under the group's own lock. The result is -1 when the key has no call in
// flight, which keeps "nobody is asking" apart from 0, a single caller that no one has joined.
struct GroupTestAccess {
  template <class G, class K>
  static int64_t Dups(G& g, const K& key) {
    MutexLock l(g.s->mu);
    auto it = g.s->m.find(key);
    return it == g.s->m.end() ? -1 : it->second->dups;
  }
};
}  // namespace hollin::singleflight

namespace hollin::dnscache {

struct ResolverTestAccess {
  // Callers that joined the lookup of host in flight besides the one that started it.
  static int64_t Joined(Resolver& r, const std::string& host) {
    return singleflight::GroupTestAccess::Dups(r.sf_, host);
  }
};

namespace {

using ::testing::HasSubstr;

// Keys are fully qualified, and the query counts use the same spelling. private.test. and
// cgnat.test. hold addresses from two non-public ranges that the caching test expects to be
// treated differently. Names left out, such as missing.test, make the forward lookup fail and so
// open the way to the disk cache and the fallback.
const char* kTable = R"({
  "public.test.": {"A": ["192.0.2.7"], "AAAA": ["2001:db8::7"]},
  "private.test.": {"A": ["192.168.1.5"]},
  "cgnat.test.": {"A": ["100.64.0.1"]},
  "shared.test.": {"A": ["192.0.2.9"]},
  "lastgood.test.": {"A": ["192.0.2.8"]}
})";

// One server is shared by the tests of a run. Its query counts only accumulate, so tests take a
// baseline and compare differences.
std::unique_ptr<testsupport::DNSUpstream> upstreamServer;

class upstreamEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    upstreamServer = std::make_unique<testsupport::DNSUpstream>(kTable);
    ASSERT_TRUE(upstreamServer->ok());
  }
  // Ends the server while the test program is still running normally, rather than leaving it to
  // the destruction of globals.
  void TearDown() override { upstreamServer.reset(); }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that
// registration happens during static initialization, ahead of RUN_ALL_TESTS.
const auto* env = ::testing::AddGlobalTestEnvironment(new upstreamEnv);

testsupport::DNSUpstream& upstream() { return *upstreamServer; }

// A stub resolver that asks only the test server (or, once dead is set, nothing that answers).
std::shared_ptr<net::Resolver> forward(std::function<void(const Context&)> onDial = nullptr) {
  auto r = std::make_shared<net::Resolver>();
  r->PreferGo = true;
  std::string addr = upstream().Addr();
  // The server address chosen by the stub resolver is ignored in favour of addr; the network it
  // asks for is kept. addr is captured by value because the closure lives on in the returned
  // resolver.
  r->Dial = [addr, onDial](const Context& ctx, std::string_view network, std::string_view) {
    // The hook runs before the connection is made, so a hook that blocks holds the query back. The
    // shared-lookup test depends on this.
    if (onDial) onDial(ctx);
    return net::Dialer{}.DialContext(ctx, network, addr);
  };
  return r;
}

// The server's query counts reach us through a pipe read by another thread: they can lag the
// answers. A query for a fresh name, once counted, shows every earlier query has been counted.
void settleCounts() {
  // The number makes each name new, also when tests are repeated in one process. With a reused
  // name, WaitQueries could be satisfied by an old query and return too early.
  static std::atomic<int> seq{0};
  const std::string name = "settle-" + std::to_string(seq++) + ".test";
  (void)forward()->LookupNetIP(Background(), "ip", name);
  upstream().WaitQueries(name + ".", 1);
}

// Starts with no cached answers and asks only the test server. Tests then add a fallback or
// replace Forward before the first lookup.
std::shared_ptr<Resolver> newResolver(FakeClock* clock = nullptr) {
  auto r = std::make_shared<Resolver>();
  r->Forward = forward();
  r->clock = clock;
  r->CloudResolverAddr = "";
  return r;
}

// Ignores the host and gives the same addresses each time; an empty list is a success without
// addresses, not an error. calls, when given, must outlive the returned function.
LookupFunc staticLookup(std::vector<std::string> l, std::atomic<int>* calls = nullptr) {
  return [l, calls](const Context&, std::string_view) -> Result<std::vector<netip::Addr>> {
    if (calls) (*calls)++;
    std::vector<netip::Addr> v;
    for (auto& s : l) v.push_back(netip::MustParseAddr(s));
    return v;
  };
}

std::vector<std::string> texts(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.String());
  return out;
}

TEST(DNSCache, Lookups) {
  struct tc {
    const char* name;
    std::function<void(Resolver&)> setup;
    std::string host;
    // An empty string means that the address must be unset in the result.
    std::string ip, ip6;
    std::vector<std::string> all;
    std::string err;
  };
  // Builds a setup step that installs a fallback. The list is copied into both closures because
  // they run after this call has returned.
  auto fallbackList = [](std::vector<std::string> l) {
    return [l](Resolver& r) {
      r.LookupIPFallback = [l](const Context&, std::string_view) -> Result<std::vector<netip::Addr>> {
        std::vector<netip::Addr> v;
        for (auto& s : l) v.push_back(netip::MustParseAddr(s));
        return v;
      };
    };
  };
  std::vector<tc> cases = {
      {"forward", nullptr, "public.test", "192.0.2.7", "2001:db8::7", {"192.0.2.7", "2001:db8::7"}, ""},
      {"only IPv6: the last is ip", fallbackList({"2001:db8::1", "2001:db8::2"}), "missing.test", "2001:db8::2", "", {"2001:db8::1", "2001:db8::2"}, ""},
      {"mixed: the first IPv4 is ip", fallbackList({"2001:db8::1", "192.0.2.1", "2001:db8::2"}), "missing.test",
       "192.0.2.1", "2001:db8::2", {"2001:db8::1", "192.0.2.1", "2001:db8::2"}, ""},
      {"mapped answers become IPv4", fallbackList({"::ffff:192.0.2.3"}), "missing.test", "192.0.2.3", "", {"192.0.2.3"}, ""},
      {"IP literal", nullptr, "::ffff:192.0.2.4", "192.0.2.4", "", {"192.0.2.4"}, ""},
      {"static", [](Resolver& r) {
         // ctl.test is unknown to the test server, so the answer can only come from the static
         // list. The IPv4 address is second there and still becomes ip.
         r.SingleHost = "ctl.test";
         r.SingleHostStaticResult = {netip::MustParseAddr("2001:db8::5"), netip::MustParseAddr("192.0.2.5")};
       }, "ctl.test", "192.0.2.5", "2001:db8::5", {"2001:db8::5", "192.0.2.5"}, ""},
      {"static, other host", [](Resolver& r) {
         r.SingleHost = "ctl.test";
         r.SingleHostStaticResult = {netip::MustParseAddr("192.0.2.5")};
       }, "other.test", "", "", {}, "dnscache: unexpected hostname \"other.test\" doesn't match expected \"ctl.test\""},
      {"fallback with nothing", fallbackList({}), "missing.test", "", "", {}, "no IPs for \"missing.test\" found"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // A new resolver for each case: several cases ask for missing.test, and an answer cached by
    // one would hide the fallback of the next.
    auto r = newResolver();
    if (t.setup) t.setup(*r);
    auto got = r->LookupIP(Background(), t.host);
    if (!t.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), t.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->ip.IsValid() ? got->ip.String() : "", t.ip);
    EXPECT_EQ(got->ip6.IsValid() ? got->ip6.String() : "", t.ip6);
    EXPECT_EQ(texts(got->allIPs), t.all);
  }
}

TEST(DNSCache, PrivateAnswersAreNotCached) {
  auto r = newResolver();
  for (auto [host, name, cachedAfter] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"private.test", "private.test.", false}, {"cgnat.test", "cgnat.test.", true}}) {
    SCOPED_TRACE(host);
    // Settling first keeps late counts from earlier lookups out of the baseline.
    settleCounts();
    const int before = upstream().Queries(name);  // the server outlives repeated runs
    ASSERT_TRUE(r->LookupIP(Background(), host).ok());
    settleCounts();
    // The cost of one lookup is measured, not assumed, since a lookup may send more than one query
    // (A and AAAA).
    int once = upstream().Queries(name) - before;
    ASSERT_TRUE(r->LookupIP(Background(), host).ok());
    settleCounts();
    // If one lookup costs 2 queries, the count stays at 2 when the second is served from the cache
    // and reaches 4 when it is not.
    EXPECT_EQ(upstream().Queries(name) - before, cachedAfter ? once : 2 * once);
  }
}

TEST(DNSCache, LastGoodAfterExpiryWithAShortLookup) {
  FakeClock clock;
  // The stub resolver checks the lookup's deadline, a fake-clock time, against the real clock,
  // by monotonic readings: the fake ones start near zero and would pass for long gone once the
  // process had run a few seconds. Far ahead, they stay in the future.
  clock.Advance(std::chrono::hours(24 * 365 * 10));
  auto r = newResolver(&clock);
  r->UseLastGood = true;
  std::atomic<bool> dead{false};
  Mutex mu;
  // The time left before the deadline at each dial, by the fake clock. The dial hook writes it
  // while a lookup runs, hence the mutex.
  std::vector<Duration> budgets;
  auto fwd = std::make_shared<net::Resolver>();
  fwd->PreferGo = true;
  std::string addr = upstream().Addr();
  fwd->Dial = [&, addr](const Context& ctx, std::string_view network, std::string_view) -> Result<net::ConnPtr> {
    {
      MutexLock l(mu);
      budgets.push_back(ctx.Deadline()->Sub(clock.Now()));
    }
    if (dead) return NewError("upstream unreachable");
    // Dials with Background() instead of ctx, so the fake-clock deadline plays no part in the real
    // connection.
    return net::Dialer{}.DialContext(Background(), network, addr);
  };
  r->Forward = fwd;
  auto first = r->LookupIP(Background(), "lastgood.test");
  ASSERT_TRUE(first.ok()) << first.err().Message();
  // Has to be longer than the cache keeps the first answer. The check that budgets is not empty
  // proves that the second lookup did go upstream again.
  clock.Advance(std::chrono::minutes(11));
  dead = true;
  {
    MutexLock l(mu);
    // Drops the entries of the first lookup, so that budgets[0] belongs to the second.
    budgets.clear();
  }
  auto again = r->LookupIP(Background(), "lastgood.test");
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(again->ip.String(), "192.0.2.8");
  MutexLock l(mu);
  ASSERT_FALSE(budgets.empty());
  // Exactly three seconds, because the fake clock stands still between setting the deadline and
  // dialing.
  EXPECT_EQ(budgets[0], std::chrono::seconds(3));
}

TEST(DNSCache, ConcurrentLookupsShareOneQueryEvenWhenTheFirstCallerLeaves) {
  // dialing tells the test that the first lookup has reached its dial; release keeps it there
  // until the other callers have joined.
  Signal dialing, release;
  settleCounts();
  const int before = upstream().Queries("shared.test.");
  auto r = newResolver();
  r->Forward = forward([&](const Context&) {
    dialing.Close();
    release.Wait();
  });
  auto [ctx1, cancel1] = WithCancel(Background());
  WaitGroup wg;
  Error firstErr;
  wg.Go("first", [&, c = ctx1] { firstErr = r->LookupIP(c, "shared.test").err(); });
  dialing.Wait();
  // Sized before the tasks start, and each task writes only its own element, so no lock is needed.
  // They are read after Wait.
  std::vector<Result<LookupResult>> rest(9, Error(NewError("unset")));
  for (int i = 0; i < 9; i++) {
    wg.Go("more", [&, i] { rest[i] = r->LookupIP(Background(), "shared.test"); });
  }
  while (ResolverTestAccess::Joined(*r, "shared.test") != 9) std::this_thread::yield();
  // All nine have joined and the dial is still held, so the lookup cannot have finished. The first
  // caller's error must therefore come from its own context, and its leaving must not cancel the
  // work the others wait for.
  cancel1();
  release.Close();
  wg.Wait();
  EXPECT_TRUE(Is(firstErr, ErrCanceled())) << firstErr.Message();
  for (auto& x : rest) {
    ASSERT_TRUE(x.ok()) << x.err().Message();
    EXPECT_EQ(x->ip.String(), "192.0.2.9");
  }
  // One lookup: the stub asks A and AAAA once each.
  settleCounts();
  // Ten separate lookups would send about 20 queries; a shared one sends no more than 2.
  EXPECT_LE(upstream().Queries("shared.test.") - before, 2);
}

// A metric that is not registered reads as 0, so a difference can be taken even if the counter
// first appears during the lookup.
int64_t metric(std::string_view name) {
  for (clientmetric::Metric* m : clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

TEST(DNSCache, DiskCacheHooks) {
  struct tc {
    const char* name;
    std::string host;
    // nullopt stands for a host the disk cache does not know.
    std::optional<std::vector<std::string>> disk;  // the reader's answer
    std::vector<std::string> fallback;             // empty: no fallback
    std::string ip;                                // empty: an error
    std::string written;                           // source the writer got, empty for none
    // How much the hit and miss counters must rise in this case.
    int hit, miss;
  };
  std::vector<tc> cases = {
      {"a good answer is written, the disk not read", "public.test", {{"192.0.2.40"}}, {}, "192.0.2.7", "forward", 0, 0},
      {"disk answers after an error, not written back", "missing.test", {{"192.0.2.41"}}, {}, "192.0.2.41", "", 1, 0},
      {"disk miss, then the fallback", "missing.test", std::nullopt, {"192.0.2.42"}, "192.0.2.42", "fallback", 0, 1},
      {"disk miss, nothing else", "missing.test", std::nullopt, {}, "", "", 0, 1},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    int reads = 0;
    std::vector<std::string> writes;
    SetDiskCacheReader([&](std::string_view host) -> std::optional<std::vector<netip::Addr>> {
      reads++;
      EXPECT_EQ(host, t.host);
      if (!t.disk) return std::nullopt;
      std::vector<netip::Addr> v;
      for (auto& a : *t.disk) v.push_back(netip::MustParseAddr(a));
      return v;
    });
    SetDiskCacheWriter([&](std::string_view host, std::string_view source, const std::vector<netip::Addr>& addrs) {
      EXPECT_EQ(host, t.host);
      EXPECT_FALSE(addrs.empty());
      writes.emplace_back(source);
    });
    // The counters belong to the process and carry over from case to case, so each case starts
    // from its own baseline.
    const int64_t hit0 = metric("dnscache_disk_fallback_hit"), miss0 = metric("dnscache_disk_fallback_miss");
    auto r = newResolver();
    if (!t.fallback.empty()) r->LookupIPFallback = staticLookup(t.fallback);
    auto got = r->LookupIP(Background(), t.host);
    // The hooks are process-wide and refer to locals of this iteration. They are removed before
    // the assertions, which may return from the test early.
    SetDiskCacheReader(nullptr);
    SetDiskCacheWriter(nullptr);
    if (t.ip.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(got->ip.String(), t.ip);
    }
    // Each read of the disk counts as either a hit or a miss. In the first case both are 0, so the
    // reader must not have been called at all.
    EXPECT_EQ(reads, t.hit + t.miss);
    EXPECT_EQ(writes, t.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{t.written});
    EXPECT_EQ(metric("dnscache_disk_fallback_hit") - hit0, t.hit);
    EXPECT_EQ(metric("dnscache_disk_fallback_miss") - miss0, t.miss);
  }
}

// ---- dialing ----

struct listener {
  std::shared_ptr<net::TCPListener> l;
  uint16_t port = 0;
  // Port 0 in addr lets the system choose, and the real port is read back from the bound address.
  // If listening fails, l stays null and port 0, so callers check l.
  static listener on(const std::string& addr) {
    listener x;
    auto l = net::Listen("tcp", addr);
    if (!l.ok()) return x;
    x.l = *l;
    x.port = netip::MustParseAddrPort(x.l->Addr()->String()).Port();
    return x;
  }
};

DialContextFunc systemDial() {
  return [](const Context& ctx, std::string_view nw, std::string_view a) { return net::Dialer{}.DialContext(ctx, nw, a); };
}

// Answers only for svc.test, with the addresses in the order given and without asking a server.
std::shared_ptr<Resolver> staticResolver(std::vector<std::string> addrs) {
  auto r = std::make_shared<Resolver>();
  r->SingleHost = "svc.test";
  for (auto& s : addrs) r->SingleHostStaticResult.push_back(netip::MustParseAddr(s));
  return r;
}

TEST(DNSCacheDial, RacePicksTheListeningAddress) {
  auto l = listener::on("127.0.0.1:0");
  ASSERT_TRUE(l.l);
  auto dial = Dialer(systemDial(), staticResolver({"::1", "127.0.0.1"}));
  auto c = dial(Background(), "tcp", net::JoinHostPort("svc.test", std::to_string(l.port)));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ(netip::MustParseAddrPort((*c)->RemoteAddr()->String()).Addr().String(), "127.0.0.1");
  (void)(*c)->Close();
}

TEST(DNSCacheDial, BootstrapOnlyWhenNoFailedAddressEverConnected) {
  for (bool connectedBefore : {false, true}) {
    SCOPED_TRACE(connectedBefore ? "one address connected before" : "none connected before");
    // One port on both addresses: another process may hold it on 127.0.0.2, so pick again.
    listener target, once;
    for (int i = 0; i < 20 && !once.l; i++) {
      target = listener::on("127.0.0.4:0");
      ASSERT_TRUE(target.l);
      if (!connectedBefore) break;
      // A dial uses one port for all addresses of the host, so this listener must have the same
      // port as target.
      once = listener::on("127.0.0.2:" + std::to_string(target.port));
    }
    const std::string port = std::to_string(target.port);
    // The resolver offers .2 and .3, while target listens on .4, an address that only the fallback
    // knows.
    auto r = staticResolver({"127.0.0.2", "127.0.0.3"});
    std::atomic<int> fallbackCalls{0};
    // .5 comes first and has no listener from this test, so reaching .4 also shows that the dialer
    // goes on past a failing fallback address.
    r->LookupIPFallback = staticLookup({"127.0.0.5", "127.0.0.4"}, &fallbackCalls);
    // The same dialer and resolver serve both dials of the second round; otherwise the earlier
    // success on .2 would be forgotten.
    auto dial = Dialer(systemDial(), r);
    if (connectedBefore) {
      ASSERT_TRUE(once.l);
      auto c = dial(Background(), "tcp", "svc.test:" + port);
      ASSERT_TRUE(c.ok()) << c.err().Message();
      (void)(*c)->Close();
      (void)once.l->Close();
    }
    // In the second round the listener on .2 is closed by now, so both resolver addresses fail as
    // in the first. target is still listening on .4, so a failed dial means that the fallback was
    // not used.
    auto c = dial(Background(), "tcp", "svc.test:" + port);
    if (connectedBefore) {
      EXPECT_FALSE(c.ok());
      EXPECT_EQ(fallbackCalls.load(), 0);
    } else {
      ASSERT_TRUE(c.ok()) << c.err().Message();
      EXPECT_EQ(netip::MustParseAddrPort((*c)->RemoteAddr()->String()).Addr().String(), "127.0.0.4");
      EXPECT_EQ(fallbackCalls.load(), 1);
      (void)(*c)->Close();
    }
  }
}

TEST(DNSCacheDial, AddressForms) {
  struct tc {
    const char* name;
    std::vector<std::string> addrs;
    std::string address;
    std::string want;  // what the underlying dialer got
    std::string err;
  };
  // With a single address the port text is handed on untouched, so "https" reaches the underlying
  // dialer. With two addresses the port has to be parsed as a number, and the dial fails before a
  // connection is tried.
  std::vector<tc> cases = {
      {"no port", {"192.0.2.1"}, "svc.test", "svc.test", ""},
      {"one address keeps a service port", {"192.0.2.1"}, "svc.test:https", "192.0.2.1:https", ""},
      {"two addresses need a numeric port", {"192.0.2.1", "192.0.2.2"}, "svc.test:https", "",
       "invalid port \"https\": "},
      {"unknown host", {"192.0.2.1"}, "other.test:443", "", "failed to resolve \"other.test\": dnscache: unexpected hostname"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    std::string got;
    auto dial = Dialer([&](const Context&, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
      // Records the address and then fails, so no case touches the network. An empty got
      // afterwards means that the error arose before dialing.
      got = std::string(a);
      return NewError("recorded");
    }, staticResolver(t.addrs));
    auto c = dial(Background(), "tcp", t.address);
    ASSERT_FALSE(c.ok());
    if (t.err.empty()) {
      EXPECT_EQ(got, t.want);
    } else {
      EXPECT_THAT(c.err().Message(), ::testing::StartsWith(t.err));
      EXPECT_EQ(got, "");
    }
  }
}

TEST(DNSCacheDial, TLSDialerGivesUpOnASilentServerAfterFiveSeconds) {
  auto l = listener::on("127.0.0.1:0");
  ASSERT_TRUE(l.l);
  WaitGroup wg;
  net::ConnPtr held;
  wg.Go("accept", [&] {
    auto c = l.l->Accept();
    // Keeping the connection open matters: if it were closed, the handshake would fail at once and
    // not by the timeout.
    if (c.ok()) held = *c;  // accepted, never answered
  });
  FakeClock clock;
  auto r = staticResolver({"127.0.0.1"});
  r->clock = &clock;
  auto dial = TLSDialer(systemDial(), r, nullptr);
  Result<net::ConnPtr> c = NewError("unset");
  Signal done;
  wg.Go("dial", [&] {
    c = dial(Background(), "tcp", "svc.test:" + std::to_string(l.port));
    done.Close();
  });
  const Time due = clock.Now().Add(std::chrono::seconds(5));
  while (clock.NextTimer() != due) std::this_thread::yield();
  // Advancing is right only once the five-second timer is armed. Had the clock moved earlier, the
  // timer would be set for second 10 and done.Wait() would never return.
  clock.Advance(std::chrono::seconds(5));
  done.Wait();
  (void)l.l->Close();
  // The listener is closed first, so that the accept task ends even if no connection arrived. held
  // is read after Wait, when that task can no longer write it.
  wg.Wait();
  if (held) (void)held->Close();
  EXPECT_FALSE(c.ok());
}

TEST(DNSCacheDial, TLSDialerReportsOnlyVerifiedAddresses) {
  auto s = derpserver::Server::Start();
  ASSERT_TRUE(s);
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "chain verifies" : "unverified chain");
    std::vector<std::string> seen;
    // A process-wide hook that refers to seen, so it is cleared right after the dial and before an
    // assertion can leave the loop.
    SetVerifiedAddrObserver([&](std::string_view host, const netip::Addr& a) {
      seen.push_back(std::string(host) + " " + a.String());
    });
    // staticResolver is tied to svc.test, and this dial needs the name relay1.
    auto r = std::make_shared<Resolver>();
    r->SingleHost = "relay1";
    r->SingleHostStaticResult = {netip::MustParseAddr("127.0.0.1")};
    auto cfg = std::make_shared<tls::Config>();
    if (trusted) {
      cfg->RootCAs = s->Roots();
    } else {
      cfg->InsecureSkipVerify = true;  // the handshake passes; the system roots do not know the CA
    }
    auto c = TLSDialer(systemDial(), r, cfg)(Background(), "tcp", "relay1:" + std::to_string(s->Port4()));
    SetVerifiedAddrObserver(nullptr);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    (void)(*c)->Close();
    // Both handshakes succeed; the address is reported only where the chain leads to a known root.
    // A completed handshake alone is not enough.
    EXPECT_EQ(seen, trusted ? std::vector<std::string>{"relay1 127.0.0.1"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace hollin::dnscache
