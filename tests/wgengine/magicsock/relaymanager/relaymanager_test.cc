/*
 * Drives a relay manager through its public calls and incoming disco messages, with a fake host
 * that records what the manager sends and logs, and a fake clock that moves when a test advances
 * it. The manager works on other threads, so a test posts an event, waits in real time for its
 * effect to be recorded, then moves the fake clock or checks the records. Two phases are covered:
 * asking candidate servers to allocate an endpoint, and the bind, challenge, answer, ping and pong
 * exchange that offers a path. A count that must not grow is mostly read after getServers has
 * replied or the loop has stopped, since by then earlier events have been handled.
 */
#include "wgengine/magicsock/relaymanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/signal.h"
#include "base/task.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/fixture.h"

namespace hollin::magicsock {
namespace {

using namespace std::chrono_literals;

// Polls against the real steady clock, so 30 s is a limit on thread scheduling and has nothing to
// do with the fake clock's timers. The condition runs without a lock held and must take what it
// needs itself. Running out of time gives false, which the callers turn into a fatal assertion.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Stands in for the socket. The manager's tasks call it from their own threads while the test
// reads it, so the recording methods and the accessors take mu for as long as they touch the
// shared containers.
class FakeHost final : public relayManagerHost {
 public:
  FakeClock clk;
  key::DiscoPublic self = key::NewDisco().Public();

  Clock* clock() override { return &clk; }
  key::DiscoPublic discoPublic() override { return self; }
  // An endpoint without an entry yields a default-constructed key, which is how a test presents a
  // peer whose disco key is not known.
  key::DiscoPublic peerDisco(const endpoint& ep) override {
    MutexLock l(mu);
    auto it = peerKeys.find(&ep);
    return it == peerKeys.end() ? key::DiscoPublic() : it->second;
  }
  void sendAllocRequest(const candidatePeerRelay& server,
                        const disco::AllocateUDPRelayEndpointRequest& req) override {
    MutexLock l(mu);
    sent.push_back({server, req});
  }
  key::NodePublic nodePublic() override { return selfNode; }
  // Has a value whichever key is passed, so a missing shared key does not stop an exchange in
  // these tests.
  std::optional<key::DiscoShared> discoShared(const key::DiscoPublic&) override {
    return key::DiscoShared();
  }
  void sendDisco(const epAddr& dst, const key::NodePublic&, const key::DiscoPublic& dstDisco,
                 const disco::Message& m) override {
    MutexLock l(mu);
    discoSent.push_back({dst, dstDisco, m});
  }
  void sendCallMeMaybeVia(const std::shared_ptr<endpoint>& ep, const ServerEndpoint& se) override {
    MutexLock l(mu);
    newEndpoints.push_back({ep.get(), se});
  }
  void udpRelayEndpointReady(const std::shared_ptr<endpoint>& ep, const addrQuality& aq) override {
    MutexLock l(mu);
    ready.push_back({ep.get(), aq});
  }
  void logf(const std::string& line) override {
    bool hold;
    Signal r;
    {
      // The lock must end before the wait below. Logged and the other accessors take mu too, so a
      // task waiting with it held would block the very test that has to release it.
      MutexLock l(mu);
      lines.push_back(line);
      // The emptiness check matters because find with an empty string matches any line: without
      // it, logging would block in tests that set no holdOn.
      hold = !holdOn.empty() && line.find(holdOn) != std::string::npos;
      r = release;
    }
    // Holds the logging task here (its line already counted) until the test releases it.
    if (hold) r.Wait();
  }
  bool debugLogging() override { return true; }

  size_t Sent() {
    MutexLock l(mu);
    return sent.size();
  }
  size_t NewEndpoints() {
    MutexLock l(mu);
    return newEndpoints.size();
  }
  // Counts lines, not occurrences, so a needle found twice in one line adds 1. An empty needle
  // matches every line and gives the total, which TimeLimitFollowsTheBindLifetime uses as a
  // growing number.
  int Logged(std::string_view needle) {
    MutexLock l(mu);
    int n = 0;
    for (const auto& s : lines) n += s.find(needle) != std::string::npos;
    return n;
  }
  // Returns a copy, so the pair stays valid while tasks append to sent. An index past the end
  // throws from at().
  std::pair<candidatePeerRelay, disco::AllocateUDPRelayEndpointRequest> SentAt(size_t i) {
    MutexLock l(mu);
    return sent.at(i);
  }

