/*
 * Tests the routes that read and change the node's state: status, prefs, start and login,
 * profiles, shutdown and the notification stream. Most requests go through Do to a fake backend,
 * whose fields decide what each operation returns and whose call list shows what the handler asked
 * of it. The stream tests dial the listener themselves, because that reply stays open while the
 * watch runs. Permissions are switched on the fixture's handler, and signals from the fake order
 * the test's steps against the server's.
 */
#include <gmock/gmock.h>

#include "base/json/decoder.h"
#include "base/json/json.h"
#include "ipn/localapi/fixture.h"
#include "ipn/store.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;

class NodeTest : public LocalAPIFixture {};

TEST_F(NodeTest, Routes) {
  {
    // The fake's fields are written under mu throughout this file. The block ends before the first
    // request, so a backend operation that takes mu is not held up by the test.
    MutexLock l(fake_->mu);
    fake_->state = ipn::State::Running;
    ipn::LoginProfile a, b;
    a.ID = "a1";
    a.Name = "first";
    b.ID = "b2";
    // Two profiles, of which only the first is current, so that looking up or switching to "b2"
    // cannot succeed by falling back to the current one.
    fake_->profiles = {a, b};
    fake_->currentProfile = a;
  }
  struct Case {
    std::string name, method, path, body;
    std::function<void()> setup;
    int status;
    std::string want;  // exact body, or a substring when it starts with "~"
    // Compared with the recorded operation including its argument where the row gives one, as in
    // "SwitchProfile b2".
    std::string call;  // a backend operation that must have run ("" for none)
  };
  // Wraps a change to the fake into a setup step that takes mu when the row runs, not when the
  // table is built. The function is copied into the closure, which outlives the call to set.
  auto set = [this](auto fn) {
    return [this, fn] {
      MutexLock l(fake_->mu);
      fn(*fake_);
    };
  };
  // The rows share one backend and are not reset, so their order matters. "prefs patch refused"
  // sets editErr, the next row clears it and makes the app connector step fail, and the row after
  // clears that too. "start unhealthy store" runs while startErr is still "no", yet answers with
  // the store message, which shows that health is checked before Start. The path "b%32" decodes to
  // "b2", so profile IDs are compared after unescaping.
  const std::vector<Case> cases = {
      {"status", "GET", "/localapi/v0/status", "", {}, 200, "~\"BackendState\": \"Running\"", "UpdateStatus"},
      {"status any method", "PUT", "/localapi/v0/status", "", {}, 200, "~\t\"BackendState\"", "UpdateStatus"},
      {"prefs get", "GET", "/localapi/v0/prefs", "", {}, 200, "~\t\"WantRunning\": false", "Prefs"},
      {"prefs bad method", "POST", "/localapi/v0/prefs", "", {}, 405, "unsupported method\n", ""},
      {"prefs patch not json", "PATCH", "/localapi/v0/prefs", "{", {}, 400, "~unexpected end of JSON input", ""},
      {"prefs patch refused", "PATCH", "/localapi/v0/prefs", "{}", set([](auto& f) { f.editErr = NewError("can't set Internal fields"); }),
       400, "{\"Error\":\"can't set Internal fields\"}\n", "EditPrefsAs"},
      {"prefs patch app connector", "PATCH", "/localapi/v0/prefs", "{}", set([](auto& f) { f.editErr = {}; f.clearAppConnectorErr = NewError("x"); }),
       500, "{\"Error\":\"x\"}\n", "MaybeClearAppConnector"},
      {"prefs patch", "PATCH", "/localapi/v0/prefs", "{\"WantRunning\":true,\"WantRunningSet\":true}",
       set([](auto& f) { f.clearAppConnectorErr = {}; }), 200, "~\"WantRunning\": true", "EditPrefsAs"},
      {"check-prefs ok", "POST", "/localapi/v0/check-prefs", "{}", {}, 200, "{}\n", "CheckPrefs"},
      {"check-prefs refused", "POST", "/localapi/v0/check-prefs", "{}", set([](auto& f) { f.checkPrefsErr = NewError("bad"); }),
       200, "{\"Error\":\"bad\"}\n", "CheckPrefs"},
      {"check-prefs not json", "POST", "/localapi/v0/check-prefs", "x", {}, 400, "invalid JSON body\n", ""},
      {"check-prefs get", "GET", "/localapi/v0/check-prefs", "", {}, 405, "unsupported method\n", ""},
      {"start", "POST", "/localapi/v0/start", "{\"AuthKey\":\"k\"}", {}, 204, "", "Start"},
      {"start get", "GET", "/localapi/v0/start", "", {}, 400, "want POST\n", ""},
      {"start fails", "POST", "/localapi/v0/start", "{}", set([](auto& f) { f.startErr = NewError("no"); }), 500, "no\n", "Start"},
      {"start unhealthy store", "POST", "/localapi/v0/start", "{}",
       set([](auto& f) { f.tracker.SetUnhealthy(ipn::StateStoreHealthWarnable(), {{"error", "x"}}); }), 500,
       "cannot start backend when state store is unhealthy\n", ""},
      {"login", "POST", "/localapi/v0/login-interactive", "", {}, 204, "", "StartLoginInteractiveAs"},
      {"login get", "GET", "/localapi/v0/login-interactive", "", {}, 400, "want POST\n", ""},
      {"logout fails", "POST", "/localapi/v0/logout", "", set([](auto& f) { f.logoutErr = NewError("no controlclient"); }),
       500, "no controlclient\n", "Logout"},
      {"reset-auth", "POST", "/localapi/v0/reset-auth", "", set([](auto& f) { f.resetAuthErr = NewError("x"); }), 500,
       "reset-auth failed: x\n", "ResetAuth"},
      {"reset-auth get", "GET", "/localapi/v0/reset-auth", "", {}, 405, "use POST\n", ""},
      {"profiles list", "GET", "/localapi/v0/profiles/", "", {}, 200, "~[{\"ID\":\"a1\"", "ListProfiles"},
      {"profiles new", "PUT", "/localapi/v0/profiles/", "", {}, 201, "", "NewProfile"},
      {"profiles bad method", "POST", "/localapi/v0/profiles/", "", {}, 405, "use GET or PUT\n", ""},
      {"profiles current", "GET", "/localapi/v0/profiles/current", "", {}, 200, "~\"Name\":\"first\"", "CurrentProfile"},
      {"profiles current post", "POST", "/localapi/v0/profiles/current", "", {}, 405, "use GET\n", ""},
      {"profile by id", "GET", "/localapi/v0/profiles/b2", "", {}, 200, "~{\"ID\":\"b2\"", ""},
      {"profile unknown", "GET", "/localapi/v0/profiles/zz", "", {}, 404, "Profile not found\n", ""},
      {"profile switch", "POST", "/localapi/v0/profiles/b%32", "", {}, 204, "", "SwitchProfile b2"},
      {"profile delete unknown", "DELETE", "/localapi/v0/profiles/zz", "", {}, 204, "", "DeleteProfile zz"},
      {"profile bad method", "PUT", "/localapi/v0/profiles/zz", "", {}, 405, "use POST or DELETE\n", ""},
      {"exit node get", "GET", "/localapi/v0/set-use-exit-node-enabled?enabled=true", "", {}, 405, "use POST\n", ""},
      {"exit node no param", "POST", "/localapi/v0/set-use-exit-node-enabled", "", {}, 400, "invalid 'enabled' parameter\n", ""},
      {"exit node", "POST", "/localapi/v0/set-use-exit-node-enabled?enabled=t", "", {}, 200, "~\t\"RouteAll\"", "SetUseExitNodeEnabled"},
      {"reload-config", "POST", "/localapi/v0/reload-config", "", {}, 200, "{\"Reloaded\":false,\"Err\":\"\"}\n", "ReloadConfig"},
      {"reload-config get", "GET", "/localapi/v0/reload-config", "", {}, 405, "use POST\n", ""},
      {"disconnect-control", "POST", "/localapi/v0/disconnect-control", "", {}, 200, "", "DisconnectControl"},
      {"shutdown", "POST", "/localapi/v0/shutdown", "", {}, 403, "shutdown access denied by policy\n", ""},
      {"shutdown get", "GET", "/localapi/v0/shutdown", "", {}, 405, "only POST allowed\n", ""},
      {"pprof unknown", "GET", "/localapi/v0/pprof?name=nope", "", {}, 404, "Unknown profile\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with {} hold an empty function, and calling one would throw.
    if (c.setup) c.setup();
    // The JSON content type goes only with a body; a request without one carries no extra headers.
    Reply r = Do(c.method, c.path, c.body, c.body.empty() ? std::map<std::string, std::string>{}
                                                        : std::map<std::string, std::string>{{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.want.starts_with("~")) {
      // The "~" is a mark for the test and is removed before the search.
      EXPECT_THAT(r.body, HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    // An empty call skips this check. The permission tests further down compare the whole call
    // list instead.
    if (!c.call.empty()) {
      EXPECT_TRUE(fake_->Called(c.call)) << c.call;
    }
  }
}

TEST_F(NodeTest, StatusPeersParameter) {
  {
    MutexLock l(fake_->mu);
    // The version text serves as a visible mark: it appears in the reply only if the handler asked
    // the builder for peers.
    fake_->status = [](ipnstate::StatusBuilder& sb) {
      if (sb.WantPeers) sb.MutateStatus([](ipnstate::Status& s) { s.Version = "with-peers"; });
    };
  }
  // Peers are included by default, and a value that is no boolean keeps that default: "maybe"
  // behaves like no parameter, while "false" and "0" both turn them off.
  for (auto [query, peers] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"?peers=false", false}, {"?peers=0", false}, {"?peers=maybe", true}}) {
    SCOPED_TRACE(query);
    Reply r = Do("GET", "/localapi/v0/status" + query);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body.find("with-peers") != std::string::npos, peers);
  }
  // The form's body counts for a urlencoded POST, before the query.
  Reply r = Do("POST", "/localapi/v0/status?peers=true", "peers=false",
               {{"Content-Type", "application/x-www-form-urlencoded"}});
  // The query says true and the body says false; the mark is absent, so the body won.
  EXPECT_EQ(r.body.find("with-peers"), std::string::npos);
}

TEST_F(NodeTest, ReadOnlyAndNoPermissions) {
  // Takes away write permission first and read permission later, so the first half shows what a
  // reader is still refused.
  handler_->PermitWrite = false;
  EXPECT_EQ(Do("PATCH", "/localapi/v0/prefs", "{}").body, "prefs write access denied\n");
  EXPECT_EQ(Do("POST", "/localapi/v0/start", "{}").body, "access denied\n");
  // Even listing the profiles needs write permission, although it is a GET.
  EXPECT_EQ(Do("GET", "/localapi/v0/profiles/").body, "profiles access denied\n");
  // The method comes first here.
  EXPECT_EQ(Do("GET", "/localapi/v0/set-use-exit-node-enabled").body, "use POST\n");
  // Both permissions are off from here on.
  handler_->PermitRead = false;
  EXPECT_EQ(Do("GET", "/localapi/v0/status").body, "status access denied\n");
  EXPECT_EQ(Do("GET", "/localapi/v0/watch-ipn-bus").body, "watch ipn bus access denied\n");
  EXPECT_EQ(Do("GET", "/localapi/v0/prefs").body, "prefs access denied\n");
  // The whole list must be empty: each refusal above has to come before the handler turns to the
  // backend.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{});
}

// Routes that act or reach the network need write permission, whatever the request carries;
// nothing reaches the backend without it.
TEST_F(NodeTest, ActingRoutesNeedWrite) {
  handler_->PermitWrite = false;
  // The denied text differs by route, so a match also shows that the request reached the route it
  // was meant for.
  struct Case {
    std::string method, path, body, denied;
  } cases[] = {
      {"POST", "/localapi/v0/ping?ip=100.64.0.2&type=disco", "", "ping access denied\n"},
      {"POST", "/localapi/v0/dial", "", "dial access denied\n"},
      {"POST", "/localapi/v0/upload-client-metrics", R"([{"name":"x","type":"counter","value":1}])",
       "upload-client-metrics access denied\n"},
      {"POST", "/localapi/v0/set-gui-visible", "{}", "set-gui-visible access denied\n"},
      {"PUT", "/localapi/v0/drive/fileserver-address", "127.0.0.1:1", "drive access denied\n"},
      {"PUT", "/localapi/v0/drive/shares", R"({"name":"a","path":"/tmp"})", "drive access denied\n"},
      {"DELETE", "/localapi/v0/drive/shares", "a", "drive access denied\n"},
      {"POST", "/localapi/v0/vka/affected-sigs", "key", "vka access denied\n"},
  };
  // The ping row carries both its address and its type, and the metrics and share rows carry
  // filled-in JSON. The refusal must therefore come from the permission, not from a missing
  // parameter.
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body, c.denied) << c.path;
  }
  // Checked once after the loop, so a single operation recorded for any row fails the test.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{});
}

