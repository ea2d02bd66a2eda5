#include <gtest/gtest.h>

#include <atomic>

#include "base/http/server.h"
#include "base/net/io.h"
#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/net/sock.h"
#include "net/cvdial/cvdial.h"

namespace hollin::cvdial {
namespace {

// A query for name (type A, class IN) with the given ID.
std::string Query(uint16_t id, const std::string& name) {
  std::string q = {char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// The reply: 127.0.0.1 for an A question, ::1 for AAAA, nothing else.
std::string Answer(const std::string& q) {
  std::string r = q;
  r[2] = char(0x81);
  r[3] = char(0x80);
  if (q.size() < 17) return r;
  uint8_t qtype = uint8_t(q[q.size() - 3]);
  if (qtype == 1) {
    r[7] = 1;
    r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1", 16);
  } else if (qtype == 28) {
    r[7] = 1;
    r += std::string("\xc0\x0c\0\x1c\0\1\0\0\0\x3c\0\x10", 12) + std::string(15, '\0') + "\x01";
  }
  return r;
}

// A DNS-over-HTTPS responder over plain HTTP/1.1, as the exit node's peer API speaks it.
struct Responder {
  std::atomic<int> requests{0};
  std::string contentType = "application/dns-message";
  int status = 200;
  http::Server server;
  WaitGroup wg;
  std::string url;
  Responder() {
    auto ln = *net::Listen("tcp", "127.0.0.1:0");
    url = "http://" + ln->Addr()->String() + "/dns-query";
    server.Handler = http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) {
      requests++;
      auto body = net::ReadAll(*r.Body);
      if (r.Method != "POST" || r.Header.Get("Content-Type") != "application/dns-message" || !body) {
        w.WriteHeader(400);
        return;
      }
      w.Header().Set("Content-Type", contentType);
      w.WriteHeader(status);
      (void)net::WriteString(w, Answer(*body));
    });
    wg.Go("doh", [this, ln] { (void)server.Serve(ln); });
  }
  ~Responder() {
    (void)server.Close();
    wg.Wait();
  }
};

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DoHConn, ExchangesAndCaches) {
  Responder doh;
  auto cache = std::make_shared<dnscache::MessageCache>();
  auto client = std::make_shared<http::Client>();
  std::string q = Query(0x1234, "exit.test");
  {
    auto c = NewDoHConn(Background(), doh.url, client, cache);
    ASSERT_EQ(*c->Write(Bytes(q)), q.size());
    // Read in small pieces, then end of stream.
    std::string got;
    uint8_t buf[7];
    for (;;) {
      auto n = c->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.err(), net::ErrEOF()));
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, Answer(q));
  }
  EXPECT_EQ(doh.requests.load(), 1);
  // The same question with another ID comes from the cache, with that ID.
  std::string q2 = Query(0x4321, "EXIT.test");
  auto c = NewDoHConn(Background(), doh.url, client, cache);
  ASSERT_TRUE(c->Write(Bytes(q2)));
  uint8_t buf[512];
  auto n = c->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[0], 0x43);
  EXPECT_EQ(buf[1], 0x21);
  EXPECT_EQ(doh.requests.load(), 1) << "a cache hit sends nothing";
}

TEST(DoHConn, RefusesBadResponses) {
  struct Case {
    std::string contentType;
    int status;
    std::string err;
  } cases[] = {
      {"application/dns-message; charset=utf-8", 200,
       "unexpected response Content-Type \"application/dns-message; charset=utf-8\""},
      {"application/dns-message", 502, "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    Responder doh;
    doh.contentType = c.contentType;
    doh.status = c.status;
    auto conn = NewDoHConn(Background(), doh.url, std::make_shared<http::Client>(), nullptr);
    auto w = conn->Write(Bytes(Query(1, "exit.test")));
    ASSERT_FALSE(w) << c.contentType;
    EXPECT_EQ(w.err().Message(), c.err);
  }
}

// A name only the exit node's DNS answers: both families come back, and the dial races the two
// loopback listeners; a second dial is answered from the cache.
TEST(DoHConn, UserDialResolvesThroughTheExitNode) {
  Responder doh;
  std::shared_ptr<net::TCPListener> l4, l6;
  for (int i = 0; i < 20 && !l6; i++) {
    l4 = *net::Listen("tcp", "127.0.0.1:0");
    auto r6 = net::Listen("tcp6", net::JoinHostPort("::1", std::to_string(net::AddrPortOf(l4->Addr()).Port())));
    if (r6) l6 = *r6;
  }
  ASSERT_TRUE(l6) << "no port free on both loopbacks";
  uint16_t port = net::AddrPortOf(l4->Addr()).Port();
  auto d = std::make_shared<Dialer>();
  d->SetExitDNSDoH(doh.url);
  auto addrs = d->userDialResolveAll(Background(), "tcp", Sprintf("exit-only.test:%d", port));
  ASSERT_TRUE(addrs) << addrs.err().Message();
  ASSERT_EQ(addrs->size(), 2u);
  auto c = d->UserDial(Background(), "tcp", Sprintf("exit-only.test:%d", port));
  ASSERT_TRUE(c) << c.err().Message();
  EXPECT_EQ(net::AddrPortOf((*c)->RemoteAddr()).Port(), port);
  (void)(*c)->Close();
  int sent = doh.requests.load();
  EXPECT_GE(sent, 2);
  auto again = d->userDialResolveAll(Background(), "tcp4", Sprintf("exit-only.test:%d", port));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE((*again)[0].Addr().Is4());
  EXPECT_EQ(doh.requests.load(), sent) << "answered from the cache";
  (void)d->Close();
  (void)l4->Close();
  (void)l6->Close();
}

}  // namespace
}  // namespace hollin::cvdial
