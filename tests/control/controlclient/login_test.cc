/*
 * Checks logins and logouts on the wire: what each register request carries, how a reply changes
 * the stored record, and which error comes back. Replies queued on the test server are used up in
 * order, and once none is left the server accepts the registration. Tests then read back the
 * recorded requests and headers and compare them with GetPersist. One test replaces the server
 * with a listener that never answers, and another captures the log output to look for the auth
 * key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "fixture.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::controlclient::test {
namespace {

using testing::HasSubstr;
using testsupport::Reply;

// A missing field reads as an empty string, so tests that care about absence call Find themselves.
std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f ? f->AsString() : std::string();
}

std::vector<std::string> lb(const http::Header& h) {
  const auto* v = h.Values("Cv-Lb");
  return v ? *v : std::vector<std::string>();
}

TEST(Login, AuthKeyGoesUnchangedAndAloneWithoutSignature) {
  Fixture f;
  Options o = f.options();
  o.AuthKey = "hskey-auth-123";
  auto d = f.direct(o);
  auto url = d->TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.err().Message();
  // An empty URL means the login is complete and no visit is needed.
  EXPECT_EQ(*url, "");
  auto reqs = f.api.Requests("/machine/register");
  ASSERT_EQ(reqs.size(), 1u);
  const json::Value* auth = reqs[0].Find("Auth");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(str(*auth, "AuthKey"), "hskey-auth-123");
  const json::Value* nks = reqs[0].Find("NodeKeySignature");
  EXPECT_TRUE(!nks || nks->IsNull());
  // A first login has no earlier key, so the old key is sent as the zero key's text.
  EXPECT_EQ(str(reqs[0], "OldNodeKey"), key::NodePublic().String());
  // The reply's user became the record's profile, and the registered key its node key.
  auto p = d->GetPersist();
  EXPECT_EQ(p->UserProfile.LoginName, "alice@example.test");
  EXPECT_EQ(p->UserProfile.ID, vellcfg::UserID(7));
  EXPECT_EQ(p->PublicNodeKey().String(), str(reqs[0], "NodeKey"));
  auto hdr = f.api.RequestHeaders("/machine/register");
  EXPECT_EQ(lb(hdr[0]), std::vector<std::string>{str(reqs[0], "NodeKey")});

  // A second login without a key has no Auth; Cv-Lb names the old key, then the new one.
  Options o2 = f.options();
  // The second client starts from the first one's record, so its interactive login replaces an
  // existing key and has an old key to name.
  o2.Persist = *p;
  auto d2 = f.direct(o2);
  ASSERT_TRUE(d2->TryLogin(Background(), LoginInteractive).ok());
  reqs = f.api.Requests("/machine/register");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Find("Auth"), nullptr);
  EXPECT_EQ(str(reqs[1], "OldNodeKey"), p->PublicNodeKey().String());
  EXPECT_NE(str(reqs[1], "NodeKey"), p->PublicNodeKey().String());
  hdr = f.api.RequestHeaders("/machine/register");
  // The order is part of the check: old key first, new key second.
  EXPECT_EQ(lb(hdr[1]),
            (std::vector<std::string>{p->PublicNodeKey().String(), str(reqs[1], "NodeKey")}));
  (void)d->Close();
  (void)d2->Close();
}

TEST(Login, ErrorReplies) {
  Fixture f;
  auto d = f.direct();
  f.api.QueueRegister(Reply{429, {{"Retry-After", "30"}}, "slow"});
  auto r = d->TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "node registration rate limited; will retry after 30s");
  // The registration wraps the rate limit error in its own text, yet the typed error must stay
  // reachable so that a caller can read the wait.
  ASSERT_NE(As<rateLimitError>(r.err()), nullptr);

  // Only the first 200 characters of a long error body are kept in the message.
  f.api.QueueRegister(Reply{500, {}, std::string(300, 'x')});
  r = d->TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "register request: http 500: " + std::string(200, 'x'));

  // Without Retry-After, a 503 is an ordinary HTTP error, not a rate limit.
  f.api.QueueRegister(Reply{503, {}, "busy"});
  EXPECT_EQ(d->TryLogin(Background(), LoginDefault).err().Message(), "register request: http 503: busy");

  // A reply can be HTTP 200 and still refuse the node; its error text is returned as it stands.
  f.api.QueueRegister(Reply{200, {}, R"({"Error":"node not allowed"})"});
  EXPECT_EQ(d->TryLogin(Background(), LoginDefault).err().Message(), "node not allowed");
  (void)d->Close();
}

// A server that accepts and never answers fails the attempt once its time is up (first the key
// fetch's, then the registration's), so the automatic client can retry.
TEST(Login, SilentServerFailsTheAttemptInTime) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::vector<net::ConnPtr> held;
  Mutex mu;
  WaitGroup wg;
  wg.Go("silent", [&] {
    for (;;) {
      auto c = ln->Accept();
      // Accept fails once the listener is closed, which is what ends this task.
      if (!c.ok()) return;
      MutexLock l(mu);
      // Keeps the connection open. If it were dropped, the client would see a closed connection
      // rather than silence.
      held.push_back(*c);
    }
  });
  Fixture f;
  Options o = f.options();
  o.ServerURL = "http://" + ln->Addr()->String();
  auto d = f.direct(o);
  // Unbounded, so the login task can always deliver its result and finish.
  Chan<Error> done = Chan<Error>::Unbounded();
  WaitGroup login;
  login.Go("login", [&] {
    auto r = d->TryLogin(Background(), LoginDefault);
    done.Send(r.ok() ? NewError("logged in") : r.err());
  });
  // The attempt's own timer, then the key fetch's inside it.
  ASSERT_TRUE(Eventually([&] {
    auto t = f.clock.NextTimer();
    // The nearest timer must be the key fetch's, so advancing by this much ends the fetch before
    // the longer limit of the whole attempt.
    return t && t->Sub(f.clock.Now()) == ControlKeyFetchTimeout;
  }));
  f.clock.Advance(ControlKeyFetchTimeout);
  auto err = done.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->Message(), HasSubstr("fetch control key"));
  EXPECT_THAT(err->Message(), HasSubstr("deadline exceeded"));
  login.Wait();
  (void)ln->Close();
  // Must come after the listener is closed, or the task would stay in Accept for good.
  wg.Wait();
  {
    MutexLock l(mu);
    for (auto& c : held) (void)c->Close();
  }
  (void)d->Close();
}

TEST(Login, InteractiveURLThenFollowup) {
  Fixture f;
  auto d = f.direct();
  // Only the first reply is queued, so the follow-up gets the server's normal success.
  f.api.QueueRegister(Reply{200, {}, R"({"AuthURL":"https://login.example.test/a/1"})"});
  auto url = d->TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://login.example.test/a/1");
  EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.IsZero());  // not yet the record's key
  // The follow-up names the URL and repeats the key from the first request; only its success moves
  // that key into the record.
  url = d->WaitLoginURL(Background(), *url);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "");
  auto reqs = f.api.Requests("/machine/register");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(str(reqs[1], "NodeKey"), str(reqs[0], "NodeKey"));
  EXPECT_EQ(str(reqs[1], "Followup"), "https://login.example.test/a/1");
  EXPECT_EQ(d->GetPersist()->PublicNodeKey().String(), str(reqs[0], "NodeKey"));
  (void)d->Close();
}

TEST(Login, ServerAsksForANewKey) {
  Fixture f;
  auto d = f.direct();
  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  const std::string first = d->GetPersist()->PublicNodeKey().String();
  // A signature the network lock cannot re-sign: logged, and the request goes out unsigned.
  f.api.QueueRegister(Reply{200, {}, R"({"NodeKeySignature":"AAEC"})"});
  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  auto reqs = f.api.Requests("/machine/register");
  // One request for the first login and two for the second: the reply to the repeated key makes
  // the client register again at once with a new key, naming the first as old.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(str(reqs[1], "NodeKey"), first);
  EXPECT_EQ(str(reqs[2], "OldNodeKey"), first);
  EXPECT_NE(str(reqs[2], "NodeKey"), first);
  EXPECT_TRUE(f.log.Has("Failed re-signing node-key signature: "));

  // The first reply makes the client change its key, the second calls that new key expired. It
  // gives up with an error instead of changing keys again.
  f.api.QueueRegister(Reply{200, {}, R"({"NodeKeySignature":"AAEC"})"});
  f.api.QueueRegister(Reply{200, {}, R"({"NodeKeyExpired":true})"});
  auto r = d->TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Message(), testing::StartsWith("weird: regen=true but server says NodeKeyExpired: nodekey:"));
  (void)d->Close();
}

TEST(Login, Logout) {
  Fixture f;
  auto d = f.direct();
  // Without a node key, logout fails locally and sends nothing.
  Error e = d->TryLogout(Background());
  EXPECT_EQ(e.Message(), "no nodekey to log out");
  EXPECT_TRUE(f.api.Requests("/machine/register").empty());

  ASSERT_TRUE(d->TryLogin(Background(), LoginDefault).ok());
  const std::string k = d->GetPersist()->PublicNodeKey().String();
  ASSERT_FALSE(d->TryLogout(Background()));
  auto reqs = f.api.Requests("/machine/register");
  ASSERT_EQ(reqs.size(), 2u);
  // Logout is a register request for the current key with an expiry far in the past, 123 s after
  // the epoch. Once it is accepted, the private key is cleared from the record.
  EXPECT_EQ(str(reqs[1], "Expiry"), "1970-01-01T00:02:03Z");
  EXPECT_EQ(str(reqs[1], "NodeKey"), k);
  EXPECT_TRUE(d->GetPersist()->PrivateNodeKey.IsZero());
  (void)d->Close();
}

TEST(Login, NoSecretInAnyLog) {
  // Turns on the debug output for requests, so the check covers the most talkative logging.
  envknob::Setenv("CV_DEBUG_REGISTER", "1");
  envknob::Setenv("CV_DEBUG_MAP", "2");
  Mutex mu;
  std::string std;
  // Captures the process-wide standard logger as well, since output there would not show up in the
  // fixture's lines.
  stdlog::SetOutput([&](std::string_view line) {
    MutexLock l(mu);
    std += line;
  });
  {
    // The inner scope ends the client and server before the captured output is reset and examined.
    Fixture f;
    Options o = f.options();
    o.AuthKey = "hskey-secret-value-42";
    auto d = f.direct(o);
    f.api.QueueRegister(Reply{200, {}, R"({"AuthURL":"https://login.example.test/x"})"});
    ASSERT_TRUE(d->TryLogin(Background(), LoginInteractive).ok());
    ASSERT_TRUE(d->WaitLoginURL(Background(), "https://login.example.test/x").ok());
    std::string all;
    for (const auto& l : f.log.All()) all += l + "\n";
    // Shows that the request really was logged; without this, the absence of the key would prove
    // nothing.
    EXPECT_THAT(all, HasSubstr("RegisterRequest: "));
    EXPECT_THAT(all, HasSubstr("https://login.example.test/x"));
    EXPECT_THAT(all, testing::Not(HasSubstr("hskey-secret-value-42")));
    (void)d->Close();
  }
  // The handler refers to local variables, so it has to be removed before they go away. The two
  // settings are cleared too, because they would carry over into later tests.
  stdlog::SetOutput(nullptr);
  envknob::Setenv("CV_DEBUG_REGISTER", "");
  envknob::Setenv("CV_DEBUG_MAP", "");
  MutexLock l(mu);
  EXPECT_THAT(std, testing::Not(HasSubstr("hskey-secret-value-42")));
}

}  // namespace
}  // namespace hollin::controlclient::test
