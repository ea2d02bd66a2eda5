/*
 * Tests for the web helpers that turn errors into responses, guard debug pages, parse the trusted
 * networks and add browser headers. Requests are built by hand and responses read from a recorder.
 * Debug access depends on the remote address, the X-Forwarded-For header and a key compared with
 * the contents of a file. The path of that file comes from a process-wide knob, which the key test
 * sets and clears again.
 */
#include "cvweb/cvweb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "envknob/envknob.h"
#include "support/response_recorder.h"

namespace hollin::cvweb {
namespace {

TEST(CvwebTest, WriteHTTPError) {
  struct Case {
    Error err;
    int status;
    std::string contentType, body;
  };
  // A plain HTTP error goes out as text with a newline added. One that brings its own Content-Type
  // is sent as it stands, with its other headers. For a wrapped error the inner status and message
  // are used, so "outer: x" never reaches the client.
  const Case cases[] = {
      {MakeError(401, "not allowed"), 401, "text/plain; charset=utf-8", "not allowed\n"},
      {Error(std::make_shared<HTTPError>(429, "slow down", Error(), HTTPError::HeaderList{{"Content-Type", "application/json"}, {"Retry-After", "3"}})),
       429, "application/json", "slow down"},
      {WrapError("outer: x", MakeError(404, "gone")), 404, "text/plain; charset=utf-8", "gone\n"},
  };
  for (const auto& c : cases) {
    testsupport::ResponseRecorder w;
    http::Request r;
    WriteHTTPError(w, r, c.err);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.h.Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, c.body);
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  testsupport::ResponseRecorder w;
  http::Request r;
  r.SetContext(ctx);
  // The request's context has already ended, so nothing is written, neither status nor headers.
  WriteHTTPError(w, r, MakeError(401, "x"));
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.h.empty());
}

TEST(CvwebTest, DebugAccess) {
  struct Case {
    std::string remote, xff;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "", true},
      {"127.0.0.1:5000", "1.2.3.4", false},
      {"100.64.1.2:80", "", true},
      {"[::1]:80", "", true},
      {"192.0.2.7:80", "", false},
      {"not-an-address", "", false},
      {"host.example:80", "", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.RemoteAddr = c.remote;
    if (!c.xff.empty()) r.Header.Set("X-Forwarded-For", c.xff);
    // A key in the query string grants nothing.
    r.URL = http::URL::ParseRequestURI("/debug/?debugkey=secret").value();
    EXPECT_EQ(AllowDebugAccess(r), c.allowed) << c.remote << " " << c.xff;
  }
  // White space around the second argument is ignored, so a key file may end in a newline. The
  // rest must match as a whole, and an empty key doesn't match even a blank file.
  EXPECT_TRUE(debugKeyMatches("secret", "  secret\n"));
  EXPECT_FALSE(debugKeyMatches("secret", "secret2"));
  EXPECT_FALSE(debugKeyMatches("", "  \n"));
}

// The "Corvane-Debug-Key" header against the file the knob names: it admits callers the address
// rules refuse, and a wrong key admits nobody new.
TEST(CvwebTest, DebugKeyHeader) {
  // The process id keeps test runs in progress at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "cvweb-debug-key-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so the key is on disk before the first request is
    // checked.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "  s3cret-key\n";
  }
  envknob::Setenv("CV_DEBUG_KEY_PATH", path);
  struct Case {
    std::string remote, xff, key;
    bool allowed;
  };
  // The right key outweighs a refused address, a forwarding header and an unreadable remote. The
  // last case shows that a wrong key takes nothing away from a caller whose address is enough.
  const Case cases[] = {
      {"192.0.2.7:80", "", "s3cret-key", true},
      {"192.0.2.7:80", "", "s3cret-kez", false},
      {"192.0.2.7:80", "", "", false},
      {"[2001:db8::7]:80", "", "s3cret-key", true},
      {"not-an-address", "", "s3cret-key", true},
      {"127.0.0.1:5000", "1.2.3.4", "s3cret-key", true},
      {"127.0.0.1:5000", "1.2.3.4", "wrong", false},
      {"127.0.0.1:5000", "", "wrong", true},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.RemoteAddr = c.remote;
    r.URL = http::URL::ParseRequestURI("/debug/").value();
    if (!c.xff.empty()) r.Header.Set("X-Forwarded-For", c.xff);
    if (!c.key.empty()) r.Header.Set("Corvane-Debug-Key", c.key);
    EXPECT_EQ(AllowDebugAccess(r), c.allowed) << c.remote << " " << c.xff << " key " << c.key;
  }
  // Through Protected: the right key reaches the handler, a wrong one gets the refusal.
  auto h = Protected(http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { (void)io::WriteString(w, "debug page"); }));
  for (const auto& [key, status, body] : {std::tuple<std::string, int, std::string>{"s3cret-key", 200, "debug page"},
                                          {"nope", 403, "debug access denied\n"}}) {
    http::Request r;
    r.RemoteAddr = "192.0.2.7:80";
    r.URL = http::URL::ParseRequestURI("/debug/").value();
    r.Header.Set("Corvane-Debug-Key", key);
    testsupport::ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.status, status) << key;
    EXPECT_EQ(w.body, body) << key;
  }
  // A file that cannot be read admits nobody through the key.
  std::remove(path.c_str());
  // This key was accepted from this address a moment ago. Its refusal now shows that the key is
  // not remembered once the file is gone.
  http::Request r;
  r.RemoteAddr = "192.0.2.7:80";
  r.Header.Set("Corvane-Debug-Key", "s3cret-key");
  EXPECT_FALSE(AllowDebugAccess(r));
  // The knob outlives this test, so it is cleared to keep later tests from pointing at the removed
  // file.
  envknob::Setenv("CV_DEBUG_KEY_PATH", "");
}

TEST(CvwebTest, TrustedList) {
  std::vector<std::string> logged;
  Logf logf([&](std::string_view f, std::span<const FmtArg> a) { logged.push_back(VSprintf(f, a)); });
  // Spaces around entries are dropped and empty entries skipped without a message. A bad entry is
  // logged and left out, and the good ones still count.
  auto v = parseTrustedCIDRs(" 10.0.0.0/8 , , 192.168.1.0/24 ,bogus", logf);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].String(), "10.0.0.0/8");
  EXPECT_EQ(v[1].String(), "192.168.1.0/24");
  ASSERT_EQ(logged.size(), 1u);
  // rfind from position 0 tests for a prefix; the parser's own reason after it is left open.
  EXPECT_EQ(logged[0].rfind("invalid CIDR in CV_DEBUG_TRUSTED_CIDRS: \"bogus\": ", 0), 0u) << logged[0];
}

TEST(CvwebTest, BrowserHeaders) {
  testsupport::ResponseRecorder w;
  AddBrowserHeaders(w);
  EXPECT_EQ(w.h.Get("X-Frame-Options"), "DENY");
  // The max-age is in seconds: 2 * 365 * 86,400 = 63,072,000, two years.
  EXPECT_EQ(w.h.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
}

}  // namespace
}  // namespace hollin::cvweb
