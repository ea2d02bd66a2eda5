#include "base/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/net/sock.h"
#include "net/memnet/memnet.h"

namespace hollin::http {
namespace {

using namespace std::chrono_literals;

TEST_F(Fixture, KeepAliveReusesOneConnection) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    (void)net::WriteString(w, "hello " + r.URL.Path);
  }));
  for (int i = 0; i < 3; i++) {
    auto r = Get("/n" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->StatusCode, 200);
    EXPECT_EQ((*r)->Header.Get("Content-Length"), "9");
    EXPECT_EQ((*r)->Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE((*r)->Header.Get("Date").empty());
    EXPECT_EQ(Body(*r), "hello /n" + std::to_string(i));
  }
  EXPECT_EQ(newConns_.load(), 1);
}

TEST_F(Fixture, ExactBytesOnTheWire) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/empty") return;
    if (r.URL.Path == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    w.Header().Set("Date", "x");
    w.Header().Set("Content-Type", "text/plain");
    (void)net::WriteString(w, "abc");
  }));
  struct Case {
    std::string request;
    std::string response;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: svc.test\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/plain\r\nDate: x\r\n\r\nabc"},
      {"HEAD / HTTP/1.1\r\nHost: svc.test\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/plain\r\nDate: x\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/plain\r\nDate: x\r\n\r\nabc"},
  };
  for (auto& c : cases) {
    auto conn = Raw();
    ASSERT_FALSE(net::WriteString(*conn, c.request));
    EXPECT_EQ(ReadAllOf(*conn), c.response);
  }
  auto conn = Raw();
  ASSERT_FALSE(net::WriteString(*conn, "GET /nocontent HTTP/1.1\r\nHost: svc.test\r\nConnection: close\r\n\r\n"));
  std::string got = ReadAllOf(*conn);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
}

TEST_F(Fixture, BadRequestsEndOnlyTheirConnection) {
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "fine"); }));
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  };
  std::vector<Case> cases = {
      {"malformed head", "GET / HTTP/1.1\r\nHost svc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"binary junk", "\x16\x03\x01junk\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Raw();
    std::thread w([&] { (void)net::WriteString(*conn, c.request); });
    std::string got = ReadAllOf(*conn);
    (void)conn->Close();
    w.join();
    EXPECT_EQ(got.rfind(c.statusLine, 0), 0u) << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
  }
  // The server still answers.
  auto r = Get("/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(*r), "fine");
}

TEST_F(Fixture, StreamingWithFlush) {
  Chan<int> step;
  Start(HandlerFunc([&](ResponseWriter& w, Request&) {
    (void)net::WriteString(w, "first;");
    ASSERT_FALSE(w.Flush());
    step.Recv();  // the client has seen "first;" before we go on
    (void)net::WriteString(w, "second");
  }));
  auto r = Get("/stream");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Header.Get("Transfer-Encoding"), "");
  EXPECT_EQ((*r)->TransferEncoding, std::vector<std::string>{"chunked"});
  std::string first(6, '\0');
  ASSERT_FALSE(net::ReadFull(*(*r)->Body, net::AsMutableBytes(first)));
  EXPECT_EQ(first, "first;");
  step.Send(1);
  EXPECT_EQ(Body(*r), "second");
}

TEST_F(Fixture, LargeBodiesBothWays) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    auto body = net::ReadAll(*r.Body);
    ASSERT_TRUE(body.ok());
    w.Header().Set("X-Got", std::to_string(body->size()));
    (void)net::WriteString(w, *body + *body);
  }));
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
  // Known length, then a stream of unknown length (sent chunked).
  auto req = NewRequest(Background(), "POST", "http://svc.test/echo", big);
  auto r = client_.Do(*req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ((*r)->Header.Get("X-Got"), std::to_string(big.size()));
  EXPECT_TRUE(Body(*r) == big + big);
  auto req2 = NewRequest(Background(), "PUT", "http://svc.test/echo", StringBody(big), -1);
  auto r2 = client_.Do(*req2);
  ASSERT_TRUE(r2.ok()) << r2.err().Message();
  EXPECT_EQ((*r2)->Header.Get("X-Got"), std::to_string(big.size()));
  EXPECT_TRUE(Body(*r2) == big + big);
}

