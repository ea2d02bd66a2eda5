/*
 * Sends requests to the local API's debug, event bus, dial and relay-region routes and compares
 * the replies, often byte for byte. A test usually puts state into the fake backend under its
 * mutex, lets the lock go, sends the request with the fixture's Do and then checks the reply and
 * what the fake recorded. Where the raw stream matters, a real connection is used instead, in some
 * tests through a small loopback server wrapped around the handler. Streaming tests wait for the
 * "connected" record before they publish, since events sent earlier might not reach the listener.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <functional>

#include "base/net/sock.h"
#include "base/netip/netip.h"
#include "ipn/localapi/fixture.h"
#include "util/eventbus/eventbus.h"
#include "vellcfg/derp.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Fake = localapitest::FakeBackend;

// Event type carried over the bus in these tests. Pad is left out of the JSON when empty, so
// ping{1, ""} encodes as {"N":1}; a filled Pad makes events large enough to clog a stream.
struct ping {
  int64_t N = 0;
  std::string Pad;
  HOLLIN_RECORD(ping, "localapitest.ping", HOLLIN_FIELD(N), HOLLIN_FIELD(Pad, json::OmitEmpty))
};

// Serves a handler on loopback TCP, so a test can half-close its side of a stream.
class TCPServe {
 public:
  // Port 0 lets the system pick a free port, which Dial reads back from the listener's address.
  explicit TCPServe(http::HandlerPtr h) {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = *ln;
    server_.Handler = std::move(h);
    auto ln2 = ln_;
    // The thread uses server_ through a raw pointer, so the handler is set before it starts and
    // the destructor joins it before the members are destroyed.
    th_ = std::thread([s = &server_, ln2] { (void)s->Serve(ln2); });
  }
  // Close has to come before the join: the thread sits in Serve, and joining first would wait for
  // a return that nothing brings about.
  ~TCPServe() {
    (void)server_.Close();
    th_.join();
  }
  net::ConnPtr Dial() {
    auto c = net::Dial("tcp", ln_->Addr()->String());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  // One HTTP/1.0 exchange: the whole reply, read until the server closes.
  std::string Raw(std::string_view method, std::string_view path) {
    net::ConnPtr c = Dial();
    // The returned error tests true on failure, so EXPECT_FALSE means the request was written.
    // HTTP/1.0 without keep-alive makes the server close after its reply, which is what ends the
    // ReadAll below.
    EXPECT_FALSE(net::WriteString(*c, Sprintf("%s %s HTTP/1.0\r\nHost: local-corvaned.sock\r\n\r\n", method, path)));
    auto out = io::ReadAll(*c);
    (void)c->Close();
    // A failed read becomes visible text, so the caller's matcher fails with a readable message.
    return out.value_or("<read error>");
  }

 private:
  std::shared_ptr<net::TCPListener> ln_;
  http::Server server_;
  std::thread th_;
};

// Reads from c until buf holds want (true) or the connection ends (false).
bool readUntil(net::Conn& c, std::string& buf, std::string_view want) {
  uint8_t tmp[4096];
  // The whole buffer is searched before each read, so a match split over two reads is found, and
  // one left over from an earlier call returns at once. Bytes read past the match stay in buf for
  // the next call.
  while (buf.find(want) == std::string::npos) {
    auto n = c.Read(tmp);
    if (!n || *n == 0) return false;
    buf.append(reinterpret_cast<const char*>(tmp), *n);
  }
  return true;
}

// Returns what follows the blank line after the headers. A reply with no blank line also gives an
// empty string, so a test that expects an empty body should check the status too.
std::string bodyOf(const std::string& reply) {
  size_t i = reply.find("\r\n\r\n");
  return i == std::string::npos ? std::string() : reply.substr(i + 4);
}

class DebugTest : public LocalAPIFixture {};

// Runs a table of single requests against one shared handler and fake. Each row gives the
// permissions, the fake's state and the expected reply.
TEST_F(DebugTest, Routes) {
  struct Case {
    std::string name, method, path;
    std::function<void(Fake&)> setup;  // under fake.mu
    int status;
    std::string body;  // exact, or a substring when it starts with "~"
    // Compared only for rows that expect status 200, so error rows can leave it empty.
    std::string contentType = "";
    bool readOnly = false;  // PermitWrite off
    bool noRead = false;    // PermitRead off too
  };
  const std::string v0 = "/localapi/v0/";
  // Builds a setup step that stores one result for one address. The lambda keeps its own copies
  // because it runs later, in the loop, after the arguments here are gone.
  auto changesOf = [](std::string ip, Result<std::vector<EndpointChange>> r) {
    return [ip, r](Fake& f) { f.endpointChanges.insert_or_assign(netip::MustParseAddr(ip), r); };
  };
  const std::vector<Case> cases = {
      {"action header only", "POST", v0 + "debug", nullptr, 400, "missing parameter 'action'\n"},
      {"frob", "POST", v0 + "debug?action=frob", nullptr, 400, "unknown action \"frob\"\n"},
      {"rebind", "POST", v0 + "debug?action=rebind", nullptr, 200, "done\n", "text/plain"},
      {"restun failure is 400", "POST", v0 + "debug?action=restun",
       [](Fake& f) { f.debugErrs["restun"] = NewError("no magicsock"); }, 400, "no magicsock\n"},
      {"clear-netmap-cache failure", "POST", v0 + "debug?action=clear-netmap-cache",
       [](Fake& f) { f.debugErrs["clear-netmap-cache"] = NewError("a\nb"); }, 400, "a\nb\n"},
      {"statedir", "POST", v0 + "debug?action=statedir", [](Fake& f) { f.varRoot = "/var/x"; }, 200,
       "\"/var/x\"\n", "application/json"},
      {"control-knobs none", "POST", v0 + "debug?action=control-knobs", nullptr, 200, "null\n", "application/json"},
      {"control-knobs", "POST", v0 + "debug?action=control-knobs",
       [](Fake& f) { f.controlKnobs = std::map<std::string, std::optional<bool>>{{"DisableUPnP", true}, {"KeepFullWG", std::nullopt}}; },
       200, "{\"DisableUPnP\":true,\"KeepFullWG\":null}\n", "application/json"},
      {"current-netmap none", "POST", v0 + "debug?action=current-netmap", nullptr, 400, "no netmap\n"},
      {"peer-relay-servers has no type", "POST", v0 + "debug?action=peer-relay-servers",
       [](Fake& f) {
         // The IPv6 address is listed first here but expected last, so the reply must come out in
         // address order.
         f.relayServers = {netip::MustParseAddr("fd7a::1"), netip::MustParseAddr("10.0.0.2"),
                           netip::MustParseAddr("1.2.3.4")};
       },
       200, "[\"1.2.3.4\",\"10.0.0.2\",\"fd7a::1\"]\n", "text/plain; charset=utf-8"},  // sniffed by the server
      {"peer-relay-servers none", "POST", v0 + "debug?action=peer-relay-servers", nullptr, 200, "[]\n",
       "text/plain; charset=utf-8"},
      {"debug GET", "GET", v0 + "debug?action=rebind", nullptr, 405, "POST required\n"},
      {"debug read only", "POST", v0 + "debug?action=rebind", nullptr, 403, "debug access denied\n", "", true},
      {"component logging without secs", "POST", v0 + "component-debug-logging?component=magicsock", nullptr, 200,
       "{\"Error\":\"\"}\n", "application/json"},
      {"dev-set-state-store", "POST", v0 + "dev-set-state-store?key=a&value=b", nullptr, 401,
       "dev-set-state-store access denied; must be a local admin\n"},
      // Bus routes.
      {"bus-events read only", "GET", v0 + "debug-bus-events", nullptr, 403, "event bus access denied\n", "", true},
      {"bus-events POST", "POST", v0 + "debug-bus-events", nullptr, 405, "GET required\n"},
      {"bus-graph without permissions", "GET", v0 + "debug-bus-graph", nullptr, 200, "~{\"Topics\":[",
       "application/json", true, true},
      {"bus-graph POST", "POST", v0 + "debug-bus-graph", nullptr, 405, "GET required\n", "", true, true},
      {"bus-queues without permissions", "GET", v0 + "debug-bus-queues", nullptr, 200,
       "~{\"PublishQueueDepth\":0,\"Clients\":[", "application/json", true, true},
      {"bus-queues POST", "POST", v0 + "debug-bus-queues", nullptr, 405, "GET required\n", "", true, true},
      // Dial types.
      {"dial-types read only", "POST", v0 + "debug-dial-types?ip=127.0.0.1&port=1", nullptr, 403,
       "debug-dial-types access denied\n", "", true},
      {"dial-types GET", "GET", v0 + "debug-dial-types?ip=127.0.0.1&port=1", nullptr, 405, "only POST allowed\n"},
      {"dial-types bad port", "POST", v0 + "debug-dial-types?ip=100.64.0.1&port=abc", nullptr, 400,
       "~invalid address \"100.64.0.1:abc\": "},
      // Peer endpoint changes.
      {"endpoint-changes no read", "GET", v0 + "debug-peer-endpoint-changes?ip=100.64.0.1", nullptr, 403,
       "status access denied\n", "", true, true},
      {"endpoint-changes no ip", "GET", v0 + "debug-peer-endpoint-changes", nullptr, 400, "missing 'ip' parameter\n"},
      {"endpoint-changes bad ip", "GET", v0 + "debug-peer-endpoint-changes?ip=x", nullptr, 400, "invalid IP\n"},
      {"endpoint-changes no peer", "GET", v0 + "debug-peer-endpoint-changes?ip=100.64.0.9", nullptr, 500,
       "no matching peer\n"},
      {"endpoint-changes own ip", "GET", v0 + "debug-peer-endpoint-changes?ip=100.64.0.2",
       changesOf("100.64.0.2", NewError("100.64.0.2 is local Corvane IP")), 500, "100.64.0.2 is local Corvane IP\n"},
      {"endpoint-changes", "GET", v0 + "debug-peer-endpoint-changes?ip=100.64.0.1",
       changesOf("100.64.0.1", std::vector<EndpointChange>{{Time::Unix(0, 0).UTC(), "updateFromCallMeMaybe", "", ""},
                                                          {Time::Unix(1, 0).UTC(), "setBest", "a", "b"}}),
       200,
       "[\n\t{\n\t\t\"When\": \"1970-01-01T00:00:00Z\",\n\t\t\"What\": \"updateFromCallMeMaybe\"\n\t},\n"
       "\t{\n\t\t\"When\": \"1970-01-01T00:00:01Z\",\n\t\t\"What\": \"setBest\",\n\t\t\"From\": \"a\",\n"
       "\t\t\"To\": \"b\"\n\t}\n]\n",
       "application/json"},
      // The relay-region diagnosis, where no server is reached.
      {"derp-region read only", "POST", v0 + "debug-derp-region?region=1", nullptr, 403, "debug access denied\n", "",
       true},
      {"derp-region GET", "GET", v0 + "debug-derp-region?region=1", nullptr, 405, "POST required\n"},
      {"derp-region no map", "POST", v0 + "debug-derp-region?region=1", nullptr, 200,
       "{\"Info\":null,\"Warnings\":null,\"Errors\":[\"no DERP map (not connected?)\"]}", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both permissions are assigned for every row, because the handler is shared and a row would
    // otherwise inherit the limits of the one before.
    handler_->PermitRead = !c.noRead;
    handler_->PermitWrite = !c.readOnly;
    {
      MutexLock l(fake_->mu);
      // Clearing comes before setup, so results from an earlier row can't leak in and the row's
      // own values survive. The block ends the lock before the request is sent.
      fake_->debugErrs.clear();
      fake_->relayServers.clear();
      fake_->endpointChanges.clear();
      fake_->controlKnobs.reset();
      if (c.setup) c.setup(*fake_);
    }
    // Every request carries this header, yet the first row still expects "missing parameter
    // 'action'" and the "frob" row an unknown action. A header value of "rebind" therefore must
    // not stand in for the query parameter.
    Reply r = Do(c.method, c.path, "", {{"Debug-Action", "rebind"}});
    EXPECT_EQ(r.status, c.status);
    if (c.body.starts_with("~")) {
      // The marker is cut off before the search: "~{\"Topics\":[" looks for {"Topics":[ anywhere
      // in the body. This suits replies whose remainder depends on the bus clients that exist.
      EXPECT_THAT(r.body, HasSubstr(c.body.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.contentType);
    }
  }
}

// Two requests whose effects show in the fake's records: a notify that can't be parsed must send
// nothing, and a logging request without a duration must still reach the backend once.
TEST_F(DebugTest, NotifyWithBadJSONAndComponentSwitchedOff) {
  // Here the header does choose the action: "notify" comes from Debug-Action, with no query
  // parameter at all.
  Reply r = Do("POST", "/localapi/v0/debug", "{nope", {{"Debug-Action", "notify"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.body.empty());
  {
    MutexLock l(fake_->mu);
    EXPECT_TRUE(fake_->sent.empty());
  }
  Reply off = Do("POST", "/localapi/v0/component-debug-logging?component=magicsock");
  EXPECT_EQ(off.body, "{\"Error\":\"\"}\n");
  MutexLock l(fake_->mu);
  // Has to be an ASSERT, since the next check reads element 0.
  ASSERT_EQ(fake_->componentLoggingSets.size(), 1u);
  // Now plus zero seconds is not after now: the component goes off.
  EXPECT_FALSE(fake_->componentLoggingSets[0].second.After(handler_->clock().Now()));
}

// The peer name and public node key must be present, which shows that the map really was encoded.
// Without those checks, an empty reply would also pass the two checks for private key prefixes.
TEST_F(DebugTest, CurrentNetmapHoldsNoPrivateKey) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->NodeKey = key::NewNode().Public();
  auto self = std::make_shared<vellcfg::Node>();
  self->Name = "self.example.";
  self->Key = nm->NodeKey;
  nm->SelfNode = self;
  auto peer = std::make_shared<vellcfg::Node>();
  peer->Name = "peer.example.";
  peer->Key = key::NewNode().Public();
  nm->Peers.push_back(peer);
  {
    MutexLock l(fake_->mu);
    fake_->netMapWithPeers = nm;
  }
  Reply r = Do("POST", "/localapi/v0/debug?action=current-netmap");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_THAT(r.body, HasSubstr("peer.example."));
  EXPECT_THAT(r.body, HasSubstr(nm->NodeKey.String()));
  EXPECT_THAT(r.body, Not(HasSubstr("privkey:")));
  EXPECT_THAT(r.body, Not(HasSubstr("nlpriv:")));
}

class DebugLogTest : public DebugTest {
 protected:
  FakeClock clock_;
};

// Sends 100 lines on a fake clock. 60 go out at once, and the other 40 at two per 40 ms step need
// exactly 20 steps.
TEST_F(DebugLogTest, BurstOfSixtyThenOnePerTwentyMilliseconds) {
  // The clock is swapped before the request thread starts, so the whole request is paced by it.
  handler_->SetClockForTest(&clock_);
  std::string body = "{\"Lines\":[";
  // Builds "0","1",...,"99", with a comma before each entry but the first.
  for (int i = 0; i < 100; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  body += "]}";
  auto reply = std::make_shared<Reply>();
  // The request blocks until the clock has moved far enough, so it runs on its own thread. Its
  // reply is read only after the join.
  std::thread req([this, body, reply] { *reply = Do("POST", "/localapi/v0/debug-log", body); });
  auto written = [this] {
    int n = 0;
    // Counts just the lines written by this route, leaving out whatever else the fixture logs.
    for (const auto& l : Logs()) n += l.starts_with("debug-log: ") ? 1 : 0;
    return n;
  };
  // The logger waits on the clock once its burst is spent.
  auto waitWaiting = [this] {
    // Polls in real time for up to about two seconds, because the fake clock doesn't move by
    // itself. A pending timer shows that the logger has written all it may for now, so the count
    // is steady.
    for (int i = 0; i < 2000 && clock_.PendingTimers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock_.PendingTimers() > 0;
  };
  ASSERT_TRUE(waitWaiting());
  EXPECT_EQ(written(), 60);
  // Each wait is two intervals, and comes back with two tokens: two lines per 40 ms.
  for (int k = 1; k <= 20; ++k) {
    clock_.Advance(std::chrono::milliseconds(40));
    // After step 19 the count is 98, and step 20 writes the last two lines. No further wait
    // follows, so waiting for a timer there would run to its limit; the final count is checked
    // after the join.
    if (k < 20) {
      ASSERT_TRUE(waitWaiting());
      EXPECT_EQ(written(), 60 + 2 * k);
    }
  }
  req.join();
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(written(), 100);
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "debug-log: 99"), logs.end());
  MutexLock l(fake_->mu);
  // However many lines the request holds, it ends in a single flush.
  EXPECT_EQ(fake_->flushes, 1);
}

TEST_F(DebugTest, BusRoutesWithoutABus) {
  // A second handler is built with a default-constructed Bus, which the routes treat as no bus. It
  // gets a server of its own.
  auto h = NewHandler(ipnauth::Self(), fake_, nullptr, logid::PublicID(), eventbus::Bus());
  h->PermitRead = true;
  h->PermitWrite = true;
  TCPServe srv(h);
  EXPECT_THAT(srv.Raw("GET", "/localapi/v0/debug-bus-graph"), HasSubstr(" 412 "));
  EXPECT_THAT(srv.Raw("GET", "/localapi/v0/debug-bus-graph"), HasSubstr("\r\n\r\nevent bus not running\n"));
  EXPECT_THAT(srv.Raw("GET", "/localapi/v0/debug-bus-queues"), HasSubstr("\r\n\r\nevent bus not running\n"));
  std::string ev = srv.Raw("GET", "/localapi/v0/debug-bus-events");
  // Unlike the graph and queue routes, the event stream answers 204 with no body. The status is
  // checked first because bodyOf is also empty for a malformed reply.
  EXPECT_THAT(ev, HasSubstr(" 204 "));
  EXPECT_EQ(bodyOf(ev), "");
}

// Checks the exact bytes of the event stream from the opening record to the closing one.
TEST_F(DebugTest, BusEventStreamBytes) {
  TCPServe srv(handler_);
  eventbus::Client pubc = bus_.Client("test.pub");
  eventbus::Client subc = bus_.Client("test.sub");
  auto pub = eventbus::Publish<ping>(pubc);
  auto sub = eventbus::SubscribeFunc<ping>(subc, [](const ping&) {});

  net::ConnPtr c = srv.Dial();
  ASSERT_FALSE(net::WriteString(*c, "GET /localapi/v0/debug-bus-events HTTP/1.0\r\nHost: local-corvaned.sock\r\n\r\n"));
  std::string got;
  // Publishing must wait for this record: it shows that the listener is attached, so the first
  // ping gets Count 0.
  ASSERT_TRUE(readUntil(*c, got, "connected]\\n\"}\n"));
  pub.Publish(ping{1, ""});
  pub.Publish(ping{2, ""});
  // Both events are read before the half-close, as the stream might otherwise end before the
  // second is written.
  ASSERT_TRUE(readUntil(*c, got, "\"N\":2}}"));
  // The caller leaving ends the stream with the closing record.
  ASSERT_FALSE(c->CloseWrite());
  auto rest = io::ReadAll(*c);
  ASSERT_TRUE(rest.ok());
  got += *rest;
  (void)c->Close();
  // The opening record ends in a newline, while the event and closing records follow each other
  // with nothing between them.
  EXPECT_EQ(bodyOf(got),
            "{\"Event\":\"[event listener connected]\\n\"}\n"
            "{\"Count\":0,\"Type\":\"localapitest.ping\",\"From\":\"test.pub\",\"To\":[\"test.sub\"],\"Event\":{\"N\":1}}"
            "{\"Count\":1,\"Type\":\"localapitest.ping\",\"From\":\"test.pub\",\"To\":[\"test.sub\"],\"Event\":{\"N\":2}}"
            "{\"Event\":\"[event listener closed]\\n\"}");
  pubc.Close();
  subc.Close();
}

// A stream client that stops reading must not hold up other subscribers. Events it has no room for
// are dropped from its stream, and the gap shows in the numbering.
TEST_F(DebugTest, StalledBusReaderDelaysNoSubscriber) {
  // With 4096 bytes of padding in each event, this comes to over 12 million bytes.
  constexpr int kEvents = 3000;
  eventbus::Client pubc = bus_.Client("test.pub");
  eventbus::Client subc = bus_.Client("test.sub");
  auto pub = eventbus::Publish<ping>(pubc);
  auto seen = std::make_shared<std::atomic<int>>(0);
  Signal all;
  auto sub = eventbus::SubscribeFunc<ping>(subc, [seen, all](const ping&) mutable {
    // fetch_add returns the old value, so the 3000th event closes the signal. Later markers raise
    // the count past kEvents and don't close it again.
    if (seen->fetch_add(1) + 1 == kEvents) all.Close();
  });

  auto conn = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(conn.ok());
  net::ConnPtr c = *conn;
  ASSERT_FALSE(net::WriteString(*c, "GET /localapi/v0/debug-bus-events HTTP/1.0\r\nHost: local-corvaned.sock\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(readUntil(*c, got, "connected]\\n\"}\n"));
  // The reader now stops reading while far more is published than any buffer holds.
  const std::string pad(4096, 'x');
  // Publishing runs on its own thread, so if Publish blocks, the test can still time out below and
  // report how far the subscriber got.
  std::thread publisher([pub, pad] {
    for (int i = 0; i < kEvents; ++i) pub.Publish(ping{i, pad});
  });
  if (!all.WaitFor(std::chrono::seconds(60))) {
    (void)c->Close();  // lets a stuck router go on
    publisher.join();
    FAIL() << "the stalled reader held the subscriber at " << seen->load() << " events";
  }
  publisher.join();

  // Reading again drains the queue; a marker published once there is room comes through.
  auto shared = std::make_shared<std::pair<Mutex, std::string>>();
  // Starts with the bytes already read, so the records counted later run from the start of the
  // stream. No lock is needed, as the reader thread doesn't exist yet.
  shared->second = got;
  std::thread reader([c, shared] {
    uint8_t tmp[65536];
    for (;;) {
      // The read happens outside the lock; otherwise a blocked read would keep the loop below from
      // searching the buffer.
      auto n = c->Read(tmp);
      if (!n || *n == 0) return;
      MutexLock l(shared->first);
      shared->second.append(reinterpret_cast<const char*>(tmp), *n);
    }
  });
  bool marked = false;
  for (int i = 0; i < 1000 && !marked; ++i) {
    // N is -1 because the bulk events use 0 to 2999, so a marker can't be mistaken for one. It is
    // sent repeatedly because a marker may itself be dropped while the queue is still full.
    pub.Publish(ping{-1, ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MutexLock l(shared->first);
    marked = shared->second.find("\"Event\":{\"N\":-1}}") != std::string::npos;
  }
  (void)c->Close();
  // Closing the connection ends the blocked read and so the thread. After the join, the shared
  // text can be read without the lock.
  reader.join();
  ASSERT_TRUE(marked);
  got = shared->second;
  const size_t marker = got.find("\"Event\":{\"N\":-1}}");
  // Steps back from the marker's payload to the start of the record that holds it.
  const size_t start = got.rfind("{\"Count\":", marker);
  ASSERT_NE(start, std::string::npos);
  // Skips the nine characters of {"Count": and lets stoll stop at the comma, so
  // {"Count":3004,"Type"... gives 3004.
  const int64_t markerCount = std::stoll(got.substr(start + 9));
  int objects = 0;
  // Counts the records that arrived, up to and including the marker's own.
  for (size_t at = got.find("{\"Count\":"); at != std::string::npos && at <= start; at = got.find("{\"Count\":", at + 1)) {
    ++objects;
  }
  // Events that found the queue full were dropped, and still numbered.
  EXPECT_GE(markerCount, kEvents);
  // Numbering starts at 0, so with nothing dropped a marker numbered 3004 would be the 3005th
  // record. Fewer records than that means some were lost on the way.
  EXPECT_LT(objects, markerCount + 1);
  pubc.Close();
  subc.Close();
}

// Decodes one client of the queues reply. The type lists are optional so that a JSON null can be
// told from an empty list.
struct queueRec {
  std::string name;
  int64_t subscribeDepth = 0;
  std::optional<std::vector<std::string>> subscribeTypes;
  std::optional<std::vector<std::string>> publishTypes;
  HOLLIN_RECORD(queueRec, "test.queueRec", HOLLIN_FIELD(name), HOLLIN_FIELD(subscribeDepth),
                HOLLIN_FIELD(subscribeTypes), HOLLIN_FIELD(publishTypes))
};
struct queuesRec {
  // Starts at -1, so the later check for at least 0 also shows that the field was decoded.
  int64_t PublishQueueDepth = -1;
  std::vector<queueRec> Clients;
  HOLLIN_RECORD(queuesRec, "test.queuesRec", HOLLIN_FIELD(PublishQueueDepth), HOLLIN_FIELD(Clients))
};

// One subscriber is blocked to make its queue grow, then both the graph and the queue listing are
// checked.
TEST_F(DebugTest, BusGraphAndQueues) {
  eventbus::Client pubc = bus_.Client("test.pub");
  eventbus::Client slowc = bus_.Client("test.slow");
  eventbus::Client subc = bus_.Client("test.a-sub");
  auto pub = eventbus::Publish<ping>(pubc);
  // Publishes a pointer type that nobody subscribes to. The graph shows it with an empty name and
  // null subscribers, and the queue listing as "*localapitest.ping".
  auto ptrPub = eventbus::Publish<std::shared_ptr<ping>>(pubc);
  Signal release;
  // Blocks inside the callback until release is closed. Of three events, one is held here and the
  // other two stay queued, hence the depth of 2 awaited below.
  auto slow = eventbus::SubscribeFunc<ping>(slowc, [release](const ping&) { release.Wait(); });
  auto fast = eventbus::SubscribeFunc<ping>(subc, [](const ping&) {});

  Reply g = Do("GET", "/localapi/v0/debug-bus-graph");
  EXPECT_EQ(g.status, 200);
  // Subscribers are expected in name order, although test.slow subscribed first.
  EXPECT_THAT(g.body, HasSubstr("{\"Name\":\"ping\",\"Publisher\":\"test.pub\",\"Subscribers\":[\"test.a-sub\",\"test.slow\"]}"));
  EXPECT_THAT(g.body, HasSubstr("{\"Name\":\"\",\"Publisher\":\"test.pub\",\"Subscribers\":null}"));
  EXPECT_TRUE(g.body.ends_with("]}\n"));

  for (int i = 0; i < 3; ++i) pub.Publish(ping{i, ""});
  queuesRec q;
  // Delivery is asynchronous, so the route is polled, with pauses that add up to about five
  // seconds. If the state never comes, the checks after the loop fail.
  for (int tries = 0; tries < 500; ++tries) {
    Reply r = Do("GET", "/localapi/v0/debug-bus-queues");
    ASSERT_EQ(r.status, 200);
    ASSERT_FALSE(json::Unmarshal(r.body, q));
    // The fast subscriber's queue may briefly lead too; wait for the stalled one to.
    if (!q.Clients.empty() && q.Clients[0].name == "test.slow" && q.Clients[0].subscribeDepth >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(q.Clients.empty());
  EXPECT_EQ(q.Clients[0].name, "test.slow");
  EXPECT_GE(q.Clients[0].subscribeDepth, 2);
  EXPECT_EQ(q.Clients[0].subscribeTypes, std::vector<std::string>{"localapitest.ping"});
  EXPECT_FALSE(q.Clients[0].publishTypes.has_value());
  EXPECT_GE(q.PublishQueueDepth, 0);
  // Clients are expected deepest queue first, with equal depths in name order. Entry 0 was checked
  // above, so the comparison starts with entries 1 and 2.
  for (size_t i = 2; i < q.Clients.size(); ++i) {
    EXPECT_LE(q.Clients[i].subscribeDepth, q.Clients[i - 1].subscribeDepth);
    if (q.Clients[i].subscribeDepth == q.Clients[i - 1].subscribeDepth) {
      EXPECT_LT(q.Clients[i - 1].name, q.Clients[i].name);
    }
  }
  bool sawPub = false;
  for (const auto& cl : q.Clients) {
    if (cl.name != "test.pub") continue;
    sawPub = true;
    // A client that only publishes has null for its subscriptions, not an empty list.
    EXPECT_FALSE(cl.subscribeTypes.has_value());
    ASSERT_TRUE(cl.publishTypes.has_value());
    EXPECT_THAT(*cl.publishTypes, ::testing::UnorderedElementsAre("localapitest.ping", "*localapitest.ping"));
  }
  EXPECT_TRUE(sawPub);
  // The slow callback is still waiting at this point, so it is let go before its client is closed.
  release.Close();
  pubc.Close();
  slowc.Close();
  subc.Close();
}

// Tries one address with four kinds of dial and checks that each is reported in the order it
// finishes.
TEST_F(DebugTest, DialTypesInFinishingOrder) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::shared_ptr<net::TCPListener> l = *ln;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  std::thread acceptor([l, accepted] {
    // Accepted connections are held open until the listener closes, so no dial sees its peer hang
    // up early.
    std::vector<net::ConnPtr> keep;
    for (;;) {
      // Accept fails once the listener is closed, which ends the loop. That is why the test closes
      // it before joining this thread.
      auto c = l->Accept();
      if (!c) break;
      keep.push_back(*c);
      accepted->fetch_add(1);
    }
    for (auto& c : keep) (void)c->Close();
  });
  auto controlled = std::make_shared<std::atomic<int>>(0);
  {
    MutexLock m(fake_->mu);
    fake_->systemDial = [](const Context& ctx, std::string_view n, std::string_view a) {
      return net::Dialer{}.DialContext(ctx, n, a);
    };
    // The user dial waits for the other three, so it is reported last. Accept can return before
    // the dialling thread has woken and reported, hence the grace after the third.
    fake_->dial = [accepted](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
      // Waits at most about ten seconds, so the test fails on the order of the lines instead of
      // hanging if a dial never connects.
      for (int i = 0; i < 2000 && accepted->load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return NewError("no route to peer");
    };
    // Returns no error, which lets the dial go ahead. The count of 1 checked at the end shows that
    // the hook ran for just one of the four dials.
    fake_->peerDialControl = [controlled](std::string_view, std::string_view, int) {
      controlled->fetch_add(1);
      return Error();
    };
  }
  const std::string port = std::to_string(netip::MustParseAddrPort(l->Addr()->String()).Port());
  Reply r = Do("POST", "/localapi/v0/debug-dial-types?ip=127.0.0.1&port=" + port + "&network=tcp");
  (void)l->Close();
  acceptor.join();
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.body.size();) {
    size_t nl = r.body.find('\n', at);
    // Every line must end in a newline, the last one included; a trailing fragment fails here.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(r.body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // The first three dials race each other, so their order is left open. Only the fourth line has a
  // fixed place.
  EXPECT_THAT((std::vector<std::string>(lines.begin(), lines.begin() + 3)),
              ::testing::UnorderedElementsAre("[SystemDial] connected=true err=<nil>",
                                              "[PeerDial] connected=true err=<nil>",
                                              "[BareDial] connected=true err=<nil>"));
  EXPECT_EQ(lines[3], "[UserDial] connected=false err=no route to peer");
  EXPECT_EQ(controlled->load(), 1);
}

// Checks the parts of the relay-region report that can be produced without contacting a server.
TEST_F(DebugTest, DERPRegionWithoutServers) {
  // Makes a region without nodes, so a region that is found ends in "Region has no nodes defined".
  auto region = [](int64_t id, std::string code, bool avoid) {
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(id);
    r.RegionCode = std::move(code);
    r.Avoid = avoid;
    return r;
  };
  // The region text goes into the query as it stands and may be a number or a code: "b" and "2"
  // both find region 2, while "900" matches neither.
  struct Case {
    std::string name, region;
    std::vector<vellcfg::DERPRegion> regions;
    std::string report;
  };
  // Expected just in the case whose map holds one region; the two-region cases must not show it.
  const std::string single =
      "\"Having only a single DERP region (i.e. removing the default Corvane-provided regions) is a single point "
      "of failure and could hamper connectivity\"";
  const std::vector<Case> cases = {
      {"unknown region", "900", {region(1, "a", false), region(2, "b", false)},
       "{\"Info\":null,\"Warnings\":null,\"Errors\":[\"no such region \\\"900\\\" in DERP map\"]}"},
      {"by code, two regions", "b", {region(1, "a", false), region(2, "b", false)},
       "{\"Info\":[\"Region 2 == \\\"b\\\"\"],\"Warnings\":null,\"Errors\":[\"Region has no nodes defined\"]}"},
      {"one region", "1", {region(1, "a", false)},
       "{\"Info\":[\"Region 1 == \\\"a\\\"\"],\"Warnings\":[" + single + "],\"Errors\":[\"Region has no nodes defined\"]}"},
      {"avoid", "2", {region(1, "a", false), region(2, "b", true)},
       "{\"Info\":[\"Region 2 == \\\"b\\\"\"],\"Warnings\":[\"Region is marked with Avoid bit\"],"
       "\"Errors\":[\"Region has no nodes defined\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dm = std::make_shared<vellcfg::DERPMap>();
    // Regions is optional, so an empty map has to be created before entries can be added.
    dm->Regions.emplace();
    for (const auto& r : c.regions) (*dm->Regions)[r.RegionID] = r;
    {
      MutexLock l(fake_->mu);
      fake_->derpMap = dm;
    }
    Reply r = Do("POST", "/localapi/v0/debug-derp-region?region=" + c.region);
    EXPECT_EQ(r.status, 200);
    // An exact match, so empty lists must appear as null and no newline may follow the object.
    EXPECT_EQ(r.body, c.report);
  }
}

}  // namespace
}  // namespace hollin::localapi
