/*
 * Drives a client's streaming map poll and its map session with hand-written responses and checks
 * what comes out: network maps, deltas, events, pings, log lines and errors. Most poll tests build
 * a Poll, which logs in and runs PollNetMap on a background task. They then push JSON through
 * f.api and wait with Eventually until the updater, the log or the fake server shows the effect.
 * Messages on one stream are handled in order, so a later message's effect serves as proof that
 * earlier ones were read. The stream and session tests need no server and call the frame reader,
 * the decoder and the session directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/io/io.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "fixture.h"
#include "metrics/vars.h"
#include "util/zstdframe/zstdframe.h"

namespace hollin::controlclient::test {
namespace {

using testing::HasSubstr;

// Answers each ping at once with a fixed latency and keeps a line per call. The lock is needed
// because the client pings while the test's own thread may be reading the list.
class FakePinger : public Pinger {
 public:
  Result<PingResult> Ping(const Context&, netip::Addr ip, const vellcfg::PingType& type, int size) override {
    MutexLock l(mu);
    calls.push_back(type + " " + ip.String() + " " + std::to_string(size));
    PingResult r;
    r.IP = ip.String();
    r.LatencySeconds = 0.25;
    return r;
  }
  std::vector<std::string> Calls() {
    MutexLock l(mu);
    return calls;
  }
  Mutex mu;
  std::vector<std::string> calls;
};

// Holds the last stored plan. Load gives nullopt until the first Store, which is how a test can
// tell that a plan really arrived, and it returns a copy made under the lock.
class PlanHolder : public ControlDialPlanner {
 public:
  std::optional<vellcfg::ControlDialPlan> Load() override {
    MutexLock l(mu);
    return plan;
  }
  void Store(const vellcfg::ControlDialPlan& p) override {
    MutexLock l(mu);
    plan = p;
  }
  Mutex mu;
  std::optional<vellcfg::ControlDialPlan> plan;
};

// A logged-in client with a streaming poll open.
struct Poll {
  // Members are destroyed in reverse order, so the fixture, declared first, outlives the client,
  // the updater and the task group that use it.
  Fixture f;
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  std::shared_ptr<PlanHolder> plan = std::make_shared<PlanHolder>();
  std::shared_ptr<Direct> d;
  RecordingUpdater u;
  CancelContext cc = WithCancel(Background());
  WaitGroup wg;
  Signal done;
  Error err;
  // The node key as it was right after the first login. It is not refreshed, so a test can compare
  // it with the key in use after a rotation.
  key::NodePublic self;

  Poll() {
    Options o = f.options();
    o.Pinger = pinger;
    o.DialPlan = plan;
    d = f.direct(o);
    EXPECT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
    self = d->GetPersist()->PublicNodeKey();
    Start();
  }
  void Start() {
    // The count is taken before the task starts, and Start returns only once it has grown by one
    // or the wait gives up. Without that wait a test could send a map before there is a stream to
    // carry it.
    const int opened = f.api.StreamsOpened();
    done = Signal();
    wg.Go("poll", [this] {
      err = d->PollNetMap(cc.ctx, &u);
      // Closing comes after err is written, so a test that has seen Ended() return true can read
      // err without a lock.
      done.Close();
    });
    EXPECT_TRUE(Eventually([&] { return f.api.StreamsOpened() == opened + 1; }));
  }
  bool Ended() { return Eventually([&] { return done.Closed(); }); }
  // The extra text is spliced in just before the closing brace, so it must be empty or start with
  // a comma. Waiting for the first map here lets callers count from a known state: the next full
  // map makes Maps() equal 2.
  void SendFirst(std::string extra = "") {
    f.api.SendMap(R"({"Node":)" + selfNodeJSON(self) + R"(,"Peers":[)" + peerJSON(2) + "," + peerJSON(3) +
                  R"(],"UserProfiles":[{"ID":7,"LoginName":"alice@example.test","DisplayName":"Alice"}])" + extra +
                  "}");
    EXPECT_TRUE(Eventually([&] { return u.Maps() >= 1; }));
  }
  // The task captures this and writes err and done, so it has to be cancelled and waited for
  // before the client is closed and the members go away. A test may already have cancelled the
  // context itself.
  ~Poll() {
    cc.cancel();
    wg.Wait();
    (void)d->Close();
  }
};

TEST(MapPoll, FirstMapDeltasAndPatches) {
  Poll p;
  p.SendFirst(R"(,"ControlDialPlan":{"Candidates":[{"IP":"192.0.2.9","DialTimeoutSec":2}]})");
  {
    // The updater's vectors are filled from the poll task, hence the lock; the block ends it
    // before the test sends and waits again.
    MutexLock l(p.u.mu);
    const auto& nm = p.u.maps[0];
    ASSERT_EQ(nm->Peers.size(), 2u);
    EXPECT_EQ(nm->Peers[0]->ID, vellcfg::NodeID(2));
    EXPECT_EQ(nm->SelfNode->Name, "node1.tail.example.");
    EXPECT_EQ(nm->NodeKey, p.self);
    EXPECT_EQ(nm->MachineKey, p.f.machineKey.Public());
    EXPECT_EQ(nm->UserProfiles.at(7)->LoginName, "alice@example.test");
  }
  // The self-node callback filled the record; the plan was stored.
  EXPECT_EQ(p.d->GetPersist()->NodeID, vellcfg::StableNodeID("nSelf"));
  EXPECT_EQ(p.d->GetPersist()->UserProfile.DisplayName, "Alice");
  ASSERT_TRUE(p.plan->Load().has_value());
  EXPECT_EQ((*p.plan->Load()->Candidates)[0].IP, netip::MustParseAddr("192.0.2.9"));

  // An Online-only delta: one mutation, no map.
  p.f.api.SendMap(R"({"OnlineChange":{"2":true}})");
  ASSERT_TRUE(Eventually([&] { return p.u.Deltas() == 1; }));
  {
    MutexLock l(p.u.mu);
    ASSERT_EQ(p.u.deltas[0].size(), 1u);
    const auto* on = std::get_if<netmap::NodeMutationOnline>(&p.u.deltas[0][0]);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->ID, vellcfg::NodeID(2));
    EXPECT_TRUE(on->Online);
  }
  // A whole node whose endpoints alone changed becomes a patch and takes the cheap path.
  const int64_t inc = metric("controlclient_map_response_handled_incrementally");
  // The counter is compared as a difference from its value just before, so the check holds
  // whatever earlier polls in the same process added to it.
  p.f.api.SendMap(R"({"PeersChanged":[)" + peerJSON(3, "192.0.2.7:1") + "]}");
  ASSERT_TRUE(Eventually([&] { return metric("controlclient_map_response_handled_incrementally") - inc == 1; }));
  // Two deltas are the online change and this endpoint patch; the map count staying at 1 shows
  // that no full map was built for either.
  EXPECT_EQ(p.u.Deltas(), 2u);
  EXPECT_EQ(p.u.Maps(), 1u);

  // A new name: a full map, and "Name" is the reason.
  envknob::Setenv("CV_DEBUG_PATCHIFY_PEER_MISS", "1");
  p.f.api.SendMap(R"({"PeersChanged":[)" + peerJSON(2, "192.0.2.1:41641", "renamed.") + "]}");
  ASSERT_TRUE(Eventually([&] { return p.u.Maps() == 2; }));
  // The knob is cleared only after the second map has arrived, because the poll task needs it set
  // while it compares the old and new node. It applies to the whole process, so it must not stay
  // on for later tests.
  envknob::Setenv("CV_DEBUG_PATCHIFY_PEER_MISS", "");
  auto miss = metrics::Get("counter_patchify_miss");
  ASSERT_NE(miss, nullptr);
  EXPECT_THAT(miss->String(), HasSubstr("\"Name\""));
  {
    MutexLock l(p.u.mu);
    EXPECT_EQ(p.u.maps[1]->Peers[0]->Name, "renamed.");
    // Peer 3 was not in the last message. Its new endpoint shows that the earlier patch was also
    // merged into the session's own state, from which the full map is built.
    EXPECT_EQ(p.u.maps[1]->Peers[1]->Endpoints->at(0), netip::MustParseAddrPort("192.0.2.7:1"));
  }
}

TEST(MapPoll, PassedKeyExpiryRotatesTheKey) {
  Poll p;
  p.SendFirst();
  EXPECT_TRUE(p.d->TryLogin(Background(), LoginDefault).ok());  // not expired: same key
  // The self node says the key expired an hour ago (the fake clock's now is 2023-11-14 22:13:20).
  p.f.api.SendMap(R"({"Node":)" + selfNodeJSON(p.self, R"(,"KeyExpiry":"2023-11-14T21:13:20Z")") + "}");
  // The login below must wait for this map, since it is what tells the client about the expiry.
  ASSERT_TRUE(Eventually([&] { return p.u.Maps() == 2; }));
  ASSERT_TRUE(p.d->TryLogin(Background(), LoginDefault).ok());
  EXPECT_TRUE(p.f.log.Has("Old key expired -> regen=true"));
  auto reqs = p.f.api.Requests("/machine/register");
  // One request each from Poll's constructor, the login before the expiry and the login after it.
  // Request 1 repeats the original key; request 2 names it as the old key and brings a new one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Find("NodeKey")->AsString(), p.self.String());
  EXPECT_EQ(reqs[2].Find("OldNodeKey")->AsString(), p.self.String());
  EXPECT_NE(reqs[2].Find("NodeKey")->AsString(), p.self.String());
}

TEST(MapPoll, BrowserOpensOncePerURLAndPoll) {
  Fixture f;
  Mutex mu;
  std::vector<std::string> opened;
  Options o = f.options();
  o.PopBrowserURL = [&](const std::string& u) {
    MutexLock l(mu);
    opened.push_back(u);
  };
  auto d = f.direct(o);
  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  const key::NodePublic self = d->GetPersist()->PublicNodeKey();
  RecordingUpdater u;
  // Both rounds use the same client and updater, so any URL memory kept across polls would show up
  // as a missing second opening.
  for (int poll = 0; poll < 2; poll++) {
    auto cc = WithCancel(Background());
    Error err;
    WaitGroup wg;
    wg.Go("poll", [&] { err = d->PollNetMap(cc.ctx, &u); });
    ASSERT_TRUE(Eventually([&] { return f.api.StreamsOpened() == poll + 1; }));
    f.api.SendMap(R"({"KeepAlive":true,"PopBrowserURL":"https://login.example.test/pop"})");
    f.api.SendMap(R"({"Node":)" + selfNodeJSON(self) + R"(,"PopBrowserURL":"https://login.example.test/pop"})");
    // The map comes from the second message, so by now both messages carrying the URL have been
    // read. Four messages in two polls must give two openings, one per poll.
    ASSERT_TRUE(Eventually([&] { return u.Maps() == size_t(poll + 1); }));
    cc.cancel();
    // The task refers to cc and err, which are local to this round, so it must finish before the
    // round ends.
    wg.Wait();
  }
  MutexLock l(mu);
  EXPECT_EQ(opened.size(), 2u);
  (void)d->Close();
}

TEST(MapPoll, PublishedEvents) {
  Poll p;
  // Subscribing comes before the first send, so that no event is published while nobody listens.
  auto sub = p.f.bus.Client("test");
  auto au = eventbus::Subscribe<AutoUpdate>(sub);
  auto ct = eventbus::Subscribe<ControlTime>(sub);
  // Waits for one event and returns it, or returns nullopt if none comes before Eventually gives
  // up. The event type is deduced from the subscriber, so one helper serves both subscriptions.
  auto next = [](const auto& s) {
    std::optional<std::decay_t<decltype(*s.Events().TryRecv())>> got;
    (void)Eventually([&] { return (got = s.Events().TryRecv()).has_value(); });
    return got;
  };
  // The zero control time publishes nothing; an unknown auto-update value is logged only.
  p.f.api.SendMap(R"({"Node":)" + selfNodeJSON(p.self, R"(,"CapMap":{"default-auto-update":[true,"x"]})") +
                  R"(,"ControlTime":"0001-01-01T00:00:00Z","DefaultAutoUpdate":false})");
  // The order matters: the true from the CapMap list is published first, then the false from the
  // separate field. The "x" between them yields no event.
  auto a1 = next(au), a2 = next(au);
  ASSERT_TRUE(a1 && a2);
  EXPECT_TRUE(a1->Value);
  EXPECT_FALSE(a2->Value);
  EXPECT_EQ(a1->ClientID, p.d->ClientID());
  EXPECT_TRUE(p.f.log.Has(R"(netmap: [unexpected] unknown default-auto-update in CapMap: "\"x\"")"));
  p.f.api.SendMap(R"({"KeepAlive":true,"ControlTime":"2024-01-02T03:04:05Z"})");
  auto t = next(ct);
  ASSERT_TRUE(t);
  // This is the first ControlTime event received, so the zero time sent earlier published nothing;
  // otherwise it would have come out here.
  EXPECT_EQ(t->Value.Unix(), Time::Unix(1704164645, 0).Unix());
  EXPECT_FALSE(au.Events().TryRecv().has_value());
  sub.Close();
}

TEST(MapPoll, FirstMessageNeedsNode) {
  Poll p;
  p.f.api.SendMap(R"({"KeepAlive":true})");
  p.f.api.SendMap(R"({"Peers":[)" + peerJSON(2) + "]}");
  // The keep-alive does not count as the first message, and it is the peers-only message after it
  // that ends the poll.
  ASSERT_TRUE(p.Ended());
  EXPECT_EQ(p.err.Message(), "initial MapResponse lacked node");
}

TEST(MapPoll, SilenceTimesOut) {
  Poll p;
  // Nothing has been sent, and only the fake clock moves, so the test does not really wait two
  // minutes. The timeout surfaces as a cancellation although the test never cancelled the context;
  // the log line tells the two apart.
  p.f.clock.Advance(std::chrono::seconds(120));
  ASSERT_TRUE(p.Ended());
  EXPECT_TRUE(Is(p.err, ErrCanceled())) << p.err.Message();
  EXPECT_TRUE(p.f.log.Has("map response long-poll timed out!"));
}

TEST(MapPoll, ServerOrders) {
  Poll p;
  p.SendFirst();
  // The same HEAD-ping URL twice: one answer.
  const std::string head = R"({"KeepAlive":true,"PingRequest":{"URL":")" + p.f.api.URL("/ping-result?h") + R"("}})";
  p.f.api.SendMap(head);
  p.f.api.SendMap(head);
  p.f.api.SendMap(R"({"OnlineChange":{"2":true}})");
  // The online change was sent after both pings, so its delta shows that the poll has got past the
  // second one while the answer count is still 1.
  ASSERT_TRUE(Eventually([&] { return p.u.Deltas() == 1 && p.f.api.HeadPings() == 1; }));

  // Two pinger types: two pings, two results.
  p.f.api.SendMap(R"({"KeepAlive":true,"PingRequest":{"URL":")" + p.f.api.URL("/ping-result") +
                  R"(","Types":"disco,CVMP","IP":"100.64.0.3"}})");
  ASSERT_TRUE(Eventually([&] { return p.f.api.PingResults().size() == 2; }));
  auto calls = p.pinger->Calls();
  // The two pings may finish in either order, so the lists are sorted. Upper case sorts before
  // lower case, which puts "CVMP" ahead of "disco".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"CVMP 100.64.0.3 0", "disco 100.64.0.3 0"}));
  auto results = p.f.api.PingResults();
  std::sort(results.begin(), results.end());
  EXPECT_THAT(results[0], HasSubstr(R"("Type":"CVMP")"));
  EXPECT_THAT(results[1], HasSubstr(R"("Type":"disco")"));

  // Exit does not exit; a capped sleep holds the poll for 300 s.
  p.f.api.SendMap(R"({"Debug":{"Exit":3,"SleepSeconds":600}})");
  // Waiting for the log line makes sure the sleep has been reached before the next message is sent
  // and the clock is moved. The requested 600 s becomes 300 s, printed as 5m0s.
  ASSERT_TRUE(Eventually([&] { return p.f.log.Has("sleeping for 5m0s, capped from server-requested 10m0s ..."); }));
  p.f.api.SendMap(R"({"OnlineChange":{"3":true}})");
  // The delta for peer 3 is stuck behind the sleep; moving the clock to the 300 s timer lets the
  // poll go on and read it.
  ASSERT_TRUE(p.f.AdvanceToTimer(std::chrono::seconds(300)));
  ASSERT_TRUE(Eventually([&] { return p.u.Deltas() == 2; }));

  // A sleep cut short by the end of the poll ends it with the context's error.
  p.f.api.SendMap(R"({"Debug":{"SleepSeconds":30}})");
  ASSERT_TRUE(Eventually([&] { return p.f.log.Has("sleeping for server-requested 30s ..."); }));
  // The clock is not advanced here, so only the cancellation can end the 30 s sleep.
  p.cc.cancel();
  ASSERT_TRUE(p.Ended());
  EXPECT_TRUE(Is(p.err, ErrCanceled())) << p.err.Message();
}

// The hook stays installed beyond the test, so it captures nothing and forwards to this variable
// instead. When it is empty the hook does nothing.
std::function<void(const http::Client&, const vellcfg::PingRequest&)> c2nCall;

TEST(MapPoll, ControlToNodeOverNoise) {
  HookAnswerC2NPing.Set([](const Logf&, const http::HandlerPtr&, const http::Client& c, const vellcfg::PingRequest& pr) {
    if (c2nCall) c2nCall(c, pr);
  });
  Poll p;
  Signal answered;
  c2nCall = [&](const http::Client& c, const vellcfg::PingRequest& pr) {
    auto req = http::NewRequest(Background(), "POST", pr.URL, std::string(pr.Payload.begin(), pr.Payload.end()));
    ASSERT_TRUE(req.ok());
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    (void)(*resp)->Body->Close();
    answered.Close();
  };
  p.SendFirst();
  // Not marked as Noise: "c2n" goes over the Noise channel anyway.
  std::string url = p.f.api.URL("/ping-result");
  url.replace(0, 4, "https");  // the Noise client speaks to the server's own name
  p.f.api.SendMap(R"({"KeepAlive":true,"PingRequest":{"URL":")" + url +
                  R"(","Types":"c2n","Payload":"R0VUIC8gSFRUUC8xLjENCg0K"}})");
  // The signal closes only after the reply has come back, so the server has handled the request by
  // the time its list is read.
  ASSERT_TRUE(Eventually([&] { return answered.Closed(); }));
  bool overNoise = false;
  for (const auto& r : p.f.server.NoiseRequests()) overNoise |= r.Path == "/ping-result";
  EXPECT_TRUE(overNoise);
  // The function refers to the local signal, which is destroyed before p stops the poll, so it has
  // to be dropped first.
  c2nCall = nullptr;
}

TEST(MapPoll, RateLimitAndErrors) {
  Fixture f;
  auto d = f.direct();
  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  RecordingUpdater u;
  // A queued reply is used up by one map request, so each PollNetMap below fails on its initial
  // fetch and returns without a background task. The header's 600 seconds appear as 10m0s in the
  // message.
  f.api.QueueMap(testsupport::Reply{429, {{"Retry-After", "600"}}, "later"});
  Error e = d->PollNetMap(Background(), &u);
  ASSERT_NE(As<rateLimitError>(e), nullptr) << e.Message();
  EXPECT_THAT(e.Message(), testing::StartsWith("initial fetch failed 429: rate limited: later (retry after 10m0s)"));
  f.api.QueueMap(testsupport::Reply{503, {}, "  down  "});
  // The spaces around the body are trimmed before it goes into the message.
  EXPECT_EQ(d->PollNetMap(Background(), &u).Message(), "initial fetch failed 503: down");
  // A lite update reads the 200 reply to its end and succeeds.
  EXPECT_FALSE(d->SendUpdate(Background()));
  // An Error converts to true when something failed, so EXPECT_FALSE on the call above means
  // success.
  auto reqs = f.api.Requests("/machine/map");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[2].Find("OmitPeers")->AsBool());
  EXPECT_EQ(reqs[2].Find("Compress")->AsString(), "zstd");
  // The field is left out of a lite update altogether, not sent as false.
  EXPECT_EQ(reqs[2].Find("Stream"), nullptr);
  (void)d->Close();
}

// Counts what a reader hands out, after a fixed header.
class CountingReader : public io::Reader {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= data_.size()) return io::ErrEOF();
    size_t n = std::min(p.size(), data_.size() - pos_);
    memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Public so that a test can see how many bytes were taken from the source, header included.
  size_t pos_ = 0;

 private:
  std::string data_;
};

// Encodes a frame length with the low byte first: 3 becomes the bytes 3, 0, 0, 0. Zero bytes
// survive because the string carries its own length.
std::string le(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(char(n >> (8 * i)));
  return s;
}

TEST(MapStream, FrameLengthLimit) {
  CountingReader big(le(268435457) + "xxxx");
  Bytes buf;
  Error e = readMapResponseMessage(big, buf);
  EXPECT_EQ(e.Message(), "map response message size 268435457 exceeds max 268435456");
  // Only the four length bytes were taken: a length one above the maximum is refused before any
  // payload is read.
  EXPECT_EQ(big.pos_, 4u);
  // At the limit the length is accepted and the (missing) payload read, into a buffer that
  // grew with the three bytes that came, not with the 256 MiB announced.
  CountingReader max(le(268435456) + "abc");
  // Running out inside a payload is an unexpected EOF, unlike the plain EOF at a frame boundary
  // that the next test checks. The position of 7 is four length bytes plus "abc".
  e = readMapResponseMessage(max, buf);
  EXPECT_TRUE(Is(e, io::ErrUnexpectedEOF())) << e.Message();
  EXPECT_EQ(max.pos_, 7u);
  EXPECT_LE(buf.capacity(), 64u * 1024);
  CountingReader ok(le(3) + "abc");
  // The buffer is reused from the failed reads, and a good read must leave exactly this frame in
  // it.
  ASSERT_FALSE(readMapResponseMessage(ok, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
}

TEST(MapStream, LargeFrameArrivingInPiecesIsReadWhole) {
  // Three megabytes, handed out a few kilobytes at a time, then the next frame.
  std::string payload(3 << 20, 0);
  // i * 7 alone repeats every 256 bytes; adding i / 4099 shifts the pattern as it goes, so a piece
  // that is lost, repeated or misplaced changes the content.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(i * 7 + i / 4099);
  class Trickle : public io::Reader {
   public:
    explicit Trickle(std::string d) : d_(std::move(d)) {}
    Result<size_t> Read(std::span<uint8_t> p) override {
      if (pos_ >= d_.size()) return io::ErrEOF();
      // At most 5000 bytes per call, so the 3145728-byte payload needs at least 630 reads and the
      // reader under test has to keep looping.
      size_t n = std::min({p.size(), d_.size() - pos_, size_t(5000)});
      memcpy(p.data(), d_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    std::string d_;
    size_t pos_ = 0;
  } r(le(uint32_t(payload.size())) + payload + le(2) + "ok");
  Bytes buf;
  ASSERT_FALSE(readMapResponseMessage(r, buf));
  ASSERT_EQ(buf.size(), payload.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == payload);
  // Getting "ok" proves that the first call stopped exactly at the end of its own frame. The call
  // after it finds no bytes at all and reports a plain EOF.
  ASSERT_FALSE(readMapResponseMessage(r, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ok");
  EXPECT_TRUE(Is(readMapResponseMessage(r, buf), io::ErrEOF()));
}

TEST(MapStream, KeepAliveFramesSkipDecoding) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  auto z = [](std::string_view j) {
    return zstdframe::AppendEncode(Bytes(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(j.data()), j.size()));
  };
  Bytes ka = z(R"({"KeepAlive":true})");
  for (int i = 0; i < 3; i++) {
    vellcfg::MapResponse m;
    ASSERT_FALSE(s.decodeMsg(ka, m));
    EXPECT_TRUE(m.KeepAlive);
  }
  // The first of the three identical frames is decoded in full and the other two are recognised by
  // their bytes, giving 2. Each still sets KeepAlive in a fresh response.
  EXPECT_EQ(s.keepAliveDecodesSkipped, 2u);
  // Same length, other bytes: decoded normally.
  Bytes other = z(R"({"KeepAlive":fals})");
  vellcfg::MapResponse m;
  Error e = s.decodeMsg(other, m);
  // The cut-off literal is not valid JSON, so this error can only come from a real decode, and the
  // skip count stays at 2.
  EXPECT_THAT(e.Message(), testing::StartsWith("response: "));
  EXPECT_EQ(s.keepAliveDecodesSkipped, 2u);
}

vellcfg::FilterRule rule(std::string src) {
  vellcfg::FilterRule r;
  r.SrcIPs = {std::move(src)};
  return r;
}

TEST(MapSession, PacketFilters) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  // Applies one response to the shared session and returns the first source address of each
  // resulting rule, in order. State carries over, so each expectation below builds on the calls
  // before it. A node is added only while no map has been delivered, since the session needs one
  // to start from.
  auto send = [&](std::function<void(vellcfg::MapResponse&)> f) {
    vellcfg::MapResponse m;
    if (u.Maps() == 0) {
      m.Node.emplace();
      m.Node->Name = "self.tail.example.";
    }
    f(m);
    EXPECT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
    std::vector<std::string> srcs;
    NetworkMapPtr nm = s.netmap();
    for (const auto& r : nm->PacketFilterRules) srcs.push_back(r.SrcIPs->at(0));
    return srcs;
  };
  using V = std::vector<std::string>;
  // Filters come out in name order, "a" before "b", whatever order they were filled in.
  EXPECT_EQ(send([](auto& m) {
              m.PacketFilters["b"] = std::vector{rule("10.0.0.2")};
              m.PacketFilters["a"] = std::vector{rule("10.0.0.1")};
            }),
            (V{"10.0.0.1", "10.0.0.2"}));
  // The unnamed filter is kept beside the named ones and does not replace them.
  EXPECT_EQ(send([](auto& m) { m.PacketFilter = std::vector{rule("10.0.0.9")}; }), (V{"10.0.0.1", "10.0.0.2", "10.0.0.9"}));
  // A null under "*" clears everything held so far, and the clearing comes before the other
  // entries of the same message, so the new "a" survives.
  EXPECT_EQ(send([](auto& m) {
              m.PacketFilters["*"] = std::nullopt;
              m.PacketFilters["a"] = std::vector{rule("10.0.0.3")};
            }),
            (V{"10.0.0.3"}));
  // An empty list is not null: it adds no rules and removes none of those under other names. A
  // null, as in the next call, deletes that one name.
  EXPECT_EQ(send([](auto& m) { m.PacketFilters["x"] = std::vector<vellcfg::FilterRule>{}; }), (V{"10.0.0.3"}));
  EXPECT_EQ(send([](auto& m) { m.PacketFilters["a"] = std::nullopt; }), V{});
}

TEST(MapSession, NetworkMapCarriesCompiledFilterSSHPolicyAndMessages) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse m;
  m.Node.emplace();
  m.Node->Name = "self.tail.example.";
  vellcfg::FilterRule r = rule("10.0.0.1");
  vellcfg::NetPortRange dst;
  dst.IP = "*";
  dst.Ports = {22, 22};
  r.DstPorts = {dst};
  m.PacketFilter = std::vector{r};
  // The rule list is present but empty, which differs from an absent one; the check further down
  // makes sure that difference reaches the network map.
  m.SSHPolicy = vellcfg::SSHPolicy{.Rules = std::vector<std::optional<vellcfg::SSHRule>>{}};
  vellcfg::DisplayMessage msg;
  msg.Title = "t";
  msg.Severity = "low";
  m.DisplayMessages["msg"] = msg;
  EXPECT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  NetworkMapPtr nm = s.netmap();
  ASSERT_EQ(nm->PacketFilter.size(), 1u);
  ASSERT_TRUE(nm->SSHPolicy);
  EXPECT_TRUE(nm->SSHPolicy->Rules.has_value());
  ASSERT_EQ(nm->DisplayMessages.count("msg"), 1u);
  EXPECT_EQ(nm->DisplayMessages.at("msg").Title, "t");
}

TEST(MapSession, UpgradeNode) {
  struct tc {
    std::string derp;
    int home, want;
  };
  for (const tc& c : {tc{"127.3.3.40:5", 0, 5}, tc{"10.1.2.3:5", 0, 0}, tc{"127.3.3.40:5", 2, 2}, tc{"127.3.3.40:x", 0, 0}}) {
    vellcfg::Node n;
    n.LegacyDERPString = c.derp;
    n.HomeDERP = vellcfg::DERPRegionID(c.home);
    n.Addresses = std::vector{netip::MustParsePrefix("100.64.0.1/32")};
    upgradeNode(&n);
    EXPECT_EQ(n.HomeDERP.Int(), c.want) << c.derp;
    EXPECT_TRUE(n.LegacyDERPString.empty());
    // AllowedIPs was left unset above, so it is filled from the node's addresses.
    EXPECT_EQ(n.AllowedIPs, n.Addresses);
  }
}

}  // namespace
}  // namespace hollin::controlclient::test