  // The pointer is kept for comparing identity and does not keep the endpoint alive; the tests
  // hold their own shared_ptr.
  struct newEP {
    endpoint* ep;
    ServerEndpoint se;
  };
  struct discoSend {
    epAddr dst;
    key::DiscoPublic dstDisco;
    disco::Message m;
  };
  // The sends of message kind T, in order.
  template <class T>
  std::vector<discoSend> SentOf() {
    // The matches are copied out under the lock, so callers can index the result while more
    // messages are being recorded.
    MutexLock l(mu);
    std::vector<discoSend> out;
    for (const auto& d : discoSent) {
      if (std::holds_alternative<T>(d.m)) out.push_back(d);
    }
    return out;
  }
  size_t Ready() {
    MutexLock l(mu);
    return ready.size();
  }
  key::NodePublic selfNode = key::NewNode().Public();
  std::vector<discoSend> discoSent;
  std::vector<std::pair<endpoint*, addrQuality>> ready;
  Mutex mu;
  std::map<const endpoint*, key::DiscoPublic> peerKeys;
  std::vector<std::pair<candidatePeerRelay, disco::AllocateUDPRelayEndpointRequest>> sent;
  std::vector<newEP> newEndpoints;
  std::vector<std::string> lines;
  std::string holdOn;
  // Closed by the test that sets holdOn and again by TearDown, so Close has to accept a second
  // call. logf waits on a copy, which works because a copy shares its state with this one.
  Signal release;
};

class RelayManagerTest : public ::testing::Test {
 protected:
  // The peer's disco key is filed in the host under the endpoint's address. If a freed endpoint's
  // address is reused, the assignment replaces the old key. With withDisco false no key is filed,
  // and the manager then has no key to ask a server with.
  std::shared_ptr<endpoint> NewPeer(bool withDisco = true) {
    auto ep = std::make_shared<endpoint>(std::weak_ptr<Conn>(), &host.clk,
                                         vellcfg::NodeID(++ids), key::NewNode().Public(), false,
                                         false, 1, netip::Addr());
    if (withDisco) {
      MutexLock l(host.mu);
      host.peerKeys[ep.get()] = key::NewDisco().Public();
    }
    return ep;
  }
  candidatePeerRelay NewServer(uint16_t region = 1) {
    return {key::NewNode().Public(), key::NewDisco().Public(), region};
  }
  key::DiscoPublic PeerKey(const std::shared_ptr<endpoint>& ep) {
    MutexLock l(host.mu);
    return host.peerKeys[ep.get()];
  }
  // A response matching the request sent at index i.
  disco::AllocateUDPRelayEndpointResponse ResponseFor(size_t i) {
    // Built from the recorded request so that its generation and keys match. The two client keys
    // are put back in swapped order, so a test that gets an endpoint from this also shows that the
    // manager compares them as an unordered pair. VNI 7 is what later checks look for.
    auto [server, req] = host.SentAt(i);
    disco::AllocateUDPRelayEndpointResponse r;
    r.Generation = req.Generation;
    r.UDPRelayEndpoint.ServerDisco = server.discoKey;
    r.UDPRelayEndpoint.ClientDisco = {req.ClientDisco[1], req.ClientDisco[0]};
    r.UDPRelayEndpoint.VNI = 7;
    r.UDPRelayEndpoint.BindLifetime = 5s;
    return r;
  }
  // Allocation responses are identified by the sender's node and disco keys and come with an empty
  // address; the handshake messages below come from a relay address with an empty node key
  // instead.
  void Respond(const candidatePeerRelay& server, const disco::AllocateUDPRelayEndpointResponse& r) {
    rm.handleRxDiscoMsg(disco::Message(r), server.nodeKey, server.discoKey, epAddr{});
  }
  // Waits until the work task armed its timers, so an Advance reaches them.
  void WaitTimers() { ASSERT_TRUE(Eventually([&] { return host.clk.NextTimer().has_value(); })); }
  // Waits until the earliest armed timer fires d from now (a task arms several timers in turn).
  void WaitTimerIn(Duration d) {
    // The target time is computed once, before polling, as the fake clock stands still meanwhile.
    // NextTimer is the earliest armed timer, so the equality holds once the wanted one is armed
    // and nothing is due sooner. With limits at 3 s and 10 s, seeing the 10 s one first keeps this
    // waiting.
    const Time at = host.clk.Now().Add(d);
    ASSERT_TRUE(Eventually([&] { return host.clk.NextTimer() == at; }));
  }
  // The loop keeps running while work is outstanding, so its stop shows that the work was retired
  // and that counts read afterwards are final.
  void WaitLoopStopped() { ASSERT_TRUE(Eventually([&] { return !rm.loopRunning(); })); }

