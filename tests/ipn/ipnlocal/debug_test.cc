// Debug and diagnostic operations.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>

#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/registrations.h"
#include "tools.h"

namespace hollin::ipnlocal {
namespace {

using namespace std::chrono_literals;

// Exercises the backend's diagnostic calls: DNS queries, component debug logging, ping, the engine
// status summary, endpoint history, disco key rotation and noise requests. The tests build their
// own backends and read the outcome back from what surrounds them, such as the DNS manager's last
// query, the state store, the log lines and the recorded calls. Timers run on a fake clock, so
// deadlines pass only when a test advances it. The hex helper writes two lowercase digits per
// byte, high half first, which is the form Python's hex() prints, so query bytes compare as plain
// text.
std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(Diagnostics, QueryDNSMatchesDnspython) {
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import dns.message'");
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  struct Case {
    std::string name;
    uint16_t type;
    std::string pyType;
  };
  for (const Case& c : std::vector<Case>{{"example.com", 1, "A"},
                                        {"peer.example.net.", 28, "AAAA"},
                                        {"x.y", 16, "TXT"}}) {
    SCOPED_TRACE(c.name);
    auto r = t->b->QueryDNS(c.name, c.type);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(t->dnsMgr->lastNetwork, "tcp");
    // The reference query needs an absolute name: "example.com" gains a final dot, while
    // "peer.example.net." already has one and is kept.
    std::string fq = c.name.back() == '.' ? c.name : c.name + ".";
    auto [st, out] = testing::RunWithInput(
        "/usr/bin/python3 -c 'import dns.message,sys; "
        "sys.stdout.write(dns.message.make_query(\"" + fq + "\", \"" + c.pyType +
            "\", id=1).to_wire().hex())'",
        "");
    ASSERT_EQ(st, 0) << out;
    // The whole message is compared, header included, so the backend's query has to carry ID 1 and
    // the same flags as the reference, not just the same question.
    EXPECT_EQ(hex(t->dnsMgr->lastQuery), out);
  }
  // A name too long to be a DNS name.
  auto r = t->b->QueryDNS(std::string(254, 'a'), 1);
  // The string is also a single label far over the 63-byte limit, yet the error has to be about
  // the length of the whole name.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Message().find("is too long to be a DNS name"), std::string::npos);
  EXPECT_TRUE(t->logs.Has("DNSQuery: failed to parse FQDN"));

  ipnlocaltest::TestBackendOptions o;
  // Without a DNS manager both DNS calls have to answer with an error rather than use a missing
  // manager.
  o.withDNS = false;
  auto t2 = ipnlocaltest::newTestBackend(o);
  ASSERT_TRUE(t2->b);
  EXPECT_EQ(t2->b->QueryDNS("a.b", 1).err().Message(), "DNS manager not available");
  EXPECT_EQ(t2->b->GetDNSOSConfig().err().Message(), "DNS manager not available");
}

TEST(Diagnostics, ComponentDebugLogging) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  Time now = t->clock()->Now();
  // An unknown component is refused with its name quoted in the error, even though the time given
  // is valid.
  EXPECT_EQ(t->b->SetComponentDebugLogging("sockstats", now.Add(1h)).Message(),
            "unknown component \"sockstats\"");
  EXPECT_EQ(t->b->SetComponentDebugLogging("nope", now.Add(1h)).Message(), "unknown component \"nope\"");

  Time until = now.Add(1h);
  // The call returns an error value, so false is success. One setting has four visible effects,
  // checked in turn: the socket's flag, the log line, the stored deadline and the getter.
  ASSERT_FALSE(t->b->SetComponentDebugLogging("magicsock", until));
  EXPECT_EQ(t->magic->debugLogging.load(), 1);
  EXPECT_TRUE(t->logs.Has("debugging logging for component \"magicsock\" enabled for 1h0m0s (until " +
                          until.UTC().FormatRFC3339() + ")"));
  // The deadline is stored as Unix seconds under a key that contains the component's name.
  EXPECT_EQ(*ipn::ReadStoreInt(*t->store, "_debug_magicsock_until"), until.Unix());
  EXPECT_EQ(t->b->GetComponentDebugLogging("magicsock").Unix(), until.Unix());