TEST_F(Fixture, ContextEndsWhenClientGoesAway) {
  Signal sawCancel;
  Signal entered;
  Start(HandlerFunc([&](ResponseWriter&, Request& r) {
    entered.Close();
    if (!r.Context().Done().WaitFor(10s)) return;
    sawCancel.Close();
  }));
  auto conn = Raw();
  ASSERT_FALSE(net::WriteString(*conn, "GET /wait HTTP/1.1\r\nHost: svc.test\r\n\r\n"));
  ASSERT_TRUE(entered.WaitFor(10s));
  (void)conn->Close();
  EXPECT_TRUE(sawCancel.WaitFor(10s));
}

TEST_F(Fixture, ContextEndsWhenClientGoesAwayAfterQuickRequests) {
  // A connection's watch timer is armed by its first request and moved on while quick ones
  // follow; a slow request after them must still be watched. One connection per case.
  const std::vector<int> quickCounts = {0, 1, 50};
  struct Seen {
    Signal entered, cancelled;
  };
  auto seen = std::make_shared<std::vector<Seen>>(quickCounts.size());
  Start(HandlerFunc([seen](ResponseWriter& w, Request& r) {
    if (!r.URL.Path.starts_with("/wait/")) {
      (void)net::WriteString(w, "ok");
      return;
    }
    Seen& s = (*seen)[size_t(r.URL.Path[6] - '0')];
    s.entered.Close();
    if (r.Context().Done().WaitFor(10s)) s.cancelled.Close();
  }));
  for (size_t c = 0; c < quickCounts.size(); c++) {
    SCOPED_TRACE(quickCounts[c]);
    auto conn = Raw();
    net::BufferedReader br(conn.get(), 4096);
    for (int i = 0; i < quickCounts[c]; i++) {
      ASSERT_FALSE(net::WriteString(*conn, "GET /quick HTTP/1.1\r\nHost: svc.test\r\n\r\n"));
      auto r = ReadResponse(br, nullptr);
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(Body(*r), "ok");
    }
    ASSERT_FALSE(net::WriteString(*conn, "GET /wait/" + std::to_string(c) + " HTTP/1.1\r\nHost: svc.test\r\n\r\n"));
    ASSERT_TRUE((*seen)[c].entered.WaitFor(10s));
    (void)conn->Close();
    EXPECT_TRUE((*seen)[c].cancelled.WaitFor(10s));
  }
}

TEST_F(Fixture, HijackHandsOverConnectionAndBufferedBytes) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    if (r.Header.Get("Upgrade") != "echo") {
      ReplyError(w, "want upgrade", 400);
      return;
    }
    auto h = w.Hijack();
    ASSERT_TRUE(h.ok()) << h.err().Message();
    net::ConnPtr c = net::WithPrefix(h->Conn, h->Buffered);
    (void)net::WriteString(*c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    // Echo until EOF.
    uint8_t buf[256];
    for (;;) {
      auto n = c->Read(buf);
      if (!n.ok()) break;
      (void)c->Write(std::span<const uint8_t>(buf, *n));
    }
    (void)c->Close();
    EXPECT_EQ(w.Write(AsBytes(std::string_view("x"))).err(), ErrHijacked());
  }));
  // Raw: the first protocol bytes ride along with the request head.
  auto conn = Raw();
  ASSERT_FALSE(net::WriteString(*conn, "GET / HTTP/1.1\r\nHost: svc.test\r\nUpgrade: echo\r\nConnection: upgrade\r\n\r\nearly"));
  std::string want = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly";
  std::string got(want.size(), '\0');
  ASSERT_FALSE(net::ReadFull(*conn, net::AsMutableBytes(got)));
  EXPECT_EQ(got, want);
  (void)conn->Close();

  // Through the client: 101 hands over the connection.
  auto req = *NewRequest(Background(), "GET", "http://svc.test/");
  req->Header.Set("Upgrade", "echo");
  req->Header.Set("Connection", "Upgrade");
  auto r = client_.Do(req);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)->StatusCode, 101);
  ASSERT_TRUE((*r)->Upgraded);
  ASSERT_FALSE(net::WriteString(*(*r)->Upgraded, "ping"));
  std::string pong(4, '\0');
  ASSERT_FALSE(net::ReadFull(*(*r)->Upgraded, net::AsMutableBytes(pong)));
  EXPECT_EQ(pong, "ping");
  (void)(*r)->Upgraded->Close();
}

