/*
 * Sends requests to the LocalAPI handler, through the fixture's connections or straight into
 * ServeHTTP, and checks what happens around the routes rather than inside them. A request refused
 * for its origin, referrer or host leaves without the common reply headers, while one refused for
 * its password already has them; both raise the invalid-request count. Further tests follow the
 * backend's guards, the log lines, the route table and the JSON error writer. The route table is
 * shared by the whole program, so a route that one test registers stays visible to the others.
 */
#include <gmock/gmock.h>

#include <set>

#include "ipn/localapi/internal.h"
#include "ipn/localapi/fixture.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;

// True when all five headers are right. The version only has to be present, since its text changes
// between builds, while the other four must match to the letter. One missing or different header
// is enough to make it false.
bool HasCommonHeaders(const http::Header& h) {
  return !h.Get("Corvane-Version").empty() && h.Get("Corvane-Cap") == "148" &&
         h.Get("X-Frame-Options") == "DENY" &&
         h.Get("Content-Security-Policy") ==
             "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
             "script-src-attr 'none'";
}

class HandlerTest : public LocalAPIFixture {};

// Walks the table with one handler, changing only the password between rows.
TEST_F(HandlerTest, Requests) {
  struct Case {
    std::string name, method, path;
    std::map<std::string, std::string> headers;
    // When unset, Do picks the host, and the rows that reach a route show that its choice passes
    // the host check.
    std::optional<std::string> host;
    std::string password;
    int status;
    std::string body;  // exact, or a prefix when it ends in "*"
    bool common;        // the five reply headers
    int invalid;        // rise of localapi_invalid_requests
  };
  // The password rows cover a wrong one of equal length ("pX" for "pw") and one that is only its
  // beginning ("p"), so neither a length check nor a prefix match would pass. The user name does
  // not count: "u:pw" and ":pw" both get 200. A loopback host needs a password to be set and a
  // port: "localhost:80" is refused without the password and accepted with it, while "localhost"
  // is refused even with the right one.
  const std::vector<Case> cases = {
      {"origin", "GET", "/localapi/v0/status", {{"Origin", "http://x"}}, {}, "", 403, "invalid localapi request\n", false, 1},
      {"referer", "GET", "/localapi/v0/status", {{"Referer", "http://x/"}}, {}, "", 403, "invalid localapi request\n", false, 1},
      {"host with port", "GET", "/localapi/v0/status", {}, "local-corvaned.sock:80", "", 403, "invalid localapi request\n", false, 1},
      {"foreign host", "GET", "/localapi/v0/status", {}, "example.test", "", 403, "invalid localapi request\n", false, 1},
      {"localhost without password", "GET", "/localapi/v0/status", {}, "localhost:80", "", 403, "invalid localapi request\n", false, 1},
      {"root", "GET", "/", {}, {}, "", 200, "corvaned\n", true, 0},
      {"prefix alone", "GET", "/localapi/v0/", {}, {}, "", 404, "404 page not found\n", true, 0},
      {"profiles without slash", "GET", "/localapi/v0/profiles", {}, {}, "", 404, "404 page not found\n", true, 0},
      {"update is no prefix", "GET", "/localapi/v0/update/x", {}, {}, "", 404, "404 page not found\n", true, 0},
      {"profile by id", "GET", "/localapi/v0/profiles/abc", {}, {}, "", 404, "Profile not found\n", true, 0},
      {"app connector routes", "GET", "/localapi/v0/appc-route-info", {}, {}, "", 200, "{}\n", true, 0},
      {"no credentials", "GET", "/localapi/v0/status", {}, {}, "pw", 401, "auth required\n", true, 1},
      {"bad password", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pX")}}, {}, "pw", 403, "bad password\n", true, 1},
      {"short password", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":p")}}, {}, "pw", 403, "bad password\n", true, 1},
      {"good password", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode("u:pw")}}, {}, "pw", 200, "{*", true, 0},
      {"localhost with password", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pw")}}, "localhost:80", "pw", 200, "{*", true, 0},
      {"IPv4 loopback", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pw")}}, "127.0.0.1:80", "pw", 200, "{*", true, 0},
      {"IPv6 loopback", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pw")}}, "[::1]:80", "pw", 200, "{*", true, 0},
      {"localhost without port", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pw")}}, "localhost", "pw", 403, "invalid localapi request\n", false, 1},
      {"other address", "GET", "/localapi/v0/status", {{"Authorization", "Basic " + Base64Encode(":pw")}}, "10.0.0.1:80", "pw", 403, "invalid localapi request\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for every row because the handler outlives the row; otherwise the last row's
    // password would still be demanded.
    handler_->RequiredPassword = c.password;
    // The count keeps growing from row to row, so only the difference across one request says
    // anything.
    int64_t before = InvalidRequestCount();
    Reply r = Do(c.method, c.path, "", c.headers, c.host);
    EXPECT_EQ(r.status, c.status);
    // The star is cut off before comparing: "{*" asks only that the body starts with "{", which is
    // enough to tell a status object from an error text.
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(HasCommonHeaders(r.header), c.common);
    // Every refusal in this table is plain text. A 200 is left out because its type depends on the
    // route: "/" sends a word, status sends JSON.
    if (r.status != 200) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(InvalidRequestCount() - before, c.invalid);
  }
}

// HTTP/1.0 allows a request with no Host header, so this is the way to give the handler an empty
// host. The text is sent raw, so that no client adds the header by itself.
TEST_F(HandlerTest, EmptyHostIsAccepted) {
  std::string out = Raw("GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(out, HasSubstr("200 OK"));
  // The body must follow the blank line directly and end the output, so chunk sizes around it
  // would fail the test.
  EXPECT_TRUE(out.ends_with("\r\n\r\ncorvaned\n")) << out;
}

// Builds its own handler with a null backend and calls ServeHTTP directly, without a server or a
// connection.
TEST_F(HandlerTest, NoBackend) {
  Handler h(ipnauth::Self(), nullptr, {}, logid::PublicID(), {});
  struct W final : http::ResponseWriter {
    http::Header h;
    int code = 0;
    std::string body;
    http::Header& Header() override { return h; }
    // Keeps the first code only, and Write falls back to 200 when none was set, as an HTTP server
    // would do. A late second WriteHeader therefore cannot hide what a client would have seen.
    void WriteHeader(int c) override { if (code == 0) code = c; }
    Error Flush() override { return {}; }
    int Status() const override { return code; }
    Result<size_t> Write(std::span<const uint8_t> p) override {
      if (code == 0) code = 200;
      body.append(reinterpret_cast<const char*>(p.data()), p.size());
      return p.size();
    }
  } w;
  http::Request r;
  r.URL.Path = "/localapi/v0/status";
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "server has no local backend\n");
  // The missing version header shows that the backend is checked before the common headers are
  // set.
  EXPECT_EQ(w.h.Get("Corvane-Version"), "");
}

TEST_F(HandlerTest, OneGuardPerRequest) {
  // The route throws on purpose, to see whether the guard is also ended when a handler leaves by
  // an exception.
  Register("test-throws", [](Handler&, http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  int begun = fake_->GuardsBegun();
  EXPECT_EQ(Do("GET", "/localapi/v0/status").status, 200);
  EXPECT_EQ(Do("GET", "/localapi/v0/nope").status, 404);
  // The unknown path counts as well: the guard begins before it is known whether a route matches.
  EXPECT_EQ(fake_->GuardsBegun() - begun, 2);
  // On a connection of its own: the client transport would retry on its broken pooled one.
  std::string thrown = Raw("POST /localapi/v0/test-throws HTTP/1.1\r\nHost: local-corvaned.sock\r\n\r\n");
  EXPECT_THAT(thrown, ::testing::Not(HasSubstr("200 OK")));
  EXPECT_EQ(fake_->GuardsBegun() - begun, 3);
  // Begun and ended must agree in total, including the request that threw. A guard left open would
  // make the first number smaller.
  EXPECT_EQ(fake_->GuardsEnded(), fake_->GuardsBegun());
  // A refused request never reaches the watchdog.
  EXPECT_EQ(Do("GET", "/localapi/v0/status", "", {{"Origin", "x"}}).status, 403);
  EXPECT_EQ(fake_->GuardsBegun() - begun, 3);
}

// Only POST and DELETE leave a line here; the GET between them leaves none. The line carries the
// name the route was registered under, so the profile ID "abc" stays out of the log.
TEST_F(HandlerTest, LogsChangingMethodsByMatchedName) {
  EXPECT_EQ(Do("POST", "/localapi/v0/status").status, 200);
  EXPECT_EQ(Do("GET", "/localapi/v0/status").status, 200);
  EXPECT_EQ(Do("DELETE", "/localapi/v0/profiles/abc").status, 204);
  EXPECT_EQ(Logs(), (std::vector<std::string>{"localapi: [POST] /localapi/v0/status",
                                              "localapi: [DELETE] /localapi/v0/profiles/"}));
}

TEST(RouteTable, NamesAndLookup) {
  auto names = RouteNames();
  std::set<std::string> set(names.begin(), names.end());
  // Erasing a name that is not there does nothing, so the count below holds whichever test runs
  // first.
  set.erase("test-throws");  // registered by another test of this program
  // Adding or removing a route changes this number, and it has to be updated along with the table.
  EXPECT_EQ(set.size(), 78u);
  std::vector<std::string> prefixes;
  for (const auto& n : set) {
    // A name that ends in a slash matches everything below it; the others match only as a whole.
    if (n.ends_with("/")) prefixes.push_back(n);
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"cert/", "policy/", "profiles/"}));
  for (const char* n : {"update/check", "drive/shares", "vka/status", "serve-config", "upload-client-metrics"}) {
    EXPECT_TRUE(set.count(n)) << n;
  }
  std::string name;
  EXPECT_NE(HandlerForPath("/localapi/v0/cert/a.b.c", &name), nullptr);
  // The name comes back with the API prefix but without the rest of the path: "cert/a.b.c" yields
  // the entry "cert/".
  EXPECT_EQ(name, "/localapi/v0/cert/");
  EXPECT_NE(HandlerForPath("/localapi/v0/update/check", &name), nullptr);
  EXPECT_EQ(name, "/localapi/v0/update/check");
  EXPECT_EQ(HandlerForPath("/localapi/v0/update/x", &name), nullptr);
}

TEST(RouteTableDeathTest, DuplicateRegistration) {
  // Init fills the table first, so that "status" is already taken when Register runs. The death
  // check runs its statement in a child process, which leaves this program's table as it was.
  Init();
  EXPECT_DEATH(Register("status", detail::serveWhoIs), "duplicate LocalAPI handler registration: status");
}

TEST(WriteErrorJSONTest, Shapes) {
  // Unlike the writer in NoBackend, this one sets no code by itself, so the 500 below must come
  // from an explicit WriteHeader.
  struct W final : http::ResponseWriter {
    http::Header h;
    int code = 0;
    std::string body;
    http::Header& Header() override { return h; }
    void WriteHeader(int c) override { code = c; }
    Error Flush() override { return {}; }
    int Status() const override { return code; }
    Result<size_t> Write(std::span<const uint8_t> p) override {
      body.append(reinterpret_cast<const char*>(p.data()), p.size());
      return p.size();
    }
  };
  W a, b;
  // An empty error still gives a 500 and a readable message rather than an empty body.
  WriteErrorJSON(a, {});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "{\"error\":\"unexpected nil error\"}\n");
  EXPECT_EQ(a.h.Get("Content-Type"), "application/json");
  WriteErrorJSON(b, NewError("a<b"));
  EXPECT_EQ(b.body, "{\"error\":\"a\\u003cb\"}\n");
}

}  // namespace
}  // namespace hollin::localapi