  // A second setting replaces the first: the first timer no longer turns logging off.
  Time later = now.Add(2h);
  ASSERT_FALSE(t->b->SetComponentDebugLogging("magicsock", later));
  // At 90 minutes the first deadline (1h) has passed but the second (2h) has not, so logging must
  // still be on. Another 31 minutes make 121, just past the second deadline, and its timer turns
  // logging off.
  t->fakeClock->Advance(90min);
  EXPECT_EQ(t->magic->debugLogging.load(), 1);
  t->fakeClock->Advance(31min);
  EXPECT_EQ(t->magic->debugLogging.load(), 0);
  EXPECT_TRUE(t->logs.Has("debugging logging for component \"magicsock\" disabled (by timer)"));
  // Once the timer has fired, the getter reports the zero time, not the expired deadline.
  EXPECT_TRUE(t->b->GetComponentDebugLogging("magicsock").IsZero());

  // A past time switches it off and stores that time.
  Time past = t->clock()->Now().Add(-1h);
  ASSERT_FALSE(t->b->SetComponentDebugLogging("magicsock", past));
  EXPECT_TRUE(t->logs.Has("debugging logging for component \"magicsock\" disabled"));
  EXPECT_EQ(*ipn::ReadStoreInt(*t->store, "_debug_magicsock_until"), past.Unix());
  // A zero time is stored as 0, and under this component's own key.
  ASSERT_FALSE(t->b->SetComponentDebugLogging("syspolicy", Time()));
  EXPECT_EQ(*ipn::ReadStoreInt(*t->store, "_debug_syspolicy_until"), 0);
}

TEST(Diagnostics, PingErrorsAndEngineStatusSummary) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  // Failing to find the peer is not a failure of the call: the result is ok, and the reason is in
  // its Err field next to the address that was asked for.
  auto r = t->b->Ping(Background(), netip::MustParseAddr("100.64.9.9"), "peerapi", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Err, "no peer found with Corvane IP 100.64.9.9");
  EXPECT_EQ(r->IP, "100.64.9.9");

  auto d = t->b->Ping(Background(), netip::MustParseAddr("100.64.9.9"), "disco", 0);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->IP, "100.64.9.9");

  // The summary counts peers with a handshake as live and sums every peer's bytes.
  wgengine::Status s;
  s.AsOf = t->clock()->Now();
  s.DERPs = 2;
  ipnstate::PeerStatusLite a, b;
  a.NodeKey = key::NewNode().Public();
  a.RxBytes = 10;
  a.TxBytes = 20;
  a.LastHandshake = s.AsOf;
  b.NodeKey = key::NewNode().Public();
  b.RxBytes = 1;
  b.TxBytes = 2;
  s.Peers = {a, b};
  // The status is put in place directly, so the summary is computed from exactly these two peers.
  LocalBackendTestAccess::setWgengineStatus(*t->b, s);
  auto es = LocalBackendTestAccess::engineStatus(*t->b);
  EXPECT_EQ(es.NumLive, 1);
  EXPECT_EQ(es.LiveDERPs, 2);
  EXPECT_EQ(es.RBytes, 11);
  EXPECT_EQ(es.WBytes, 22);
  EXPECT_EQ(es.LivePeers.size(), 1u);
  EXPECT_TRUE(t->logs.Has("[v1] peer keys: " + a.NodeKey.ShortString()));
  EXPECT_TRUE(t->logs.Has("peers: 10/20"));
}

