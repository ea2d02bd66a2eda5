/*
 * Sends requests to the serve-config, cert, policy, drive and client-metric routes through Do and
 * compares status, body and chosen headers with exact expectations. A test plants results or
 * errors in the shared fake backend under its mutex, sends its requests, then reads back what the
 * backend recorded. State builds up within a test: tags, shares and metric values left by one
 * request decide what later ones must answer, so the order of calls and table rows matters. In
 * several tables a wanted text that starts with "~" is matched as a substring, and other texts
 * must equal the whole body.
 */
#include <gmock/gmock.h>

#include <cstdio>

#include "ipn/localapi/fixture.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;
using localapitest::FakeBackend;

class ServeTest : public LocalAPIFixture {};

// Collects only what the command writes to standard output; its exit status is dropped, so a
// caller has to judge success by the text. If popen fails, a fixed 14-character text comes back,
// which is too short to pass for a digest.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(ServeTest, EmptyTagIsTheDigestOfNull) {
  Reply r = Do("GET", "/localapi/v0/serve-config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  // printf adds no newline, so exactly the four bytes of the reply body are hashed. sha256sum
  // prints 64 hex digits and then a file name, hence the cut at 64.
  std::string want = Shell("printf null | sha256sum");
  // Stops here if the tool did not run, instead of comparing the tag with a fragment of other
  // output.
  ASSERT_GE(want.size(), 64u);
  EXPECT_EQ(r.header.Get("Etag"), want.substr(0, 64));
}