  // A test that failed while a task was held lets it go, so the manager's Close can end it.
  void TearDown() override { host.release.Close(); }

  FakeHost host;
  // Declared after host and therefore destroyed before it: the manager reaches the host through
  // this raw pointer, and its tasks may call it until they have ended.
  relayManager rm{&host};
  int ids = 0;
};

// With no candidates there is nothing to wait for, so the loop ends by itself. Sent is read after
// that, which makes zero a result rather than a value read too early.
TEST_F(RelayManagerTest, NoServersEndsTheLoopWithTheTokenBack) {
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  WaitLoopStopped();
  EXPECT_EQ(host.Sent(), 0u);
  EXPECT_FALSE(rm.hasPeerRelayServers());
}

TEST_F(RelayManagerTest, ServerSetUpsertRemoveAndHomeChange) {
  auto a = NewServer(1), b = NewServer(2);
  rm.handleRelayServersSet({a, b});
  // The loop takes events in order, so a reply follows every earlier post's handling.
  EXPECT_EQ(rm.getServers().size(), 2u);
  EXPECT_TRUE(rm.hasPeerRelayServers());

  // A member that changed only its home region replaces the stored one.
  auto a2 = a;
  a2.derpHomeRegionID = 9;
  rm.handleRelayServersSet({a2});
  auto s = rm.getServers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], a2);

  // The set of {a2} above replaced the whole candidate set, so b is gone. The first call moves a's
  // region from 9 to 4, and the second must not bring b back, so the size stays 1.
  rm.handleDERPHomeChange(a.nodeKey, 4);
  rm.handleDERPHomeChange(b.nodeKey, 5);  // not a candidate: nothing
  s = rm.getServers();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].derpHomeRegionID, 4);

  rm.handleRelayServerUpsert(b);
  EXPECT_EQ(rm.getServers().size(), 2u);
  rm.handleRelayServerRemove(a.nodeKey);
  rm.handleRelayServerRemove(b.nodeKey);
  EXPECT_TRUE(rm.getServers().empty());
  EXPECT_FALSE(rm.hasPeerRelayServers());
}

// On the fake clock the first request goes out at 0 s, the second at 3 s, and the work gives up at
// 10 s. The steps 2999 ms, 1 ms and 7 s add up to that and check both sides of the retry boundary.
TEST_F(RelayManagerTest, SilentServerGetsTwoRequestsAndTheWorkEndsAt10s) {
  auto server = NewServer(3);
  rm.handleRelayServersSet({server});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));
  WaitTimerIn(3s);
  auto [to, req] = host.SentAt(0);
  EXPECT_EQ(to, server);
  EXPECT_EQ(key::NewSortedPairOfDiscoPublic(req.ClientDisco[0], req.ClientDisco[1]),
            key::NewSortedPairOfDiscoPublic(host.self, PeerKey(ep)));
  EXPECT_EQ(req.Generation, 1u);

  // A second discovery while the work runs is ignored.
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  host.clk.Advance(2999ms);
  EXPECT_EQ(host.Sent(), 1u);
  host.clk.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 2; }));
  EXPECT_TRUE(rm.loopRunning());
  host.clk.Advance(7s);
  WaitLoopStopped();
  // Read after the loop has stopped, so a third request can no longer appear. The time-out is
  // logged once for the work, not once for each of its two requests.
  EXPECT_EQ(host.Sent(), 2u);
  EXPECT_EQ(host.NewEndpoints(), 0u);
  EXPECT_EQ(host.Logged("alloc request timed out"), 1);
}

