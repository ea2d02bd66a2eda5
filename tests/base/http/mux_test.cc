/*
 * Checks which pattern ServeMux picks for a request, how it answers a wrong method and when it
 * redirects to a cleaner path. The routes are Tag handlers that write their own name and the
 * captured path values, so the reply's body tells which pattern won. Each server test registers
 * its patterns first and then hands the mux to Start. Path cleaning and rejected patterns are also
 * tested directly, without a server.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace hollin::http {
namespace {

// Records which pattern served each request.
HandlerPtr Tag(std::string name) {
  return HandlerFunc([name](ResponseWriter& w, Request& r) {
    std::string vals;
    // These are the wildcard names used in the patterns below. One that is missing from this list
    // would be left out of the body.
    for (const char* k : {"id", "rest", "a", "b"}) {
      std::string v = r.PathValue(k);
      // An empty value is skipped, which is why "/files/" answers just "files" although its
      // pattern has a wildcard.
      if (!v.empty()) vals += std::string(" ") + k + "=" + v;
    }
    (void)net::WriteString(w, name + vals);
  });
}

class MuxTest : public Fixture {};

TEST_F(MuxTest, PatternsAndPrecedence) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/", Tag("root"));
  // Matches the path "/" alone, while "/" above takes whatever no other pattern matches.
  mux->Handle("/{$}", Tag("exact-root"));
  mux->Handle("/static/", Tag("static"));
  mux->Handle("/static/special", Tag("special"));
  mux->Handle("/items/{id}", Tag("item"));
  mux->Handle("GET /items/{id}/edit", Tag("edit-get"));
  mux->Handle("/items/new", Tag("item-new"));
  mux->Handle("/files/{rest...}", Tag("files"));
  mux->Handle("/pair/{a}/{b}", Tag("pair"));
  mux->Handle("POST /submit", Tag("submit"));
  mux->Handle("api.svc.test/", Tag("api-host"));
  Start(mux);
  struct Case {
    std::string method, url, want;
    int status = 200;
  };
  // The more specific pattern wins, whatever the order of registration: "/items/new" beats
  // "/items/{id}", which was added earlier. A GET pattern also serves HEAD, whose reply has no
  // body.
  std::vector<Case> cases = {
      {"GET", "http://svc.test/", "exact-root"},
      {"GET", "http://svc.test/other", "root"},
      {"GET", "http://svc.test/static/x/y", "static"},
      {"GET", "http://svc.test/static/special", "special"},
      {"GET", "http://svc.test/items/42", "item id=42"},
      {"GET", "http://svc.test/items/new", "item-new"},
      {"HEAD", "http://svc.test/items/7/edit", ""},
      {"GET", "http://svc.test/items/7/edit", "edit-get id=7"},
      {"GET", "http://svc.test/files/a/b/c.txt", "files rest=a/b/c.txt"},
      {"GET", "http://svc.test/files/", "files"},
      {"GET", "http://svc.test/pair/x/y", "pair a=x b=y"},
      {"POST", "http://svc.test/submit", "submit"},
      {"GET", "http://svc.test/submit", "root"},  // "/" takes any method
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto req = *NewRequest(Background(), c.method, c.url);
    auto r = client_.Do(req);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->StatusCode, c.status);
    EXPECT_EQ(Body(*r), c.want);
  }
  // A host pattern wins for its host.
  auto req = *NewRequest(Background(), "GET", "http://svc.test/anything");
  // Changes only the Host that the server sees, as the URL still names svc.test. The port is
  // ignored when the host is matched.
  req->Host = "api.svc.test:80";
  auto r = client_.Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(*r), "api-host");
}

TEST_F(MuxTest, WrongMethod) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("POST /submit", Tag("submit"));
  mux->Handle("GET /items/{id}", Tag("item"));
  mux->Handle("DELETE /items/{id}", Tag("delete"));
  Start(mux);
  struct Case {
    std::string method, path, allow;
    int status;
  };
  // There is no "/" pattern here to catch the rest, so a known path with a wrong method gives 405.
  // Allow lists the methods in alphabetical order, and GET brings HEAD with it. An unknown path
  // gives 404 and no Allow.
  std::vector<Case> cases = {
      {"GET", "/submit", "POST", 405},
      {"PUT", "/items/1", "DELETE, GET, HEAD", 405},
      {"GET", "/nothing", "", 404},
  };
  for (auto& c : cases) {
    auto r = client_.Do(*NewRequest(Background(), c.method, "http://svc.test" + c.path));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->StatusCode, c.status) << c.path;
    EXPECT_EQ((*r)->Header.Get("Allow"), c.allow) << c.path;
    Body(*r);
  }
}

TEST_F(MuxTest, Redirects) {
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/tree/", Tag("tree"));
  mux->Handle("/leaf", Tag("leaf"));
  Start(mux);
  // Copied after Start, so that the copy has the transport that reaches the server.
  Client noFollow = client_;
  // Makes the client return the redirect itself, so that its status and Location can be checked.
  noFollow.CheckRedirect = [](Request&, const std::vector<RequestPtr>&) { return ErrUseLastResponse(); };
  struct Case {
    std::string url;
    int status;
    std::string location;
  };
  // "/tree" is redirected because only "/tree/" is registered, and the query is kept. It does not
  // work the other way round: "/leaf/" is not sent to "/leaf" but gets 404.
  std::vector<Case> cases = {
      {"http://svc.test/tree", 301, "/tree/"},
      {"http://svc.test/tree?q=1", 301, "/tree/?q=1"},
      {"http://svc.test/a/../leaf", 301, "/leaf"},
      {"http://svc.test//leaf", 301, "/leaf"},
      {"http://svc.test/leaf/", 404, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = *NewRequest(Background(), "GET", c.url);
    // Keep the path exactly as written.
    req->URL.Path = URL::Parse(c.url)->Path;
    auto r = noFollow.Do(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->StatusCode, c.status);
    EXPECT_EQ((*r)->Header.Get("Location"), c.location);
    Body(*r);
  }
  // A trailing slash survives, because it decides which pattern matches. Here "." is dropped and
  // ".." removes b, which leaves "/a/c/".
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(CleanPath("a//b"), "/a/b");
  EXPECT_EQ(CleanPath("/.."), "/");
}

TEST(Mux, CleanSlashPath) {
  // Unlike CleanPath, this drops a trailing slash and leaves a relative path relative. In
  // "../a/../.." the second ".." cancels a, while the others have nothing to cancel and stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},   {"/a/./b/../c/", "/a/c"},
      {"/../x", "/x"},   {"../a/../..", "../.."}, {"a/..", "."},   {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanSlashPath(in), want) << in;
}

TEST(Mux, BadPatternsAreProgrammingErrors) {
  ServeMux mux;
  mux.Handle("/x/{id}", Tag("a"));
  // The name of a wildcard plays no part in matching, so both patterns cover the same paths.
  // EXPECT_DEATH runs the call in a child process, so the mux here keeps just its first pattern.
  EXPECT_DEATH(mux.Handle("/x/{other}", Tag("b")), "conflicts");
  EXPECT_DEATH(mux.Handle("/{a...}/b", Tag("b")), "not at end");
  EXPECT_DEATH(mux.Handle("nopath", Tag("b")), "missing /");
}

}  // namespace
}  // namespace hollin::http