TEST_F(Fixture, BodyLimit) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    auto limited = MaxBytesReader(&w, r.Body, 10);
    auto body = net::ReadAll(*limited);
    if (!body.ok()) {
      EXPECT_NE(As<MaxBytesError>(body.err()), nullptr);
      ReplyError(w, body.err().Message(), StatusRequestEntityTooLarge);
      return;
    }
    (void)net::WriteString(w, *body);
  }));
  auto small = client_.Do(*NewRequest(Background(), "POST", "http://svc.test/", std::string("0123456789")));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(Body(*small), "0123456789");
  auto big = client_.Do(*NewRequest(Background(), "POST", "http://svc.test/", std::string(100000, 'x')));
  ASSERT_TRUE(big.ok()) << big.err().Message();
  EXPECT_EQ((*big)->StatusCode, 413);
  EXPECT_EQ((*big)->Header.Get("Connection"), "close");
  EXPECT_EQ(Body(*big), "http: request body too large\n");
}

TEST_F(Fixture, ExpectContinue) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    if (r.Header.Get("X-Reject") == "1") {
      ReplyError(w, "no", 403);
      return;
    }
    (void)net::WriteString(w, *net::ReadAll(*r.Body));
  }));
  auto conn = Raw();
  ASSERT_FALSE(net::WriteString(*conn, "POST / HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
  std::string cont(25, '\0');
  ASSERT_FALSE(net::ReadFull(*conn, net::AsMutableBytes(cont)));
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE(net::WriteString(*conn, "body"));
  std::string rest = ReadAllOf(*conn);
  EXPECT_NE(rest.find("\r\n\r\nbody"), std::string::npos) << rest;

  // Refused without reading: no 100, and the connection closes after the answer.
  auto c2 = Raw();
  ASSERT_FALSE(net::WriteString(*c2, "POST / HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 4\r\nExpect: 100-continue\r\nX-Reject: 1\r\n\r\n"));
  std::string refused = ReadAllOf(*c2);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
}

TEST_F(Fixture, ShutdownWaitsForActiveRequests) {
  Signal entered, release;
  Start(HandlerFunc([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/slow") {
      entered.Close();
      release.Wait();
    }
    (void)net::WriteString(w, "done");
  }));
  // An idle keep-alive connection and a busy one.
  auto idle = Get("/quick");
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(Body(*idle), "done");
  Result<ResponsePtr> slow = net::ErrEOF();
  std::thread t([&] {
    Transport other;
    auto ln = ln_;
    other.DialContext = [ln](const Context& ctx, std::string_view, std::string_view) {
      return ln->Dial(ctx, "tcp", "svc.test:80");
    };
    auto req = *NewRequest(Background(), "GET", "http://svc.test/slow");
    slow = other.RoundTrip(*req);
    if (slow.ok()) {
      EXPECT_EQ(Body(*slow), "done");
    }
  });
  ASSERT_TRUE(entered.WaitFor(10s));
  Signal shuttingDown;
  server_.RegisterOnShutdown([shuttingDown]() mutable { shuttingDown.Close(); });
  Error shutdownErr = net::ErrEOF();
  std::atomic<bool> shutdownDone{false};
  std::thread sd([&] {
    shutdownErr = server_.Shutdown(Background());
    shutdownDone = true;
  });
  // Shutdown has closed the listeners and now waits for the request in flight.
  ASSERT_TRUE(shuttingDown.WaitFor(10s));
  EXPECT_FALSE(shutdownDone);
  release.Close();
  sd.join();
  t.join();
  EXPECT_FALSE(shutdownErr);
  ASSERT_TRUE(slow.ok()) << slow.err().Message();
  serving_.join();
  EXPECT_EQ(serveErr_, ErrServerClosed());
  // After shutdown, new dials fail.
  EXPECT_FALSE(Get("/quick").ok());
}