// Three responses each miss in one respect: generation 2 where 1 was asked, a foreign client key,
// and a sender that was not asked although the body is right. The request has to survive them and
// still accept the matching response.
TEST_F(RelayManagerTest, ResponsesAreMatchedByGenerationAndKeys) {
  auto server = NewServer();
  rm.handleRelayServersSet({server});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));

  auto stale = ResponseFor(0);
  stale.Generation++;
  Respond(server, stale);
  auto other = ResponseFor(0);
  other.UDPRelayEndpoint.ClientDisco[0] = key::NewDisco().Public();
  Respond(server, other);
  Respond(NewServer(), ResponseFor(0));  // from a server nobody asked
  EXPECT_EQ(host.NewEndpoints(), 0u);

  Respond(server, ResponseFor(0));
  ASSERT_TRUE(Eventually([&] { return host.NewEndpoints() == 1; }));
  // Taken after the last call to NewEndpoints, because the accessors lock mu themselves. The
  // vector is read directly here and needs the lock.
  MutexLock l(host.mu);
  EXPECT_EQ(host.newEndpoints[0].ep, ep.get());
  EXPECT_EQ(host.newEndpoints[0].se.VNI, 7u);
}

TEST_F(RelayManagerTest, EndpointWithoutDiscoGetsNoWork) {
  rm.handleRelayServersSet({NewServer()});
  rm.startUDPRelayPathDiscoveryFor(NewPeer(false), {}, false);
  WaitLoopStopped();
  EXPECT_EQ(host.Sent(), 0u);
}

// The candidate set is consulted when a discovery starts, so emptying it leaves the two running
// allocations alone. Ending those takes stopWork, which cancels both and logs one line per server.
TEST_F(RelayManagerTest, StopWorkCancelsAndRemovingAServerDoesNot) {
  auto s1 = NewServer(), s2 = NewServer();
  rm.handleRelayServersSet({s1, s2});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 2; }));
  rm.handleRelayServersSet({});
  EXPECT_TRUE(rm.loopRunning());
  rm.stopWork(ep);
  WaitLoopStopped();
  EXPECT_EQ(host.Logged("alloc request canceled"), 2);
  // The endpoint may start again at once.
  rm.handleRelayServersSet({s1});
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 3; }));
}

// The counter is raised before use, so 4294967295 plus 1 wraps to 0 in 32 bits. Zero is an
// ordinary generation for allocations and its response must match; handshake generations, tested
// at the end, skip it.
TEST_F(RelayManagerTest, AllocationGenerationWrapsToZero) {
  rm.setAllocGenerationForTest(4294967295u);
  auto server = NewServer();
  rm.handleRelayServersSet({server});
  rm.startUDPRelayPathDiscoveryFor(NewPeer(), {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));
  EXPECT_EQ(host.SentAt(0).second.Generation, 0u);
  Respond(server, ResponseFor(0));
  ASSERT_TRUE(Eventually([&] { return host.NewEndpoints() == 1; }));
}

TEST_F(RelayManagerTest, RacingPostersAroundAnEndingLoopAreAllHandled) {
  // Each upsert starts and ends a loop (no work), so posters keep meeting loops that end.
  constexpr int kPosters = 8, kEach = 200;
  // All 1600 servers are made before the posters start, so the threads share the vector without a
  // lock and merely read it.
  std::vector<candidatePeerRelay> servers;
  for (int i = 0; i < kPosters * kEach; ++i) servers.push_back(NewServer());
  WaitGroup wg;
  for (int p = 0; p < kPosters; ++p) {
    wg.Go("poster", [&, p] {
      // Each poster has its own slice: poster 2 at i = 5 posts servers[405]. No server is posted
      // twice, so a lost event would show as a total below 1600.
      for (int i = 0; i < kEach; ++i) rm.handleRelayServerUpsert(servers[p * kEach + i]);
    });
  }
  wg.Wait();
  EXPECT_EQ(rm.getServers().size(), servers.size());
  WaitLoopStopped();
}

