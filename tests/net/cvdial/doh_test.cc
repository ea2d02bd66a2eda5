#include <gtest/gtest.h>

#include <atomic>

#include "base/http/server.h"
#include "base/net/io.h"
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

// The reply: one A record 127.0.0.1 for the question.
std::string Answer(const std::string& q) {
  std::string r = q;
  r[2] = char(0x81);
  r[3] = char(0x80);
  r[7] = 1;
  r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1", 16);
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

}  // namespace
}  // namespace hollin::cvdial