TEST_F(ServeTest, ServeConfig) {
  // Tag of having no config at all. It goes stale as soon as {} is stored, and is used below for
  // just that.
  const std::string nullTag = FakeBackend::ETagOf(nullptr);
  // The node's own start: {} with an empty If-Match.
  Reply r = Do("POST", "/localapi/v0/serve-config", "{}", {{"If-Match", ""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  Reply got = Do("GET", "/localapi/v0/serve-config");
  EXPECT_EQ(got.body, "{}");
  const std::string emptyTag = got.header.Get("Etag");
  // A stored but empty config must be told apart from none, or a client holding the old tag could
  // overwrite it unnoticed.
  EXPECT_NE(emptyTag, nullTag);

  // A stale tag stores nothing.
  r = Do("POST", "/localapi/v0/serve-config", "{\"TCP\":{\"443\":{\"HTTPS\":true}}}", {{"If-Match", nullTag}});
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "etag mismatch\n");
  EXPECT_EQ(Do("GET", "/localapi/v0/serve-config").body, "{}");
  // The same body with the current tag is accepted, so the 412 above came from the tag and not
  // from the config.
  r = Do("POST", "/localapi/v0/serve-config", "{\"TCP\":{\"443\":{\"HTTPS\":true}}}", {{"If-Match", emptyTag}});
  EXPECT_EQ(r.status, 200);

  struct Case {
    std::string name, method, body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"path handler", "POST", R"({"Web":{"a:443":{"Handlers":{"/":{"Path":"/etc"}}}}})", 401,
       "must be root, or be an operator and able to run 'sudo corvane' to serve a path or Unix socket\n"},
      {"unix socket", "POST", R"({"Web":{"a:443":{"Handlers":{"/":{"Proxy":"unix:/x.sock"}}}}})", 401,
       "must be root, or be an operator and able to run 'sudo corvane' to serve a path or Unix socket\n"},
      {"not json", "POST", "{", 500, "~{\"error\":\"decoding config: "},
      {"null body", "POST", "null", 200, ""},
      {"put", "PUT", "{}", 405, "method not allowed\n"},
      {"three letters", "GOT", "{}", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No If-Match is passed here, so the rows expect no 412 even though earlier requests have
    // changed the stored config.
    Reply cr = Do(c.method, "/localapi/v0/serve-config", c.body);
    EXPECT_EQ(cr.status, c.status);
    // The marker is cut off before matching. It is for replies whose tail is a decoder's own
    // message, of which only the leading part is fixed here.
    if (c.want.starts_with("~")) {
      EXPECT_THAT(cr.body, HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(cr.body, c.want);
    }
  }
  {
    // The inner block drops the mutex before the request goes out. Held across Do, it would block
    // any backend method that takes the same mutex while serving the request.
    MutexLock l(fake_->mu);
    fake_->setServeConfigErr = NewError("netMap is nil");
  }
  r = Do("POST", "/localapi/v0/serve-config", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"updating config: netMap is nil\"}\n");
  // The backend error is still planted, so getting the denial text instead of it shows that
  // permission is checked before the config is handed over.
  handler_->PermitWrite = false;
  EXPECT_EQ(Do("POST", "/localapi/v0/serve-config", "{}").body, "serve config denied\n");
}

TEST_F(ServeTest, Cert) {
  {
    MutexLock l(fake_->mu);
    fake_->cert = KeyPair{"CERT\n", "KEY\n", false};
  }
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // No type, "cert" and "crt" give the same certificate, and "pair" puts the key ahead of the
  // certificate. The row with min_validity must stay the last one that reaches the backend,
  // because the checks after the loop read the arguments of the latest call.
  const std::vector<Case> cases = {
      {"", 200, "CERT\n"},
      {"?type=cert", 200, "CERT\n"},
      {"?type=crt", 200, "CERT\n"},
      {"?type=key", 200, "KEY\n"},
      {"?type=pair", 200, "KEY\nCERT\n"},
      {"?type=der", 400, "invalid type; want \"cert\" (default), \"key\", or \"pair\"\n"},
      {"?min_validity=1h30m", 200, "CERT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Do("GET", "/localapi/v0/cert/node.example.ts.net" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  {
    MutexLock l(fake_->mu);
    EXPECT_EQ(fake_->lastCertDomain, "node.example.ts.net");
    // 1h30m from the last row is 60 + 30 = 90 minutes, so the text was parsed as a duration and
    // passed on.
    EXPECT_EQ(fake_->lastCertMinValidity, std::chrono::minutes(90));
  }
  int before = 0;
  // The table has already made such calls, so the count is compared before and after instead of
  // asking whether one happened. Each comparison adds 0 or 1.
  for (const auto& c : fake_->Calls()) before += c == "GetCertPEMWithValidity";
  Reply bad = Do("GET", "/localapi/v0/cert/x?min_validity=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("invalid validity parameter: "));
  int after = 0;
  for (const auto& c : fake_->Calls()) after += c == "GetCertPEMWithValidity";
  // An unchanged count means the bad duration was refused before the backend was asked for a
  // certificate.
  EXPECT_EQ(after, before);

  {
    MutexLock l(fake_->mu);
    // An error that carries its own status, message and headers. The reply must take all three
    // from it, and the wrapped "acme" cause must not show in the body.
    fake_->cert = Result<KeyPair>(Error(std::make_shared<HTTPError>(
        429, "rate limited", NewError("acme"), HTTPError::HeaderList{{"Retry-After", "30"}})));
  }
  Reply limited = Do("GET", "/localapi/v0/cert/x");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "rate limited\n");
  EXPECT_EQ(limited.header.Get("Retry-After"), "30");

  handler_->PermitWrite = false;
  EXPECT_EQ(Do("GET", "/localapi/v0/cert/x").body, "cert access denied\n");
  // Cert permission is enough without write permission. The planted 429 coming back proves that
  // the request got past the check and reached the backend.
  handler_->PermitCert = true;
  EXPECT_EQ(Do("GET", "/localapi/v0/cert/x").status, 429);
}

TEST_F(ServeTest, Policy) {
  // The scope is whatever follows "policy/". Nothing at all is a valid scope, and so is "device"
  // below, while an unknown word is quoted back in the error.
  Reply r = Do("GET", "/localapi/v0/policy/");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.ends_with("\n"));
  EXPECT_EQ(Do("POST", "/localapi/v0/policy/device").status, 200);
  Reply bad = Do("GET", "/localapi/v0/policy/nonsense");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "\"nonsense\" is not a valid scope\n");
  // The method is looked at only once the scope parsed.
  EXPECT_EQ(Do("PUT", "/localapi/v0/policy/nonsense").status, 400);
  EXPECT_EQ(Do("PUT", "/localapi/v0/policy/").body, "unsupported method\n");
  handler_->PermitRead = false;
  EXPECT_EQ(Do("GET", "/localapi/v0/policy/").body, "policy access denied\n");
}

TEST_F(ServeTest, Drive) {
  // PATCH gets this text too, so the sharing check comes before the method check. Once sharing is
  // on, the last table row gets 405 for the same method.
  const std::string disabled =
      "velldrive sharing not enabled, please add the attribute \"drive:share\" to this node in your ACLs' "
      "\"nodeAttrs\" section\n";
  EXPECT_EQ(Do("GET", "/localapi/v0/drive/shares").body, disabled);
  EXPECT_EQ(Do("PATCH", "/localapi/v0/drive/shares").body, disabled);
  {
    MutexLock l(fake_->mu);
    fake_->driveEnabled = true;
  }
  // Must be a directory that exists, since the route refuses missing paths and plain files.
  std::string dir = ::testing::TempDir();
  struct Case {
    std::string name, method, body;
    int status;
    std::string want;
  };
  // The rows form one script. "Docs" is listed as "docs", "pics" exists so that renaming to it
  // clashes, "docs" becomes "papers", and "papers" is deleted. Only "pics" is left for the checks
  // after the loop, so a row that is moved or added can change what later ones expect.
  const std::vector<Case> cases = {
      {"empty list", "GET", "", 200, "null\n"},
      {"add", "PUT", R"({"name":"Docs","path":")" + dir + R"(//./"})", 201, ""},
      {"add second", "PUT", R"({"name":"pics","path":")" + dir + R"("})", 201, ""},
      {"bad name", "PUT", R"({"name":"a/b","path":")" + dir + R"("})", 400, "invalid share name\n"},
      {"not a directory", "PUT", R"({"name":"f","path":"/proc/self/status"})", 400, "not a directory\n"},
      {"missing path", "PUT", R"({"name":"f","path":"/nonexistent/x"})", 400, "~no such file or directory"},
      {"not json", "PUT", "{", 400, "~unexpected end of JSON input"},
      {"list", "GET", "", 200, "~\"name\":\"docs\""},
      {"rename taken", "POST", R"(["docs","pics"])", 400, "share name already used\n"},
      {"rename missing", "POST", R"(["nope","other"])", 404, "share not found\n"},
      {"rename", "POST", R"(["docs","papers"])", 204, ""},
      {"remove missing", "DELETE", "docs", 404, "share not found\n"},
      {"remove", "DELETE", "papers", 204, ""},
      {"other method", "PATCH", "", 405, "unsupported method\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, "/localapi/v0/drive/shares", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.want.starts_with("~")) {
      EXPECT_THAT(r.body, HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  {
    MutexLock l(fake_->mu);
    // Has to stop the test on failure, because the next line indexes the first share.
    ASSERT_EQ(fake_->shares.size(), 1u);
    // The remaining share was sent with dir as it stands. If dir is "/tmp/", the stored path must
    // be "/tmp", without the closing slash.
    EXPECT_EQ(fake_->shares[0].Path, dir.ends_with("/") ? dir.substr(0, dir.size() - 1) : dir);
  }

  // The server address is taken only when the backend takes it.
  EXPECT_EQ(Do("GET", "/localapi/v0/drive/fileserver-address").body, "only PUT allowed\n");
  {
    MutexLock l(fake_->mu);
    fake_->driveServerAddrErr = NewError("velldrive not enabled");
  }
  Reply r = Do("PUT", "/localapi/v0/drive/fileserver-address", "127.0.0.1:9");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "velldrive not enabled\n");
  {
    MutexLock l(fake_->mu);
    // Clears the planted error, so the same PUT that just failed now gets 201.
    fake_->driveServerAddrErr = {};
  }
  EXPECT_EQ(Do("PUT", "/localapi/v0/drive/fileserver-address", "127.0.0.1:9").status, 201);
  // Held to the end of the test, so no request may follow it.
  MutexLock l(fake_->mu);
  EXPECT_EQ(fake_->lastServerAddr, "127.0.0.1:9");
}

TEST_F(ServeTest, UploadClientMetrics) {
  auto post = [&](const std::string& body) { return Do("POST", "/localapi/v0/upload-client-metrics", body); };
  EXPECT_EQ(Do("GET", "/localapi/v0/upload-client-metrics").body, "unsupported method\n");
  EXPECT_EQ(post("{").body, "invalid JSON body\n");
  // Both elements name one metric. The second has no op and must add to the metric that the first
  // made, giving 2 + 2 = 4.
  Reply ok = post(R"([{"name":"up_a","type":"counter","value":2,"op":"add"},{"name":"up_a","type":"counter","value":2}])");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}\n");
  EXPECT_EQ(ok.header.Get("Content-Type"), "application/json");
  // Returns -1 for a name that is not in the table, which keeps a missing metric apart from one
  // that stands at 0. The cast gives both returns the same type, as a lambda with a deduced return
  // type requires.
  auto value = [](std::string_view name) {
    for (auto* m : clientmetric::Metrics()) {
      if (m->Name() == name) return m->Value();
    }
    return int64_t(-1);
  };
  EXPECT_EQ(value("up_a"), 4);
  // "set" replaces the 4 instead of adding to it. The table's last row later counts on this 7.
  EXPECT_EQ(post(R"([{"name":"up_a","type":"counter","value":7,"op":"set"}])").status, 200);
  EXPECT_EQ(value("up_a"), 7);

  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"([{"name":"up_t","type":"timer","value":1}])", "Unknown metric type timer\n"},
      {R"([{"name":"localapi_invalid_requests","type":"counter","value":1}])",
       "Already have a metric named localapi_invalid_requests\n"},
      {R"([{"name":"a b","type":"counter","value":1}])", "~illegal metric name"},
      {R"([{"name":"","type":"gauge","value":1}])", "~metric"},
      {R"([{"name":"up_b","type":"gauge","value":1,"op":"mul"}])", "Unknown metric op mul\n"},
      // Earlier elements stay applied.
      {R"([{"name":"up_a","type":"counter","value":1},{"name":"a b","type":"counter","value":1}])", "~illegal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post(c.body);
    EXPECT_EQ(r.status, 400);
    if (c.want.starts_with("~")) {
      EXPECT_THAT(r.body, HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // The unknown type was refused before a metric was made, so the name is absent and not 0.
  EXPECT_EQ(value("up_t"), -1);
  EXPECT_EQ(value("up_b"), 0);  // made, then its op refused
  // 7 from the "set" plus 1 from the last row, whose second element failed. A 400 therefore does
  // not undo the elements before the bad one.
  EXPECT_EQ(value("up_a"), 8);

  // The table stops at 1,024 names.
  std::string many = "[";
  // 1100 names are enough to pass the limit within one request.
  for (int i = 0; i < 1100; ++i) {
    if (i) many += ",";
    many += R"({"name":"up_many_)" + std::to_string(i) + R"(","type":"counter","value":1})";
  }
  many += "]";
  Reply full = post(many);
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, "too many uploaded metrics\n");
  // The two probes leave slack around the limit. If up_a and up_b count towards it, 1024 - 2 =
  // 1022 names fit, up_many_0 to up_many_1021, so 1020 must exist and 1030 must not.
  EXPECT_EQ(value("up_many_1020"), 1);
  EXPECT_EQ(value("up_many_1030"), -1);
}

}  // namespace
}  // namespace hollin::localapi
