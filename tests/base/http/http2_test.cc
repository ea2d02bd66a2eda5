/*
 * Runs the client and the server against each other over HTTP/2, in clear text on an in-memory
 * listener and, in the last test, over TLS with ALPN. StartH2 starts the Fixture's server and then
 * rewires its transport, so a test calls it before using client_. Handlers run away from the
 * test's thread, so several tests use channels and signals to fix the order of events on the two
 * sides. The counters dials_ and newConns_ show whether requests shared a connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/tls/tls.h"
#include "fixture.h"

namespace hollin::http {
namespace {

// An h2c server (prior knowledge) on an in-memory listener, and the transport the control
// client uses: "https" URLs whose "TLS" dial returns a plain connection, HTTP/2 only.
class H2Test : public Fixture {
 protected:
  // Start must run first: it creates ln_ and transport_, which the lines below copy and change.
  void StartH2(HandlerPtr h) {
    Start(std::move(h), [](Server& s) { s.Protocols.UnencryptedHTTP2 = true; });
    auto ln = ln_;
    // Start has set a dialer for plain connections. Clearing it leaves DialTLSContext as the one
    // dialer that these https requests use.
    transport_->DialContext = nullptr;
    transport_->DialTLSContext = [ln, this](const Context& ctx, std::string_view, std::string_view) {
      dials_++;
      return ln->Dial(ctx, "tcp", "svc.test:80");
    };
    // With HTTP/1 off the transport cannot fall back, so a failure in HTTP/2 shows up as a failed
    // request.
    transport_->Protocols.HTTP1 = false;
    transport_->Protocols.UnencryptedHTTP2 = true;
    // Requests made at the same time must then share one connection as separate streams, which the
    // checks on dials_ rely on.
    transport_->MaxConnsPerHost = 1;
  }
  std::atomic<int> dials_{0};
};

TEST_F(H2Test, RequestsMultiplexOnOneConnection) {
  // The handler uses gate by reference, so the held request has to finish before this test
  // returns.
  Chan<int> gate(16);
  StartH2(HandlerFunc([&](ResponseWriter& w, Request& r) {
    EXPECT_EQ(r.Proto, "HTTP/2.0");
    if (r.URL.Path == "/wait") gate.Recv();
    w.Header().Set("X-Path", r.URL.Path);
    (void)net::WriteString(w, "answer " + r.URL.Path + " " + r.Header.Get("X-Req"));
  }));
  // A request that is held open does not stop others on the same connection.
  std::thread held([&] {
    auto r = client_.Get("https://svc.test/wait");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(Body(*r), "answer /wait ");
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      auto req = *NewRequest(Background(), "GET", "https://svc.test/p" + std::to_string(i));
      req->Header.Set("X-Req", std::to_string(i));
      auto r = client_.Do(req);
      // A failed request is not reported here. It shows up as a count below 8 at the end.
      if (!r.ok()) return;
      EXPECT_EQ((*r)->ProtoMajor, 2);
      EXPECT_EQ((*r)->Header.Get("X-Path"), "/p" + std::to_string(i));
      if (Body(*r) == "answer /p" + std::to_string(i) + " " + std::to_string(i)) ok++;
    });
  }
  // The eight are joined before the gate opens. If the held stream blocked the others, the test
  // would hang here.
  for (auto& t : ts) t.join();
  gate.Send(1);
  held.join();
  EXPECT_EQ(ok.load(), 8);
  // Nine requests, the held one and the eight, went over a single dial.
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(newConns_.load(), 1);
}

TEST_F(H2Test, LargeBodiesBothWaysUnderFlowControl) {
  StartH2(HandlerFunc([](ResponseWriter& w, Request& r) {
    // Stream the body back as it comes, so both directions are busy at once.
    uint8_t buf[32768];
    // The end of the body arrives as an error from Read, so this is also the normal way out of the
    // loop.
    for (;;) {
      auto n = r.Body->Read(buf);
      if (!n.ok()) break;
      ASSERT_TRUE(w.Write(std::span<const uint8_t>(buf, *n)).ok());
    }
  }));
  // 20 MiB is far more than HTTP/2's initial window of 65,535 bytes. The transfer can finish only
  // if both sides keep granting more window as they read.
  std::string big(20 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 >> 7);
  auto req = *NewRequest(Background(), "PUT", "https://svc.test/echo", StringBody(big), -1);
  auto r = client_.Do(req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  std::string got = Body(*r);
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(got == big);
}

// The reset that stops the client's unwanted upload must not overtake the queued response.
TEST_F(H2Test, UnreadBodyStillGetsTheWholeResponse) {
  std::string answer(1 << 20, '\0');
  for (size_t i = 0; i < answer.size(); i++) answer[i] = char(i * 7 >> 3);
  // The handler never touches r.Body, so the client is still sending its 8 MiB when the 1 MiB
  // answer is under way.
  StartH2(HandlerFunc([&](ResponseWriter& w, Request&) { ASSERT_TRUE(net::WriteString(w, answer).ok()); }));
  // Whether a reset overtakes queued data depends on timing, so a single good round would prove
  // little.
  for (int i = 0; i < 5; i++) {
    auto req = *NewRequest(Background(), "PUT", "https://svc.test/up", StringBody(std::string(8 << 20, 'u')), -1);
    auto r = client_.Do(req);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_TRUE(Body(*r) == answer) << "round " << i;
  }
}

TEST_F(H2Test, StreamingFlushAndTrailers) {
  Chan<int> step;
  StartH2(HandlerFunc([&](ResponseWriter& w, Request&) {
    // The name is announced before the first write. The value is set after the body, and the
    // client then finds it in Trailer, not in Header.
    w.Header().Set("Trailer", "X-Checksum");
    (void)net::WriteString(w, "part1;");
    // Flush returns an Error that tests as true when something failed, so ASSERT_FALSE means
    // success here.
    ASSERT_FALSE(w.Flush());
    // The handler stays here until the client has read the first part, so that part can arrive
    // only because of the flush.
    step.Recv();
    (void)net::WriteString(w, "part2");
    w.Header().Set("X-Checksum", "abc");
  }));
  auto r = client_.Get("https://svc.test/");
  ASSERT_TRUE(r.ok());
  // Exactly the six bytes of "part1;". Asking for more would wait for part2, which is not sent
  // until step is signalled, and both sides would be stuck.
  std::string first(6, '\0');
  ASSERT_FALSE(net::ReadFull(*(*r)->Body, net::AsMutableBytes(first)));
  EXPECT_EQ(first, "part1;");
  step.Send(1);
  EXPECT_EQ(Body(*r), "part2");
  // Trailers come after the body, so this is read only once Body has reached the end.
  EXPECT_EQ((*r)->Trailer.Get("X-Checksum"), "abc");
}

TEST_F(H2Test, ClosingTheBodyCancelsTheHandler) {
  Signal cancelled, started;
  StartH2(HandlerFunc([&](ResponseWriter& w, Request& r) {
    (void)net::WriteString(w, "begin");
    EXPECT_FALSE(w.Flush());
    if (r.URL.Path != "/wait") return;
    started.Close();
    // WaitFor gives false on a timeout, so cancelled closes only if the request's context really
    // ended.
    if (r.Context().Done().WaitFor(10s)) cancelled.Close();
  }));
  auto r = client_.Get("https://svc.test/wait");
  ASSERT_TRUE(r.ok());
  // Makes sure the handler is already running and waiting when the body is closed.
  ASSERT_TRUE(started.WaitFor(10s));
  (void)(*r)->Body->Close();
  EXPECT_TRUE(cancelled.WaitFor(10s));
  // The connection goes on serving.
  auto again = client_.Get("https://svc.test/");
  ASSERT_TRUE(again.ok());
  (void)(*again)->Body->Close();
}

TEST_F(H2Test, RequestContextEndsTheStreamOnly) {
  Signal release;
  StartH2(HandlerFunc([&](ResponseWriter& w, Request& r) {
    // Outlasts the client's 50ms deadline, so the request times out while its handler is still
    // busy.
    if (r.URL.Path == "/slow") release.WaitFor(10s);
    (void)net::WriteString(w, "ok");
  }));
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto req = *NewRequest(ctx, "GET", "https://svc.test/slow");
  auto r = client_.Do(req);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), hollin::ErrDeadlineExceeded())) << r.err().Message();
  // Lets the slow handler go at once instead of after its full ten seconds.
  release.Close();
  auto fine = client_.Get("https://svc.test/fast");
  ASSERT_TRUE(fine.ok()) << fine.err().Message();
  EXPECT_EQ(Body(*fine), "ok");
  // The timeout ended one stream only: the second request needed no new dial.
  EXPECT_EQ(dials_.load(), 1);
}

TEST_F(H2Test, ProtocolErrorEndsOnlyThatConnection) {
  std::vector<std::string> logged;
  Mutex mu;
  // Uses Start and not StartH2, so client_ keeps its ordinary dialer and speaks HTTP/1 to the same
  // server that takes the raw HTTP/2 bytes.
  Start(HandlerFunc([](ResponseWriter& w, Request&) { (void)net::WriteString(w, "alive"); }), [&](Server& s) {
    s.Protocols.UnencryptedHTTP2 = true;
    s.ErrorLog = LineLogf([&](std::string_view l) {
      MutexLock g(mu);
      logged.emplace_back(l);
    });
  });
  auto conn = Raw();
  // The preface, then a frame that makes no sense: DATA on stream 0.
  std::string bad = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                    std::string("\x00\x00\x04\x00\x01\x00\x00\x00\x00", 9) + "abcd";
  // The frames contain zero bytes. The length of 9 given to each string keeps them, where a plain
  // literal would end at the first one.
  ASSERT_FALSE(net::WriteString(*conn, bad));
  auto rest = net::ReadAll(*conn);  // settings, GOAWAY, then the end
  ASSERT_TRUE(rest.ok());
  EXPECT_NE(rest->find(std::string("\x07", 1)), std::string::npos);  // a GOAWAY frame type byte
  // An HTTP/1 client still gets answers.
  auto r = Get("/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(*r), "alive");
  // The log line comes from another thread and may be late, so this polls for about a second (100
  // times 10ms). The inner braces release the lock before each sleep so that the logger can take
  // it.
  for (int i = 0; i < 100; i++) {
    {
      MutexLock g(mu);
      if (!logged.empty()) break;
    }
    Sleep(10ms);
  }
  MutexLock g(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("http2: "), std::string::npos) << logged[0];
}

// Fills in the Fixture's members by hand because Start calls Serve and this test needs ServeTLS.
// Since serving_ and serveErr_ are used as usual, TearDown still closes the server and checks its
// result.
TEST_F(Fixture, HTTP2OverTLSWithALPN) {
  auto ss = *tls::GenerateSelfSigned({"svc.test"});
  auto serverCfg = std::make_shared<tls::Config>();
  serverCfg->Certificates = {std::make_shared<tls::KeyPair>(tls::KeyPair{{ss.cert}, ss.key})};
  ln_ = memnet::Listen("svc.test:443");
  server_.Handler = HandlerFunc([](ResponseWriter& w, Request& r) {
    (void)net::WriteString(w, r.Proto + " tls=" + (r.TLS ? r.TLS->NegotiatedProtocol : "none"));
  });
  server_.TLSConfig = serverCfg;
  serving_ = std::thread([this] { serveErr_ = server_.ServeTLS(ln_); });
  for (bool h2 : {true, false}) {
    auto t = std::make_shared<Transport>();
    auto ln = ln_;
    t->DialContext = [ln](const Context& ctx, std::string_view, std::string_view) {
      return ln->Dial(ctx, "tcp", "svc.test:443");
    };
    auto clientCfg = std::make_shared<tls::Config>();
    auto pool = std::make_shared<tls::CertPool>();
    // The certificate signed itself, so it has to be added as a root before the client accepts it.
    pool->AddCert(ss.cert);
    clientCfg->RootCAs = pool;
    t->TLSClientConfig = clientCfg;
    t->ForceAttemptHTTP2 = h2;
    Client c;
    c.Transport = t;
    auto r = c.Get("https://svc.test/");
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // The handler reports what was negotiated. With ForceAttemptHTTP2 off no protocol is agreed,
    // so nothing follows "tls=".
    EXPECT_EQ(Body(*r), h2 ? "HTTP/2.0 tls=h2" : "HTTP/1.1 tls=");
    ASSERT_TRUE((*r)->TLS);
    if (!h2) continue;
    // An upgrade needs HTTP/1.1: it gets a connection of its own that does not offer h2.
    auto up = *NewRequest(Background(), "GET", "https://svc.test/");
    up->Header.Set("Connection", "Upgrade");
    up->Header.Set("Upgrade", "websocket");
    auto ur = c.Do(up);
    ASSERT_TRUE(ur.ok()) << ur.err().Message();
    EXPECT_EQ(Body(*ur), "HTTP/1.1 tls=");
  }
  // A certificate the client does not trust fails with the verifier's reason, not as a timeout.
  auto t = std::make_shared<Transport>();
  auto ln = ln_;
  t->DialContext = [ln](const Context& ctx, std::string_view, std::string_view) {
    return ln->Dial(ctx, "tcp", "svc.test:443");
  };
  auto strict = std::make_shared<tls::Config>();
  // An empty pool trusts no issuer, so the handshake has to fail on the server's certificate.
  strict->RootCAs = std::make_shared<tls::CertPool>();
  t->TLSClientConfig = strict;
  Client c;
  c.Transport = t;
  auto r = c.Get("https://svc.test/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Message().find("certificate signed by unknown authority"), std::string::npos)
      << r.err().Message();
}

}  // namespace
}  // namespace hollin::http