TEST_F(RelayManagerTest, CloseWithWorkInFlightWaitsAndLaterPostsReturn) {
  rm.handleRelayServersSet({NewServer(), NewServer()});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 2; }));
  // Close returns after the cancelled tasks have ended, so the checks below need no polling: the
  // loop is down and both allocations have logged their cancel.
  rm.Close();
  EXPECT_FALSE(rm.loopRunning());
  EXPECT_EQ(host.Logged("alloc request canceled"), 2);
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  rm.stopWork(ep);
  // A query after Close returns an empty list instead of waiting for a loop that will not run
  // again, even though two servers had been set.
  EXPECT_TRUE(rm.getServers().empty());
  EXPECT_EQ(host.Sent(), 2u);
}

TEST_F(RelayManagerTest, SecondDiscoveryWhileAllocatingIsIgnored) {
  auto s1 = NewServer(), s2 = NewServer();
  rm.handleRelayServersSet({s1});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));
  // A new server arrives while s1's allocation runs: a discovery that was not ignored would ask it.
  rm.handleRelayServerUpsert(s2);
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  (void)rm.getServers();  // the loop handled the discovery before this reply
  EXPECT_EQ(host.Sent(), 1u);
  EXPECT_EQ(host.Logged("suspected disco key collision"), 0);
  // Once the work is gone the same discovery asks both.
  rm.stopWork(ep);
  WaitLoopStopped();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 3; }));
  // The two requests of the new discovery may be recorded in either order, so s2 is looked for at
  // both places. Index 0 is the request from before the cancel.
  EXPECT_TRUE(host.SentAt(1).first == s2 || host.SentAt(2).first == s2);
}

TEST_F(RelayManagerTest, ResponseAfterTheWorkFinishedIsDropped) {
  auto server = NewServer();
  rm.handleRelayServersSet({server});
  auto ep = NewPeer();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  // Waits for the log line as well as the recorded send, so the task is past both before the clock
  // moves.
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1 && host.Logged("sent alloc request") == 1; }));
  WaitTimerIn(3s);
  host.clk.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 2 && host.Logged("sent alloc request") == 2; }));
  // The work's 10 s limit counts from its start, so after the 3 s step it is due in 7 s.
  WaitTimerIn(7s);
  {
    // logf reads holdOn on the manager's threads, so it is set under the same lock.
    MutexLock l(host.mu);
    host.holdOn = "alloc request timed out";
  }
  // The work gives up and is held while logging so, out of its wait and with its result not yet
  // handed back: the loop cannot retire it before the response below.
  host.clk.Advance(7s);
  ASSERT_TRUE(Eventually([&] { return host.Logged("alloc request timed out") == 1; }));
  Respond(server, ResponseFor(0));  // matching: taken by the work, it would make an endpoint
  host.release.Close();
  WaitLoopStopped();
  EXPECT_EQ(host.NewEndpoints(), 0u);
  EXPECT_EQ(host.Logged("got alloc response"), 0);
  // Nothing of the finished work is left: the next discovery starts afresh.
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 3; }));
  // The first work used generation 1 for both its requests, so this one gets 2: a retry does not
  // take a new number, a new discovery does.
  EXPECT_EQ(host.SentAt(2).second.Generation, 2u);
}

