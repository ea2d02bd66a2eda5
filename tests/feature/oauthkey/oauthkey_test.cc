#include "feature/oauthkey/oauthkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/corvane/corvane.h"
#include "../../support/script_process.h"

namespace hollin::oauthkey {
namespace {

constexpr std::string_view kPrefix = "vkey-client-";  // 12 characters; the setting's stand-in

TEST(ResolveAuthKey, PlainKeysPassThrough) {
  for (const std::string key : {"vkey-auth-abc", "", "vkey-client-"}) {
    auto r = resolveAuthKey(Background(), {key, {}}, kPrefix, "");
    ASSERT_TRUE(r.ok()) << key;
    EXPECT_EQ(*r, key);
  }
  // An empty prefix matches nothing.
  auto r = resolveAuthKey(Background(), {"vkey-client-secret", {}}, "", "https://a.example");
  EXPECT_EQ(*r, "vkey-client-secret");
}

TEST(ResolveAuthKey, Errors) {
  struct Case {
    std::string key;
    std::vector<std::string> tags;
    std::string defaultBase;
    std::string want;
  } cases[] = {
      {"vkey-client-s", {}, "https://a.example", "oauth authkeys require --advertise-tags"},
      {"vkey-client-s?foo=1", {"tag:x"}, "https://a.example", "unknown attribute \"foo\""},
      {"vkey-client-s?ephemeral=yes", {"tag:x"}, "https://a.example",
       "invalid attribute boolean attribute ephemeral value \"yes\""},
      {"vkey-client-s", {"tag:x"}, "", "oauth: no admin API base URL configured"},
      {"vkey-client-s?baseURL=http://admin.example", {"tag:x"}, "",
       "invalid attribute baseURL \"http://admin.example\": https required"},
  };
  for (const auto& c : cases) {
    auto r = resolveAuthKey(Background(), {c.key, c.tags}, kPrefix, c.defaultBase);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.err().Message(), c.want) << c.key;
  }
}

TEST(ParseOptionalAttributes, Table) {
  struct Case {
    std::string in;
    attributes want;
  } cases[] = {
      {"s", {"s", true, false, "https://d.example"}},
      {"s?ephemeral=&preauthorized=", {"s", true, false, "https://d.example"}},
      {"s?preauthorized=true&ephemeral=false", {"s", false, true, "https://d.example"}},
      {"s?ephemeral=0&ephemeral=1&baseURL=https://b.example", {"s", false, false, "https://b.example"}},
  };
  for (const auto& c : cases) {
    auto a = parseOptionalAttributes(c.in, "https://d.example");
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->secret, c.want.secret) << c.in;
    EXPECT_EQ(a->ephemeral, c.want.ephemeral) << c.in;
    EXPECT_EQ(a->preauthorized, c.want.preauthorized) << c.in;
    EXPECT_EQ(a->baseURL, c.want.baseURL) << c.in;
  }
}

TEST(ResolveAuthKey, ExchangesSecretForKey) {
  auto srv = testsupport::ScriptProcess::Start("tests/support/adminapi/adminapi.py", {});
  ASSERT_TRUE(srv) << "adminapi.py did not start";
  const std::string port = srv->ReadyLine().substr(6);
  const std::string key = "vkey-client-sec?baseURL=http://127.0.0.1:" + port;
  auto r = resolveAuthKey(Background(), {key, {"tag:x"}}, kPrefix, "");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(*r, "vkey-auth-new");

  auto tok = srv->NextEvent();
  ASSERT_TRUE(tok);
  // Basic base64("some-client-id:vkey-client-sec")
  EXPECT_EQ(*tok, "TOKEN Basic c29tZS1jbGllbnQtaWQ6dmtleS1jbGllbnQtc2Vj grant_type=client_credentials");
  auto keys = srv->NextEvent();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys,
            "KEYS Bearer tok-123 corvane-cli "
            "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"ephemeral\":true,"
            "\"preauthorized\":false,\"tags\":[\"tag:x\"]}}}}");
}

TEST(CorvaneClient, ExpiryAndErrorReplies) {
  corvane::Client c;
  c.BaseURL = "http://127.0.0.1:1";
  c.Network = "-";
  EXPECT_EQ(c.BuildVellnetURL({"keys"}), "http://127.0.0.1:1/api/v2/vellnet/-/keys");
  EXPECT_EQ(c.BuildURL({"a/b", ".."}), "http://127.0.0.1:1/api/v2");
  corvane::KeyCapabilities caps;
  EXPECT_EQ(c.CreateKeyWithExpiry(Background(), caps, std::chrono::seconds(-1)).err().Message(),
            "expiry must be positive");
  EXPECT_EQ(
      c.CreateKeyWithExpiry(Background(), caps, std::chrono::milliseconds(500)).err().Message(),
      "non-zero expiry must be at least one second");
  http::Response resp;
  resp.StatusCode = 403;
  EXPECT_EQ(corvane::HandleErrorResponse(R"({"status":200,"message":"no"})", resp).Message(),
            "Status: 403, Message: \"no\"");
  EXPECT_THAT(corvane::HandleErrorResponse("oops", resp).Message(),
              ::testing::StartsWith("json: could not unmarshal response body \"oops\": "));
}

}  // namespace
}  // namespace hollin::oauthkey