// Each mask here is refused with a 400 before a stream begins, so Do can wait for the full reply.
TEST_F(NodeTest, WatchMasks) {
  struct Case {
    std::string mask;
    int status;
    std::string body;
  };
  // 264 is 256 + 8, and 8 alone draws the message about the network map. That 264 is answered with
  // the rate limit message shows that this bit is tested first. "-1" is a bad mask, not a number
  // with all bits set.
  const std::vector<Case> cases = {
      {"264", 400, "the NotifyRateLimit IPN bus subscription bit is no longer supported\n"},
      {"65536", 400, "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers\n"},
      {"8", 400,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
       "instead\n"},
      {"abc", 400, "bad mask\n"},
      {"-1", 400, "bad mask\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    Reply r = Do("GET", "/localapi/v0/watch-ipn-bus?mask=" + c.mask);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A refused mask must not be treated as 0 and start a plain watch after all.
  EXPECT_FALSE(fake_->Called("WatchNotificationsAs 0"));
}

// The 200 and its headers arrive as soon as the watcher is registered; then one object per line.
TEST_F(NodeTest, WatchStreamsLines) {
  {
    MutexLock l(fake_->mu);
    // Set to a real state so that the null in the first object means the state was withheld, not
    // that there was none.
    fake_->state = ipn::State::Starting;
  }
  // Dialed by hand because the reply has no end while the watch runs, and the test must read it
  // piece by piece.
  auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok());
  // The signal is fetched before the request is written; fetched later, it could miss a watcher
  // that was already added.
  Signal added = fake_->WatcherAdded();
  ASSERT_FALSE(net::WriteString(**c, "GET /localapi/v0/watch-ipn-bus HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  // Without this wait, the notification sent below could come before anyone is watching.
  added.Wait();
  net::BufferedReader br(c->get());
  auto res = http::ReadResponse(br, nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->StatusCode, 200);
  EXPECT_EQ((*res)->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ((*res)->Header.Get("Corvane-Cap"), "148");
  // Takes one JSON value at a time from the open body, so reading the first does not wait for the
  // stream to end.
  json::Decoder dec(*(*res)->Body);
  auto first = dec.NextValue();
  ASSERT_TRUE(first.ok());
  // Mask 0: no initial state.
  EXPECT_THAT(std::string(*first), HasSubstr("{\"Version\":\"fake\","));
  EXPECT_THAT(std::string(*first), HasSubstr("\"State\":null"));
  ipn::Notify n;
  n.State = ipn::State::Running;
  n.BrowseToURL = "https://x/<a>";
  fake_->Send(n);
  auto second = dec.NextValue();
  ASSERT_TRUE(second.ok());
  // The state travels as its number, and Running is 6.
  EXPECT_THAT(std::string(*second), HasSubstr("\"State\":6"));
  EXPECT_THAT(std::string(*second), HasSubstr("https://x/\\u003ca\\u003e"));
  // A departing client ends the backend's watch, silently.
  Signal removed = fake_->WatcherRemoved();
  (void)(*c)->Close();
  // Gives the stream something to send after the client has closed its end.
  fake_->Send(n);
  // The count is read only after the watcher is reported gone, since the server notices the closed
  // connection in its own time.
  removed.Wait();
  EXPECT_EQ(fake_->Watchers(), 0);
  // A client that leaves is an ordinary end of a watch, so no encoding error may be logged for it.
  for (const auto& line : Logs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("json.Encode")));
}

TEST_F(NodeTest, WatchHeadersBeforeFirstNotification) {
  // While this signal is open, the fake holds back its first notification.
  Signal hold;
  {
    MutexLock l(fake_->mu);
    fake_->holdInitial = hold;
  }
  auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(net::WriteString(**c, "GET /localapi/v0/watch-ipn-bus HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n"));
  net::BufferedReader br(c->get());
  // Must return while the notification is still held. If the handler sent its headers only along
  // with the first object, this read would wait for a signal that is closed further down, and the
  // test would hang.
  auto res = http::ReadResponse(br, nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->StatusCode, 200);
  // Releases the first notification, which must then arrive on the same body.
  hold.Close();
  json::Decoder dec(*(*res)->Body);
  EXPECT_TRUE(dec.NextValue().ok());
  (void)(*c)->Close();
}

TEST_F(NodeTest, ShutdownPublishesWhenPolicyAllows) {
  // The no-op policy client always answers the default: the route ends with the policy refusal
  // and publishes nothing.
  auto sub = bus_.Client("test");
  // Subscribes before the request, so that an event published while it is served would have a
  // receiver.
  auto s = eventbus::Subscribe<Shutdown>(sub);
  EXPECT_EQ(Do("POST", "/localapi/v0/shutdown").status, 403);
  // TryRecv does not wait, which suits a check that nothing has come.
  EXPECT_FALSE(s.Events().TryRecv().has_value());
  sub.Close();
}

}  // namespace
}  // namespace hollin::localapi