// The candidate servers' node addresses: this node's first address when it is a candidate, a
// known peer's address, and nothing for a candidate that is neither.
TEST(PeerRelaysTest, ListsThisNodeAndKnownPeers) {
  testing::Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  const auto self = testing::Node(1000, 200, 200);    // 100.64.0.1
  const auto peer = testing::Node(2, 2, 2, {}, 4);    // 100.64.0.3
  const auto other = testing::Node(3, 3, 3, {}, 4);   // 100.64.0.4, not granted
  f.conn->setNetworkMapInternal(self, {peer, other}, false);
  vellcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{"100.64.0.1", "100.64.0.3"};
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
  // The value list is empty: having the capability's key in the map is enough for the grant.
  g.CapMap[std::string(PeerCapabilityRelayTarget)] = std::vector<vellcfg::RawMessage>{};
  r.CapGrant = {g};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  ASSERT_FALSE(err) << err.Message();
  const std::vector<netip::Prefix> local = {netip::MustParsePrefix("100.64.0.0/10")};
  auto filt = filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
  f.conn->updateRelayServersSet(filt.get(), self, {peer, other});
  ASSERT_EQ(f.conn->relayMgr().getServers().size(), 2u);
  // Adds a third candidate whose node key belongs to neither this node nor a known peer. It has no
  // address to report, so PeerRelays must still give two.
  f.conn->relayMgr().handleRelayServerUpsert({testing::NodeKey(9), testing::DiscoKey(9), 1});

  std::vector<std::string> got;
  for (const auto& a : f.conn->PeerRelays()) got.push_back(a.String());
  // Sorted so that the comparison does not depend on the order in which candidates are stored.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"100.64.0.1", "100.64.0.3"}));
}

// ---- the bind handshake ----

class HandshakeTest : public RelayManagerTest {
 protected:
  netip::AddrPort serverAP = netip::MustParseAddrPort("192.0.2.1:7777");
  key::DiscoPublic serverDisco = key::NewDisco().Public();

  // What a peer would announce about a relay endpoint. The LamportID orders announcements, a
  // higher one being newer, and the VNI tells endpoints on the one server apart. The second client
  // key is a fresh one; the bind message still carries the key that the host has for the peer.
  ServerEndpoint SE(uint32_t vni, uint64_t lamport, Duration bindLifetime = 5s) {
    ServerEndpoint se;
    se.ServerDisco = serverDisco;
    se.ClientDisco = {host.self, key::NewDisco().Public()};
    se.LamportID = lamport;
    se.VNI = vni;
    se.BindLifetime = bindLifetime;
    se.AddrPorts = {serverAP};
    return se;
  }
  // Delivers the endpoint as news from the peer, which starts a handshake directly: no candidate
  // server or allocation is needed first.
  void Via(const std::shared_ptr<endpoint>& ep, const ServerEndpoint& se) {
    disco::CallMeMaybeVia v;
    v.UDPRelayEndpoint = se;
    rm.handleCallMeMaybeVia(ep, {}, false, v);
  }
  // Server address and VNI together name one relayed path, used both as the source of incoming
  // messages and as the expected destination of outgoing ones.
  epAddr From(uint32_t vni) {
    epAddr a{serverAP, {}};
    a.vni.Set(vni);
    return a;
  }
  // Comes from the server's disco key at the path's own address. The fixed fill byte lets a test
  // recognise the challenge when the answer echoes it.
  void Challenge(const std::shared_ptr<endpoint>& ep, uint32_t vni) {
    disco::BindUDPRelayEndpointChallenge c;
    c.VNI = vni;
    c.RemoteKey = PeerKey(ep);
    c.Challenge.fill(0x5a);
    rm.handleRxDiscoMsg(disco::Message(c), key::NodePublic(), serverDisco, From(vni));
  }
};