TEST_F(Fixture, ShutdownGivesUpWithContext) {
  Signal entered, release;
  Start(HandlerFunc([&](ResponseWriter&, Request&) {
    entered.Close();
    release.Wait();
  }));
  std::thread t([&] { (void)Get("/hang"); });
  ASSERT_TRUE(entered.WaitFor(10s));
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_EQ(server_.Shutdown(ctx), hollin::ErrDeadlineExceeded());
  cancel();
  release.Close();
  (void)server_.Close();
  t.join();
}

TEST_F(Fixture, ClientDeadlinesAndErrors) {
  Signal release, release2;
  Start(HandlerFunc([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/hang") release.WaitFor(10s);
    if (r.URL.Path == "/hang2") release2.WaitFor(10s);
    (void)net::WriteString(w, "x");
  }));
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto req = *NewRequest(ctx, "GET", "http://svc.test/hang");
  auto r = client_.Do(req);
  cancel();
  release.Close();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), hollin::ErrDeadlineExceeded())) << r.err().Message();
  EXPECT_EQ(r.err().Message(), "Get \"http://svc.test/hang\": context deadline exceeded");
  Client timed = client_;
  timed.Timeout = 30ms;
  auto slow = timed.Get("http://svc.test/hang2");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(IsTimeout(slow.err()));
  EXPECT_EQ(slow.err().Message(),
            "Get \"http://svc.test/hang2\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  release2.Close();
  auto bad = client_.Get("ftp://svc.test/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "Get \"ftp://svc.test/\": unsupported protocol scheme \"ftp\"");
  // Everything still works afterwards.
  auto ok = Get("/fine");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Body(*ok), "x");
}

TEST_F(Fixture, Redirects) {
  Start(HandlerFunc([](ResponseWriter& w, Request& r) {
    std::string p = r.URL.Path;
    if (p == "/a") return Redirect(w, r, "/b?x=1", 302);
    if (p == "/b") return (void)net::WriteString(w, r.Method + " b " + r.URL.RawQuery);
    if (p == "/loop") return Redirect(w, r, "/loop", 302);
    if (p == "/post307") return Redirect(w, r, "/b", 307);
    NotFound(w, r);
  }));
  auto r = Get("/a");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(Body(*r), "GET b x=1");
  EXPECT_EQ((*r)->Request->URL.Path, "/b");
  auto loop = Get("/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.err().Message(), "Get \"http://svc.test/loop\": stopped after 10 redirects");
  auto post = client_.Do(*NewRequest(Background(), "POST", "http://svc.test/post307", std::string("data")));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ((*post)->StatusCode, 307);
  Body(*post);
  Client noFollow = client_;
  noFollow.CheckRedirect = [](Request&, const std::vector<RequestPtr>&) { return ErrUseLastResponse(); };
  auto stay = noFollow.Get("http://svc.test/a");
  ASSERT_TRUE(stay.ok());
  EXPECT_EQ((*stay)->StatusCode, 302);
  EXPECT_EQ((*stay)->Header.Get("Location"), "/b?x=1");
  Body(*stay);
}

TEST_F(Fixture, PoolLimitsAndGotConn) {
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "ok"); }));
  transport_->MaxConnsPerHost = 1;
  std::vector<net::Conn*> seen;
  for (int i = 0; i < 3; i++) {
    auto req = *NewRequest(Background(), "GET", "http://svc.test/");
    req->GotConn = [&](const net::ConnPtr& c) { seen.push_back(c.get()); };
    auto r = client_.Do(req);
    ASSERT_TRUE(r.ok());
    Body(*r);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  // With one connection allowed, concurrent requests take turns on it.
  std::vector<std::thread> ts;
  std::atomic<int> okCount{0};
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      auto r = Get("/");
      if (r.ok() && Body(*r) == "ok") okCount++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(okCount.load(), 4);
  EXPECT_EQ(newConns_.load(), 1);
}

