/*
 * Tests the local API client over in-memory connections. ClientTest answers with a handler
 * scripted by each test and records the last request, so a test can check both what the client
 * sent and how it reads a reply. MainRoad puts the real API handler and a fake backend behind the
 * same kind of listener and runs whole sequences through them. Server handlers run on other
 * threads, so state shared with a test body is held under a mutex, in an atomic or behind a
 * signal. The two tests without a fixture cover the message given when the daemon cannot be
 * reached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/http/server.h"
#include "base/io/io.h"
#include "base/strconv.h"
#include "client/local/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"
#include "safesocket/safesocket.h"

namespace hollin::local {
namespace {

using ::testing::HasSubstr;

// A server on the local API's in-memory address whose handler the test scripts.
class ClientTest : public ::testing::Test {
 protected:
  // Starts the server on its own thread and points client_ at it. Call it once per test, since
  // assigning to a std::thread that is still joinable ends the program.
  void Serve(http::HandlerPtr h) {
    ln_ = memnet::Listen(std::string(kLocalAPIAddr));
    server_.Handler = std::move(h);
    serving_ = std::thread([this] { (void)server_.Serve(ln_); });
    // The dialer holds its own reference to the listener, not a pointer to the fixture.
    auto ln = ln_;
    client_.Dial = [ln](const Context& ctx, std::string_view network, std::string_view addr) {
      return ln->Dial(ctx, network, addr);
    };
  }
  // Records each request before running fn. The body is read to its end here, so fn cannot read it
  // again; a test looks at it through LastBody(). The lock is released before fn runs, so a
  // handler that blocks, as in WatcherLifecycle, does not block Last().
  void Script(std::function<void(http::ResponseWriter&, http::Request&)> fn) {
    Serve(http::HandlerFunc([this, fn](http::ResponseWriter& w, http::Request& r) {
      {
        MutexLock l(mu_);
        // The copy gets a background context because it outlives the request and the request's own
        // context.
        last_ = r.Clone(Background());
        auto b = io::ReadAll(*r.Body);
        lastBody_ = b.value_or("");
      }
      fn(w, r);
    }));
  }
  void TearDown() override {
    // A test that never called Serve has no thread to join. Closing comes first, as it makes Serve
    // return; joining a server that is still running would hang.
    if (serving_.joinable()) {
      (void)server_.Close();
      serving_.join();
    }
  }
  http::RequestPtr Last() {
    MutexLock l(mu_);
    return last_;
  }
  std::string LastBody() {
    MutexLock l(mu_);
    return lastBody_;
  }

  std::shared_ptr<memnet::Listener> ln_;
  http::Server server_;
  std::thread serving_;
  Client client_;
  Mutex mu_;
  http::RequestPtr last_;
  std::string lastBody_;
};

void Reply(http::ResponseWriter& w, int code, std::string_view body) {
  w.WriteHeader(code);
  (void)net::WriteString(w, body);
}

TEST_F(ClientTest, ErrorReplies) {
  // Handlers run on server threads while the test body changes the reply between calls, hence the
  // atomic and the mutex around body.
  std::atomic<int> code{200};
  std::string body;
  Mutex bmu;
  Script([&](http::ResponseWriter& w, http::Request&) {
    MutexLock l(bmu);
    Reply(w, code.load(), body);
  });
  auto set = [&](int c, std::string b) {
    code = c;
    MutexLock l(bmu);
    body = std::move(b);
  };
  struct Case {
    int code;
    std::string body;
    std::string want;
    int status;  // of the httpStatusError, 0 for another type
  };
  // 403 and 412 have error types of their own; other failures become httpStatusError. The text is
  // the JSON Error field if there is one, otherwise the trimmed body. For a 500, a JSON error
  // stands alone ("boom"), while plain text gets the status line in front ("500 Internal Server
  // Error: oops").
  const std::vector<Case> cases = {
      {403, "{\"Error\":\"no way\"}", "Access denied: no way", 0},
      {403, "  plain  \n", "Access denied: plain", 0},
      {412, "{\"Error\":\"stale\"}", "Preconditions failed: stale", 0},
      {500, "{\"Error\":\"boom\"}", "boom", 500},
      {500, "oops\n", "500 Internal Server Error: oops", 500},
      {200, "{}", "200 OK: {}", 200},  // Start expects 204
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    set(c.code, c.body);
    Error err = client_.Start(Background(), ipn::Options{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    if (c.status) {
      const auto* he = As<httpStatusError>(err);
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->HTTPStatus, c.status);
    }
    // Checked for every case, so it also shows that the special types do not turn up for other
    // codes.
    EXPECT_EQ(As<AccessDeniedError>(err) != nullptr, c.code == 403);
    EXPECT_EQ(As<PreconditionsFailedError>(err) != nullptr, c.code == 412);
  }
  // The request of the last case. All cases make the same call, so one check of path, host and
  // headers is enough.
  auto r = Last();
  EXPECT_EQ(r->Header.Get("Corvane-Cap"), "148");
  EXPECT_FALSE(r->Header.Has("Authorization"));
  EXPECT_EQ(r->URL.Path, "/localapi/v0/start");
  EXPECT_EQ(r->Host, "local-corvaned.sock");
  set(200, "");
  // Both calls expect 204, so even a 200 is an error; Logout succeeds once the reply is 204.
  EXPECT_TRUE(client_.StartLoginInteractive(Background()));
  EXPECT_TRUE(client_.Logout(Background()));
  set(204, "");
  EXPECT_FALSE(client_.Logout(Background()));
}

TEST_F(ClientTest, TypedRequests) {
  Script([](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/localapi/v0/whois") {
      // The same 404 or 500 means different things to WhoIs: 404 becomes the peer-not-found error,
      // 500 stays an httpStatusError.
      if (r.URL.Query().Get("addr") == "100.64.0.1:80") return Reply(w, 404, "no");
      return Reply(w, 500, "bad");
    }
    if (r.URL.Path == "/localapi/v0/status") return Reply(w, 200, "null\n");
    // GET and PATCH share this path. The lone bracket sent to PATCH is malformed JSON under a 200,
    // which exercises the decoding error rather than the status error.
    if (r.URL.Path == "/localapi/v0/prefs") return Reply(w, 200, r.Method == "GET" ? "{\"WantRunning\":true}" : "[");
    Reply(w, 200, "{}");
  });
  auto who = client_.WhoIs(Background(), "100.64.0.1:80");
  EXPECT_EQ(who.err(), ErrPeerNotFound());
  EXPECT_THAT(Last()->URL.RawQuery, HasSubstr("addr=100.64.0.1%3A80"));
  auto who2 = client_.WhoIs(Background(), "x");
  ASSERT_FALSE(who2.ok());
  ASSERT_NE(As<httpStatusError>(who2.err()), nullptr);
  EXPECT_EQ(As<httpStatusError>(who2.err())->HTTPStatus, 500);

  auto st = client_.Status(Background());
  ASSERT_TRUE(st.ok());
  // A JSON null is a successful reply holding a null pointer, so callers must check the pointer as
  // well as the result.
  EXPECT_EQ(*st, nullptr);
  (void)client_.StatusWithoutPeers(Background());
  EXPECT_EQ(Last()->URL.RawQuery, "peers=false");

  auto p = client_.GetPrefs(Background());
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->WantRunning);
  auto e = client_.EditPrefs(Background(), ipn::MaskedPrefs{});
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.err().Message(), HasSubstr("failed to unmarshal JSON into "));
  EXPECT_EQ(Last()->Method, "PATCH");

  // A delta of zero is still sent. A negative one is refused in the client, before any request.
  EXPECT_FALSE(client_.IncrementCounter(Background(), "c", 0));
  EXPECT_EQ(LastBody(), "[{\"name\":\"c\",\"type\":\"counter\",\"value\":0,\"op\":\"add\"}]");
  // Last() returns a shared pointer that changes with each recorded request, so an equal pointer
  // afterwards means nothing reached the server.
  auto before = Last();
  EXPECT_EQ(client_.IncrementCounter(Background(), "c", -1).Message(), "negative delta not allowed");
  EXPECT_EQ(Last(), before);

  // The reason header goes with typed requests, not with the serving configuration.
  Context withReason = apitype::RequestReasonKey().WithValue(Background(), "because");
  (void)client_.Status(withReason);
  EXPECT_EQ(Last()->Header.Get("X-Corvane-Reason"), Base64Encode("because"));
  (void)client_.Status(apitype::RequestReasonKey().WithValue(Background(), ""));
  EXPECT_FALSE(Last()->Header.Has("X-Corvane-Reason"));

  // An empty configuration still sends If-Match, with an empty value, and the body {}. A null
  // pointer sends no If-Match and the body null. Checking Has as well as Get is what tells an
  // empty header from a missing one.
  ipn::ServeConfig empty;
  EXPECT_FALSE(client_.SetServeConfig(withReason, &empty));
  EXPECT_TRUE(Last()->Header.Has("If-Match"));
  EXPECT_EQ(Last()->Header.Get("If-Match"), "");
  EXPECT_FALSE(Last()->Header.Has("X-Corvane-Reason"));
  EXPECT_EQ(LastBody(), "{}");
  EXPECT_FALSE(client_.SetServeConfig(Background(), nullptr));
  EXPECT_FALSE(Last()->Header.Has("If-Match"));
  EXPECT_EQ(LastBody(), "null");
}

TEST_F(ClientTest, ServeConfigFailureIsWrapped) {
  Script([](http::ResponseWriter& w, http::Request&) { Reply(w, 412, "etag mismatch\n"); });
  ipn::ServeConfig cfg;
  Error err = client_.SetServeConfig(Background(), &cfg);
  EXPECT_EQ(err.Message(), "sending serve config: Preconditions failed: etag mismatch");
  // The wrapping adds text in front but keeps the typed error findable, so callers can still
  // recognise a failed precondition.
  EXPECT_NE(As<PreconditionsFailedError>(err), nullptr);
}

TEST_F(ClientTest, TransportWinsOverDial) {
  std::atomic<int> dials{0};
  Script([](http::ResponseWriter& w, http::Request&) { Reply(w, 200, "{}"); });
  auto t = std::make_shared<http::Transport>();
  auto ln = ln_;
  // Reaches the scripted server through the transport, while c.Dial below counts its calls and
  // fails. Success with a count of 0 shows that Dial was not consulted.
  t->DialContext = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };
  Client c;
  c.Transport = t;
  c.Dial = [&](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    ++dials;
    return NewError("not this one");
  };
  EXPECT_TRUE(c.Status(Background()).ok());
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(ClientTest, WatcherLifecycle) {
  // Shared: a handler may still be starting after the test body has returned.
  auto release = std::make_shared<Signal>();
  Script([release](http::ResponseWriter& w, http::Request& r) {
    // Watching with mask 0 falls into this 404. Its stock body adds nothing to the status, and the
    // expected message is just "404 Not Found".
    if (r.URL.RawQuery != "mask=2") return Reply(w, 404, "404 page not found\n");
    (void)net::WriteString(w, "{\"Version\":\"v\",\"State\":2}\n");
    (void)w.Flush();
    // Keeps the stream open after the first message until the test releases it or the client goes
    // away. Returning here would end the stream, and Next would fail for that reason instead of
    // the cancellation.
    Select({OnSignal(*release), OnDone(r.Context())});
  });
  auto bad = client_.WatchIPNBus(Background(), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "404 Not Found");

  auto [ctx, cancel] = WithCancel(Background());
  auto w = client_.WatchIPNBus(ctx, 2);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(Last()->Header.Has("X-Corvane-Reason"));
  auto n = (*w)->Next();
  ASSERT_TRUE(n.ok());
  // State 2 on the wire is NeedsLogin.
  EXPECT_EQ(n->State, ipn::State::NeedsLogin);
  cancel();
  auto after = (*w)->Next();
  ASSERT_FALSE(after.ok());
  // After a cancellation Next reports the context's own error, not the broken read it causes.
  EXPECT_EQ(after.err(), ctx.Err());
  EXPECT_FALSE((*w)->Close());
  // A second Close must succeed too.
  EXPECT_FALSE((*w)->Close());

  auto w2 = client_.WatchIPNBus(Background(), 2);
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE((*w2)->Next().ok());
  EXPECT_FALSE((*w2)->Close());
  EXPECT_FALSE((*w2)->Next().ok());
  // Lets handlers that are still waiting return, so that TearDown is not held up by them.
  release->Close();
}

TEST(ConnectHint, FromSystemctl) {
  struct Case {
    std::optional<std::string> out;  // none: the command failed
    std::string want;
  };
  // The hint names the service when it is loaded but not active. A running service, an unknown
  // unit or a failed command gives the general "not running?". Values are trimmed, so " active "
  // counts as active, and the last line needs no newline.
  const std::vector<Case> cases = {
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\n", "systemd corvaned.service not running."},
      {"LoadState=loaded\nActiveState=active\nSubState=running\n", "not running?"},
      {"LoadState=loaded\nActiveState= active \nSubState=running", "not running?"},
      {"LoadState=not-found\nActiveState=inactive\n", "not running?"},
      {std::nullopt, "not running?"},
  };
  for (const auto& c : cases) {
    SetConnectHintRunnerForTest([&](const Context&) -> Result<std::string> {
      if (!c.out) return NewError("exec: not found");
      return *c.out;
    });
    EXPECT_EQ(corvanedConnectHint(), c.want);
  }
  // The override is global and its lambda refers to the loop variable, so it must not stay
  // installed after the loop.
  SetConnectHintRunnerForTest(nullptr);
}

TEST(DefaultDialer, RefusesOtherAddresses) {
  Client c;
  // No socket exists at this path, so the connection fails.
  c.Socket = ::testing::TempDir() + "no-such-local-api.sock";
  c.UseSocketOnly = true;
  SetConnectHintRunnerForTest([](const Context&) -> Result<std::string> { return NewError("none"); });
  // Long after start-up: one dial, no retries.
  safesocket::SetLoadTimeForTest(Time::Unix(1, 0));
  Error err = c.Start(Background(), {});
  // Taken back straight after the call, ahead of the assertion that could leave the test early.
  safesocket::SetLoadTimeForTest(std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Failed to connect to local Corvane daemon for /localapi/v0/start; not running? Error: "));
  SetConnectHintRunnerForTest(nullptr);
}

// Client to handler to fake, over the in-memory listener, as the node's start uses it.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<localapi::localapitest::FakeBackend>();
    bus_ = eventbus::New();
    {
      // The fake's fields are guarded by its mutex, and the same rule holds wherever the tests
      // read or change them.
      MutexLock l(fake_->mu);
      fake_->tracker = health::NewTracker(bus_);
      fake_->state = ipn::State::Starting;
    }
    auto h = localapi::NewHandler(ipnauth::Self(), fake_, {}, logid::PublicID(), bus_);
    // Both permissions are granted, as the sequence reads status and also changes preferences and
    // the serve configuration.
    h->PermitRead = h->PermitWrite = true;
    ln_ = memnet::Listen(std::string(kLocalAPIAddr));
    server_.Handler = h;
    serving_ = std::thread([this] { (void)server_.Serve(ln_); });
    client_ = std::make_shared<Client>();
    auto ln = ln_;
    client_->Dial = [ln](const Context& ctx, std::string_view n, std::string_view a) { return ln->Dial(ctx, n, a); };
  }
  // The server stops and its thread is joined before the bus closes, since the handler was given
  // the bus and may use it while serving.
  void TearDown() override {
    (void)server_.Close();
    serving_.join();
    bus_.Close();
  }
  std::shared_ptr<localapi::localapitest::FakeBackend> fake_;
  eventbus::Bus bus_;
  std::shared_ptr<memnet::Listener> ln_;
  http::Server server_;
  std::thread serving_;
  std::shared_ptr<Client> client_;
};

TEST_F(MainRoad, UpSequence) {
  // Taken before the watch starts, so the registration cannot be missed. Waiting on it also makes
  // sure that the notification sent later has a watcher to receive it.
  Signal added = fake_->WatcherAdded();
  auto w = client_->WatchIPNBus(Background(), ipn::NotifyInitialState);
  ASSERT_TRUE(w.ok());
  added.Wait();
  auto first = (*w)->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->State, ipn::State::Starting);
  {
    MutexLock l(fake_->mu);
    // Sending a notification does not by itself change the state the fake reports, so the state is
    // set first; the status call below expects Running.
    fake_->state = ipn::State::Running;
  }
  ipn::Notify running;
  running.State = ipn::State::Running;
  fake_->Send(running);
  auto second = (*w)->Next();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->State, ipn::State::Running);
  EXPECT_FALSE((*w)->Close());

  auto st = NewStatusClient(client_)->Status(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->BackendState, "Running");
  ipn::ServeConfig empty;
  EXPECT_FALSE(client_->SetServeConfig(Background(), &empty));
  // Then the advertised services are cleared with a preferences edit.
  ipn::MaskedPrefs clear;
  // The Set flag marks the field as part of the edit. With it, an empty list means "clear" and is
  // not mistaken for "leave unchanged".
  clear.AdvertiseServicesSet = true;
  clear.Prefs.AdvertiseServices = std::vector<std::string>{};
  auto edited = client_->EditPrefs(Background(), clear);
  ASSERT_TRUE(edited.ok()) << edited.err().Message();
  MutexLock l(fake_->mu);
  ASSERT_NE(fake_->serveConfig, nullptr);
  ASSERT_TRUE(fake_->lastEdit.has_value());
  EXPECT_TRUE(fake_->lastEdit->AdvertiseServicesSet);
}

TEST_F(MainRoad, ManyClients) {
  std::vector<std::thread> ts;
  std::atomic<int> fails{0};
  for (int i = 0; i < 100; ++i) {
    ts.emplace_back([&, i] {
      // Of the 100 threads, 25 open a watch and read its first message and 75 ask for the status,
      // all through one shared client.
      if (i % 4 == 0) {
        auto [ctx, cancel] = WithCancel(Background());
        auto w = client_->WatchIPNBus(ctx, ipn::NotifyInitialState);
        // Threads count failures in an atomic, and the total is checked once all of them have been
        // joined.
        if (!w || !(*w)->Next()) ++fails;
        cancel();
        if (w) (void)(*w)->Close();
      } else {
        auto st = client_->Status(Background());
        if (!st || !*st) ++fails;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
}

}  // namespace
}  // namespace hollin::local