// Walks through one whole handshake: bind, challenge, answer together with a ping, then a pong
// that makes the path ready. The server's key can be looked up while this runs and is gone once
// the work is retired.
TEST_F(HandshakeTest, ChallengePingPongOffersThePath) {
  auto ep = NewPeer();
  const ServerEndpoint se = SE(7, 1);
  Via(ep, se);
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 1; }));
  auto bind = host.SentOf<disco::BindUDPRelayEndpoint>()[0];
  EXPECT_EQ(bind.dst, From(7));
  EXPECT_EQ(bind.dstDisco, serverDisco);
  const auto& b = std::get<disco::BindUDPRelayEndpoint>(bind.m);
  EXPECT_EQ(b.RemoteKey, PeerKey(ep));
  EXPECT_EQ(b.Generation, 1u);
  EXPECT_NE(rm.serverDiscoInfo(serverDisco), nullptr);  // the server's key opens its messages
  EXPECT_EQ(host.NewEndpoints(), 0u);  // learned from the peer: nothing to tell it
  EXPECT_GE(host.Logged("relay=from-call-me-maybe-via"), 1);
  WaitTimers();

  // A ping before the challenge is answered by the loop but not pinged back.
  disco::Ping early;
  early.TxID.fill(1);
  rm.handleRxDiscoMsg(disco::Message(early), key::NodePublic(), PeerKey(ep), From(7));
  Challenge(ep, 7);
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::Ping>().size() == 1; }));
  auto answer = host.SentOf<disco::BindUDPRelayEndpointAnswer>();
  // Checked without waiting once the ping has been seen, so the test relies on the answer going
  // out no later than the ping.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpointAnswer>(answer[0].m).Challenge[0], 0x5a);
  auto ping = host.SentOf<disco::Ping>()[0];
  EXPECT_EQ(ping.dstDisco, PeerKey(ep));
  EXPECT_EQ(ping.dst, From(7));
  // The loop answered the early ping with a pong to its source.
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::Pong>().size() == 1; }));

  // The fake clock moves nowhere else between ping and pong, so the measured latency is exactly 12
  // ms. The pong is tied to its ping by the transaction ID copied below.
  host.clk.Advance(12ms);
  disco::Pong pong;
  pong.TxID = std::get<disco::Ping>(ping.m).TxID;
  rm.handleRxDiscoMsg(disco::Message(pong), key::NodePublic(), PeerKey(ep), From(7));
  ASSERT_TRUE(Eventually([&] { return host.Ready() == 1; }));
  {
    MutexLock l(host.mu);
    const auto& [rep, aq] = host.ready[0];
    EXPECT_EQ(rep, ep.get());
    EXPECT_EQ(aq.ep, From(7));
    EXPECT_EQ(aq.relayServerDisco, serverDisco);
    EXPECT_EQ(aq.latency, 12ms);
    EXPECT_EQ(aq.wireMTU, 1360u);
  }
  EXPECT_EQ(host.Logged("got relayed pong from 192.0.2.1:7777:vni:7 latency=12ms"), 1)
      << "log format";
  WaitLoopStopped();
  EXPECT_EQ(rm.serverDiscoInfo(serverDisco), nullptr);
}

// The LamportIDs run 5, 5, 6, 7. If the equal one were accepted, the bind and cancel counts would
// be one higher from then on. The counts are read as soon as the new bind appears, so a replaced
// handshake has to log its cancel before that.
TEST_F(HandshakeTest, OnlyANewerEndpointReplacesTheOneInFlight) {
  auto ep = NewPeer();
  Via(ep, SE(7, 5));
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 1; }));
  Via(ep, SE(7, 5));  // equal: ignored
  Via(ep, SE(7, 6));  // newer, same VNI: replaces
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 2; }));
  EXPECT_EQ(host.Logged("handshake canceled"), 1);
  Via(ep, SE(8, 7));  // newer, another VNI, same endpoint and server: replaces too
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 3; }));
  EXPECT_EQ(host.Logged("handshake canceled"), 2);
  rm.stopWork(ep);
  WaitLoopStopped();
  EXPECT_EQ(host.Logged("handshake canceled"), 3);
}

TEST_F(HandshakeTest, SecondDiscoveryDuringAHandshakeIsIgnored) {
  // With a candidate present, the discovery would have someone to ask, so zero requests shows that
  // the running handshake suppressed it. The same call after stopWork does send one.
  rm.handleRelayServersSet({NewServer()});
  auto ep = NewPeer();
  Via(ep, SE(7, 1));
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 1; }));
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  (void)rm.getServers();  // the loop handled the discovery before this reply
  EXPECT_EQ(host.Sent(), 0u);
  rm.stopWork(ep);
  WaitLoopStopped();
  rm.startUDPRelayPathDiscoveryFor(ep, {}, false);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));
}