TEST_F(Fixture, ServerClosedIdleConnectionIsRetried) {
  Signal dropped;
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "ok"); }),
        [&](Server& s) {
          s.IdleTimeout = 1ms;
          auto count = s.ConnStateHook;
          s.ConnStateHook = [count, dropped](const net::ConnPtr& c, ConnState st) mutable {
            count(c, st);
            if (st == ConnState::Closed) dropped.Close();
          };
        });
  auto r = Get("/");
  ASSERT_TRUE(r.ok());
  Body(*r);
  ASSERT_TRUE(dropped.WaitFor(10s));  // the server dropped the idle connection
  auto again = Get("/");
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(Body(*again), "ok");
}

TEST(Transport, ConnectionClosedWhileIdleIsNotUsedForABody) {
  // Right after the server dropped the pooled connection, a request with a body (which may not
  // be sent twice) must still find it closed and dial afresh, and one without a body, which may
  // try it unprobed, is sent again on a new one. Real TCP: the closed state shows only there.
  // The hook may run for the last connection after Close returns: it owns what it counts.
  struct Counts {
    std::atomic<int> conns{0}, closed{0};
  };
  auto counts = std::make_shared<Counts>();
  std::vector<Signal> dropped(2);
  Server srv;
  srv.IdleTimeout = 1ms;
  srv.Handler = HandlerFunc([](ResponseWriter& w, Request& r) {
    auto b = net::ReadAll(*r.Body);
    (void)net::WriteString(w, r.Method + ":" + b.value_or("<error>"));
  });
  srv.ConnStateHook = [counts, dropped](const net::ConnPtr&, ConnState st) mutable {
    if (st == ConnState::New) counts->conns++;
    if (st == ConnState::Closed) {
      if (int n = counts->closed++; n < 2) dropped[size_t(n)].Close();
    }
  };
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string url = "http://" + (*ln)->AddrPort().String() + "/";
  std::thread serving([&srv, l = *ln] { (void)srv.Serve(l); });
  auto tr = std::make_shared<Transport>();
  Client client;
  client.Transport = tr;
  auto body = [](Result<ResponsePtr> r) -> std::string {
    if (!r.ok()) return "<" + r.err().Message() + ">";
    auto b = net::ReadAll(*(*r)->Body);
    (void)(*r)->Body->Close();
    return b.value_or("<error>");
  };
  EXPECT_EQ(body(client.Get(url)), "GET:");
  ASSERT_TRUE(dropped[0].WaitFor(10s));
  EXPECT_EQ(body(client.Post(url, "text/plain", "payload")), "POST:payload");
  EXPECT_EQ(counts->conns.load(), 2);
  ASSERT_TRUE(dropped[1].WaitFor(10s));
  EXPECT_EQ(body(client.Get(url)), "GET:");
  EXPECT_EQ(counts->conns.load(), 3);
  (void)srv.Close();
  serving.join();
}

TEST_F(Fixture, IdleConnectionsKeepOneTimerEach) {
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "ok"); }));
  auto r = Get("/");
  ASSERT_TRUE(r.ok());
  Body(*r);
  auto& clock = RealClock::Get();
  const size_t before = clock.PendingTimers();
  for (int i = 0; i < 100; i++) {
    auto again = Get("/");
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_EQ(Body(*again), "ok");
  }
  // Each return to the pool re-arms the connection's timer instead of adding one for 90 s.
  EXPECT_LE(clock.PendingTimers(), before + 5);
  EXPECT_EQ(newConns_.load(), 1);
}

TEST_F(Fixture, IdleTimeoutClosesAReusedConnection) {
  Signal closed;
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "ok"); }),
        [&](Server& s) {
          auto count = s.ConnStateHook;
          s.ConnStateHook = [count, closed](const net::ConnPtr& c, ConnState st) mutable {
            count(c, st);
            if (st == ConnState::Closed) closed.Close();
          };
        });
  transport_->IdleConnTimeout = 300ms;
  for (int i = 0; i < 2; i++) {
    auto r = Get("/");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Body(*r), "ok");
  }
  EXPECT_EQ(newConns_.load(), 1);
  ASSERT_TRUE(closed.WaitFor(10s));  // the client let the idle connection go
  auto r = Get("/");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(Body(*r), "ok");
  EXPECT_EQ(newConns_.load(), 2);
}

}  // namespace
}  // namespace hollin::http