// The address is resolved the way the dialer resolves it (a peer route counts), and the socket's
// answer or error comes back for that peer only.
TEST(Diagnostics, PeerEndpointChanges) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  using testing::Key;
  using testing::Node;
  auto nb = t->b->currentNode();
  nb->SetNetMap(testing::Map({Node(2, "laptop.example.net.", {"100.64.0.2"}, {"10.0.0.0/24"}),
                              Node(3, "quiet.example.net.", {"100.64.0.3"}),
                              Node(4, "gone.example.net.", {"100.64.0.4"})}));
  nb->updateRouteManagerPrefs({}, false, true, false);
  // The three peers cover the three kinds of answer: node 2 has a list and node 4 an error, while
  // node 3 is given nothing and so yields "unknown peer".
  t->magic->SetEndpointChanges(
      Key(2), std::vector<EndpointChange>{{Time::Unix(10, 0), "updateFromCallMeMaybe", "", "1.2.3.4:5"},
                                          {Time::Unix(11, 0), "handlePongConnLocked", "a", "b"}});
  t->magic->SetEndpointChanges(Key(4), Errorf("corvaned stopped"));
  struct Case {
    const char* ip;
    const char* err;  // empty: the two changes of node 2
  } cases[] = {
      {"100.64.0.2", ""},
      {"10.0.0.7", ""},
      {"100.64.0.1", "100.64.0.1 is local Corvane IP"},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1 is local Corvane IP"},
      {"100.64.9.9", "no matching peer"},
      {"8.8.8.8", "no matching peer"},
      {"100.64.0.3", "getting endpoint changes: unknown peer"},
      {"100.64.0.4", "getting endpoint changes: corvaned stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto r = t->b->GetPeerEndpointChanges(Background(), netip::MustParseAddr(c.ip));
    // An empty err marks a case that must succeed; the others must match the whole message,
    // including the prefix put before the socket's own error.
    if (*c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].What, "updateFromCallMeMaybe");
    EXPECT_EQ((*r)[0].To, "1.2.3.4:5");
    EXPECT_EQ((*r)[1].When, Time::Unix(11, 0));
    EXPECT_EQ((*r)[1].What, "handlePongConnLocked");
  }
}

// The new key reaches the TUN wrapper and the control client either way; only a node that wants
// to run is taken down and up again.
TEST(Diagnostics, RotateDiscoKeyEditsOnlyWithWantRunning) {
  for (bool want : {false, true}) {
    SCOPED_TRACE(want ? "wants running" : "does not want running");
    auto t = ipnlocaltest::newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    ASSERT_FALSE(t->b->Start({}));
    if (want) {
      ipn::MaskedPrefs mp;
      // A masked edit applies the fields whose Set flag is on, so the flag and the value are both
      // needed.
      mp.WantRunningSet = true;
      mp.Prefs.WantRunning = true;
      ASSERT_TRUE(t->b->EditPrefs(mp).ok());
    }
    ASSERT_EQ(t->b->Prefs().WantRunning(), want);
    const key::DiscoPublic before = t->magic->DiscoPublicKey();
    // The recorder is cleared and the counters are read after the setup edit, so turning
    // WantRunning on above is not counted as part of the rotation.
    t->rec->Clear();
    const int64_t on = pkgMetrics().prefsWantRunningEnabled->Value();
    const int64_t off = pkgMetrics().prefsWantRunningDisabled->Value();

    ASSERT_FALSE(t->b->DebugRotateDiscoKey());
    EXPECT_NE(t->magic->DiscoPublicKey(), before);
    auto calls = t->rec->Calls();
    std::vector<std::string> keyCalls;
    // Other calls, such as those from going down and up, are dropped, but the order is kept. The
    // comparison therefore also checks that the magic socket rotates first and that the TUN
    // wrapper and the control client are told afterwards.
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(keyCalls), [](const std::string& c) {
      return c == "magic.RotateDiscoKey" || c == "tun.SetDiscoKey" || c == "cc.SetDiscoPublicKey";
    });
    EXPECT_EQ(keyCalls,
              (std::vector<std::string>{"magic.RotateDiscoKey", "tun.SetDiscoKey", "cc.SetDiscoPublicKey"}));
    // Each edit that flips WantRunning counts once.
    EXPECT_EQ(pkgMetrics().prefsWantRunningDisabled->Value() - off, want ? 1 : 0);
    // For a running node the rotation is one edit to off and one back to on, so both counters rise
    // by 1 and the preference ends as it began. A node that does not want to run sees neither
    // edit.
    EXPECT_EQ(pkgMetrics().prefsWantRunningEnabled->Value() - on, want ? 1 : 0);
    EXPECT_EQ(t->b->Prefs().WantRunning(), want);
  }
}

TEST(Diagnostics, NoClientForNoiseRequests) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  // The backend was not started here, so there is no control client to carry the request.
  auto r = t->b->DoNoiseRequest(std::make_shared<http::Request>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "no client");
  // The round tripper is registered with the system even while no client exists, so code that
  // looks it up finds it and gets the error only on use.
  auto rt = t->sys->NoiseRoundTripper.GetOK();
  EXPECT_TRUE(rt.second);
}

}  // namespace
}  // namespace hollin::ipnlocal