TEST_F(HandshakeTest, AllocatedEndpointIsAnnouncedEvenWhenAlreadyTrusted) {
  auto server = NewServer();
  rm.handleRelayServersSet({server});
  auto ep = NewPeer();
  // The trusted best path has the VNI and server key that the response will carry. The peer must
  // still be told of the endpoint, while the bind handshake is skipped because the path already
  // works.
  addrQuality best;
  best.ep = From(7);
  best.relayServerDisco = server.discoKey;
  rm.startUDPRelayPathDiscoveryFor(ep, best, true);
  ASSERT_TRUE(Eventually([&] { return host.Sent() == 1; }));
  auto resp = ResponseFor(0);  // VNI 7, the server's key
  Respond(server, resp);
  ASSERT_TRUE(Eventually([&] { return host.NewEndpoints() == 1; }));
  WaitLoopStopped();
  EXPECT_TRUE(host.SentOf<disco::BindUDPRelayEndpoint>().empty());
}

TEST_F(HandshakeTest, TimeLimitFollowsTheBindLifetime) {
  struct Case {
    // The limit is the bind lifetime held between 0 and 30 s: 5 s stays, 60 s is cut to 30 s, and
    // 0 s and -1 s time out at once.
    Duration bind, limit;
  } cases[] = {{5s, 5s}, {60s, 30s}, {0s, 0s}, {-1s, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind.count());
    const int before = host.Logged("handshake timed out");
    auto ep = NewPeer();
    // The cases share one server and VNI, so each needs a higher LamportID than the last. The log
    // gains at least one line per case, and the total plus 100 grows with it.
    Via(ep, SE(7, uint64_t(host.Logged("")) + 100, c.bind));
    // A limit of zero ends the handshake without the clock moving. For the others the clock first
    // stops 1 ms short, at 29999 ms for the 30 s case, to show that it does not end early.
    if (c.limit > 0s) {
      WaitTimers();
      host.clk.Advance(c.limit - 1ms);
      EXPECT_EQ(host.Logged("handshake timed out"), before);
      host.clk.Advance(1ms);
    }
    WaitLoopStopped();
    EXPECT_EQ(host.Logged("handshake timed out"), before + 1);
  }
}

TEST_F(HandshakeTest, AtMostTenPingsAndOnlyTheFirstChallengeBinds) {
  auto ep = NewPeer();
  Via(ep, SE(7, 1));
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 1; }));
  Challenge(ep, 7);
  Challenge(ep, 7);  // dropped by the loop
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::Ping>().size() == 1; }));
  disco::Ping relayed;
  // Twelve pings arrive and the loop answers all twelve with pongs, which have no such cap. The
  // handshake's own pings stop at ten in total: one after the challenge and nine prompted by
  // these.
  for (int i = 0; i < 12; ++i) {
    relayed.TxID.fill(uint8_t(i));
    rm.handleRxDiscoMsg(disco::Message(relayed), key::NodePublic(), PeerKey(ep), From(7));
  }
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::Pong>().size() == 12; }));
  rm.stopWork(ep);  // every forwarded ping was handled before the cancel
  rm.Close();       // and its send task has ended
  EXPECT_EQ(host.SentOf<disco::Ping>().size(), 10u);
  EXPECT_EQ(host.SentOf<disco::BindUDPRelayEndpointAnswer>().size(), 1u);
}

// Raising 4294967295 wraps to 0, which is passed over, so the bind carries 1.
TEST_F(HandshakeTest, GenerationSkipsZero) {
  rm.setHandshakeGenerationForTest(4294967295u);
  auto ep = NewPeer();
  Via(ep, SE(7, 1));
  ASSERT_TRUE(Eventually([&] { return host.SentOf<disco::BindUDPRelayEndpoint>().size() == 1; }));
  EXPECT_EQ(std::get<disco::BindUDPRelayEndpoint>(host.SentOf<disco::BindUDPRelayEndpoint>()[0].m)
                .Generation,
            1u);
}

}  // namespace
}  // namespace hollin::magicsock
