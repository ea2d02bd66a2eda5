/*
 * Sends requests through a ReverseProxy to a scripted backend and checks both what the backend saw
 * and what the client got back. Each test gives the proxy a MemTransport, which lists the backend
 * listeners it can reach, and calls Start before the first request. Backend handlers report their
 * findings in the response, since the test cannot look at the forwarded request itself. Covered
 * are header and trailer handling, an unreachable backend, protocol upgrades and streaming.
 */
#include "base/http/reverse_proxy.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace hollin::http {
namespace {

class ProxyTest : public Fixture {};

TEST_F(ProxyTest, ForwardsRequestsAndAnswers) {
  Backend backend(HandlerFunc([](ResponseWriter& w, Request& r) {
    std::string seen = r.Method + " " + r.URL.RequestURI() + " host=" + r.Host +
                       " xff=" + r.Header.Get("X-Forwarded-For") + " conn=" + r.Header.Get("Connection") +
                       " keep=" + r.Header.Get("X-Keep") + " drop=" + r.Header.Get("X-Drop") +
                       " body=" + *net::ReadAll(*r.Body);
    w.Header().Set("X-Backend", "1");
    w.Header().Set("Keep-Alive", "timeout=5");
    // A trailer has to be announced before the header goes out; X-Sum then gets its value after
    // the body is written.
    w.Header().Set("Trailer", "X-Sum");
    w.WriteHeader(201);
    (void)net::WriteString(w, seen);
    w.Header().Set("X-Sum", "42");
  }));
  auto proxy = std::make_shared<ReverseProxy>();
  proxy->Transport = MemTransport({backend.ln});
  auto target = *URL::Parse("http://backend.test:80/base");
  // SetURL puts the target's path in front of the request's, so /api?x=1 becomes /base/api?x=1,
  // and the backend sees the target's host.
  proxy->Rewrite = [target](ProxyRequest& pr) {
    pr.SetURL(target);
    pr.SetXForwarded();
  };
  Start(proxy);
  auto req = *NewRequest(Background(), "POST", "http://svc.test/api?x=1", std::string("payload"));
  req->Header.Set("X-Keep", "yes");
  req->Header.Set("X-Drop", "no");
  // Naming X-Drop here makes it a header for this hop alone, so the proxy must remove it along
  // with Connection itself.
  req->Header.Set("Connection", "X-Drop");
  req->Header.Set("X-Forwarded-For", "6.6.6.6");  // a client may not spoof this through Rewrite
  auto r = client_.Do(req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ((*r)->StatusCode, 201);
  EXPECT_EQ((*r)->Header.Get("X-Backend"), "1");
  EXPECT_FALSE((*r)->Header.Has("Keep-Alive"));
  // Trailers follow the body, so the body is read to its end before X-Sum is checked.
  std::string body = Body(*r);
  EXPECT_EQ(body.rfind("POST /base/api?x=1 host=backend.test:80 xff=svc.test conn= keep=yes drop= body=payload", 0), 0u)
      << body;
  EXPECT_EQ((*r)->Trailer.Get("X-Sum"), "42");
}

TEST_F(ProxyTest, BackendDownGives502) {
  auto proxy = std::make_shared<ReverseProxy>();
  // With no listeners in the list every dial fails.
  proxy->Transport = MemTransport({});
  proxy->Director = [](Request& r) {
    r.URL.Scheme = "http";
    r.URL.Host = "gone.test:80";
  };
  std::vector<std::string> logged;
  proxy->ErrorLog = LineLogf([&](std::string_view l) { logged.emplace_back(l); });
  Start(proxy);
  auto r = Get("/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StatusCode, 502);
  Body(*r);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("http: proxy error: dial tcp: "), std::string::npos) << logged[0];
}

TEST_F(ProxyTest, UpgradesPassThrough) {
  Backend backend(HandlerFunc([](ResponseWriter& w, Request& r) {
    // Upgrade belongs to a single hop, so the proxy has to pass it on deliberately; if it did not,
    // the client would see 400 instead of 101.
    if (r.Header.Get("Upgrade") != "echo") return ReplyError(w, "no", 400);
    auto h = *w.Hijack();
    // After Hijack the handler writes the raw response itself, and input the server had already
    // buffered is put back in front.
    net::ConnPtr c = net::WithPrefix(h.Conn, h.Buffered);
    (void)net::WriteString(*c, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    uint8_t buf[64];
    for (;;) {
      auto n = c->Read(buf);
      if (!n.ok()) break;
      (void)c->Write(std::span<const uint8_t>(buf, *n));
    }
    (void)c->Close();
  }));
  auto proxy = NewSingleHostReverseProxy(*URL::Parse("http://backend.test:80"));
  proxy->Transport = MemTransport({backend.ln});
  Start(proxy);
  auto req = *NewRequest(Background(), "GET", "http://svc.test/ws");
  req->Header.Set("Connection", "Upgrade");
  req->Header.Set("Upgrade", "echo");
  auto r = client_.Do(req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_EQ((*r)->StatusCode, 101);
  ASSERT_FALSE(net::WriteString(*(*r)->Upgraded, "through the proxy"));
  // 17 is the length of "through the proxy"; ReadFull waits for exactly that many bytes.
  std::string got(17, '\0');
  ASSERT_FALSE(net::ReadFull(*(*r)->Upgraded, net::AsMutableBytes(got)));
  EXPECT_EQ(got, "through the proxy");
  (void)(*r)->Upgraded->Close();
}

TEST_F(ProxyTest, StreamsWithoutWaitingForTheEnd) {
  Chan<int> step;
  Backend backend(HandlerFunc([&](ResponseWriter& w, Request&) {
    (void)net::WriteString(w, "tick;");
    EXPECT_FALSE(w.Flush());
    // The backend holds back the rest until the test has read "tick;". A proxy that collected the
    // whole answer first would leave both sides waiting.
    step.Recv();
    (void)net::WriteString(w, "tock");
  }));
  auto proxy = NewSingleHostReverseProxy(*URL::Parse("http://backend.test:80"));
  proxy->Transport = MemTransport({backend.ln});
  Start(proxy);
  auto r = Get("/events");
  ASSERT_TRUE(r.ok());
  std::string first(5, '\0');
  ASSERT_FALSE(net::ReadFull(*(*r)->Body, net::AsMutableBytes(first)));
  EXPECT_EQ(first, "tick;");
  step.Send(1);
  EXPECT_EQ(Body(*r), "tock");
}

}  // namespace
}  // namespace hollin::http
