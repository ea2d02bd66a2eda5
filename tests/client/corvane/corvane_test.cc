/*
 * Runs the admin API client against a mock server in a separate process. Each test sends requests
 * through a Client pointed at the mock, then reads the lines the mock reports to see exactly what
 * went over the wire. The reports come in order, so a test has to take one with next() for each
 * request it wants to tell apart. The network name given to the client also selects the mock's
 * behaviour, such as a 403 or an oversized reply.
 */
#include "client/corvane/corvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/script_process.h"
#include "base/http/request.h"
#include "client/corvane/build_settings.h"

namespace hollin::corvane {
namespace {

class CorvaneMock : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testsupport::ScriptProcess::Start("tests/client/corvane/adminmock.py", {});
    ASSERT_TRUE(srv_) << "adminmock.py did not start";
    // The mock's ready line carries the port after a six-character prefix.
    base_ = "http://127.0.0.1:" + srv_->ReadyLine().substr(6);
  }
  Client client(std::string network = "-") const {
    Client c;
    c.BaseURL = base_;
    c.Network = std::move(network);
    c.UserAgent = "corvane-test";
    return c;
  }
  // The next request line the mock saw.
  std::string next() {
    // A placeholder instead of an empty optional lets a missing event show up as a readable
    // mismatch in EXPECT_EQ.
    auto e = srv_->NextEvent();
    return e ? *e : "<none>";
  }
  std::unique_ptr<testsupport::ScriptProcess> srv_;
  std::string base_;
};

TEST_F(CorvaneMock, BuildURLReachesTheMockAsBuilt) {
  http::Values q;
  q.Set("fields", "all");
  q.Add("a b", "c/d");
  struct Case {
    std::vector<std::string> parts;
    http::Values query;
    std::string path;
  };
  // A slash inside a part is escaped, so it stays one segment. Empty parts vanish and ".." removes
  // the part before it: x, "", .., y leaves just y. Query keys come out sorted, so "a b" precedes
  // "fields" although it was added later.
  const Case cases[] = {
      {{"device", "a/b"}, {}, "/api/v2/device/a%2Fb"},
      {{"vellnet", "-", "keys"}, q, "/api/v2/vellnet/-/keys?a+b=c%2Fd&fields=all"},
      {{"x", "", "..", "y"}, {}, "/api/v2/y"},
      {{}, {}, "/api/v2"},
  };
  const Client c = client();
  for (const auto& tc : cases) {
    const std::string url = c.BuildURL(tc.parts, tc.query);
    EXPECT_EQ(url, base_ + tc.path);
    auto req = http::NewRequest(Background(), "GET", url);
    ASSERT_TRUE(req.ok()) << req.err().Message();
    auto resp = c.Do(std::move(*req));
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    (void)(*resp)->Body->Close();
    // The mock reports method, path, user agent and body separated by spaces; the trailing space
    // stands before an empty body.
    EXPECT_EQ(next(), "GET " + tc.path + " corvane-test ");
  }
}

TEST_F(CorvaneMock, KeyCreationBodies) {
  KeyCapabilities tagged;
  tagged.Devices.Create.Reusable = true;
  tagged.Devices.Create.Tags = {"tag:a", "tag:b"};
  struct Case {
    Duration expiry;
    KeyCapabilities caps;
    std::string body;
  };
  // A zero expiry leaves expirySeconds out, and so do empty tags with their field. 1900 ms is cut
  // to whole seconds, giving 1 and not 2.
  const Case cases[] = {
      {Duration{0}, {},
       R"({"capabilities":{"devices":{"create":{"reusable":false,"ephemeral":false,)"
       R"("preauthorized":false}}}})"},
      {std::chrono::milliseconds(1900), tagged,
       R"({"capabilities":{"devices":{"create":{"reusable":true,"ephemeral":false,)"
       R"("preauthorized":false,"tags":["tag:a","tag:b"]}}},"expirySeconds":1})"},
  };
  const Client c = client();
  for (const auto& tc : cases) {
    auto r = c.CreateKeyWithExpiry(Background(), tc.caps, tc.expiry);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->first, "secret-1");
    EXPECT_EQ(r->second.ID, "k1");
    EXPECT_EQ(next(), "POST /api/v2/vellnet/-/keys corvane-test " + tc.body);
  }
}

// A request that must fail before sending is followed by one that is sent: the mock's next line
// is the second's, so the first never reached it.
TEST_F(CorvaneMock, RefusedBeforeSending) {
  const Client c = client();
  // 500 ms would be cut to 0 seconds, which could not be told from no expiry, so it is refused. A
  // negative expiry gets a message of its own.
  auto r = c.CreateKeyWithExpiry(Background(), {}, std::chrono::milliseconds(500));
  EXPECT_EQ(r.err().Message(), "non-zero expiry must be at least one second");
  r = c.CreateKeyWithExpiry(Background(), {}, std::chrono::milliseconds(-1500));
  EXPECT_EQ(r.err().Message(), "expiry must be positive");

  I_Acknowledge_This_API_Is_Unstable = false;
  r = c.CreateKeyWithExpiry(Background(), {}, Duration{0});
  // The flag is global, so it goes back to true right after the call, before the checks and before
  // the request below that has to be sent.
  I_Acknowledge_This_API_Is_Unstable = true;
  EXPECT_EQ(r.err().Message(), "use of Client without setting I_Acknowledge_This_API_Is_Unstable");

  r = c.CreateKeyWithExpiry(Background(), {}, std::chrono::seconds(7));
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // Seven seconds appears in no earlier call, so this line can only be from the last request.
  EXPECT_THAT(next(), ::testing::EndsWith(R"("expirySeconds":7})"));
}

TEST_F(CorvaneMock, ErrorReplyTakesTheReplyStatus) {
  auto r = client("forbidden").CreateKeyWithExpiry(Background(), {}, Duration{0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "Status: 403, Message: \"forbidden\"");
  // The status and message also stay reachable as a typed error, so callers need not parse the
  // text.
  const ErrResponse* e = As<ErrResponse>(r.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Message_, "forbidden");
}

TEST_F(CorvaneMock, ReplySizeCap) {
  // 10485760 is 10 * 1024 * 1024. A reply of exactly 10 MiB is accepted and one byte more is
  // refused, rather than cut short and parsed.
  auto r = client("pad10485760").CreateKeyWithExpiry(Background(), {}, Duration{0});
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->first, "secret-pad");
  r = client("pad10485761").CreateKeyWithExpiry(Background(), {}, Duration{0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "API response too large");
}

TEST(Corvane, EmptyBaseURLFailsBeforeSending) {
  if (std::string_view(HOLLIN_CORVANE_ADMIN_BASE_URL) != "") {
    GTEST_SKIP() << "this build sets a default admin API base URL";
  }
  // BaseURL stays unset. The test does not use the fixture, as no request should get as far as a
  // server.
  Client c;
  c.Network = "-";
  auto r = c.CreateKeyWithExpiry(Background(), {}, Duration{0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "oauth: no admin API base URL configured");
}

}  // namespace
}  // namespace hollin::corvane
