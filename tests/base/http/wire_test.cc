#include "base/http/wire.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/http/request.h"

namespace hollin::http {
namespace {

// Hands out bytes a few at a time, as a network would.
class Trickle final : public net::Reader {
 public:
  Trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (off_ == s_.size()) return net::ErrEOF();
    size_t n = std::min({p.size(), step_, s_.size() - off_});
    memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_, off_ = 0;
};

TEST(Wire, ReadsRequestsWithEveryFraming) {
  struct Case {
    const char* name;
    std::string raw;
    std::string method, target, host, body;
    int64_t contentLength;
    std::string trailerKey;
  };
  std::vector<Case> cases = {
      {"get", "GET /a?b=1 HTTP/1.1\r\nHost: example\r\nUser-Agent: t\r\n\r\n", "GET", "/a?b=1", "example", "", 0, ""},
      {"length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", "h", "hello", 5, ""},
      {"chunked", "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
       "PUT", "/c", "h", "abcde", -1, "X-Sum"},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "h", "", 0, ""},
      {"absolute form", "GET http://proxy.test:8080/a?b HTTP/1.1\r\nHost: ignored\r\n\r\n", "GET",
       "http://proxy.test:8080/a?b", "proxy.test:8080", "", 0, ""},
      {"connect", "CONNECT db.test:5432 HTTP/1.1\r\nHost: db.test:5432\r\n\r\n", "CONNECT", "db.test:5432",
       "db.test:5432", "", 0, ""},
  };
  for (auto& c : cases) {
    for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Trickle t(c.raw, step);
      net::BufferedReader br(&t, 64);
      auto req = ReadRequest(br);
      ASSERT_TRUE(req.ok()) << req.err().Message();
      EXPECT_EQ((*req)->Method, c.method);
      EXPECT_EQ((*req)->RequestURI, c.target);
      EXPECT_EQ((*req)->Host, c.host);
      EXPECT_FALSE((*req)->Header.Has("Host"));
      EXPECT_EQ((*req)->ContentLength, c.contentLength);
      auto body = net::ReadAll(*(*req)->Body);
      ASSERT_TRUE(body.ok()) << body.err().Message();
      EXPECT_EQ(*body, c.body);
      if (!c.trailerKey.empty()) {
        auto* mb = dynamic_cast<net::ReadCloser*>((*req)->Body.get());
        ASSERT_NE(mb, nullptr);
      }
    }
  }
}

TEST(Wire, BadInputFailsClearly) {
  struct Case {
    const char* name;
    std::string raw;
    std::function<bool(const Error&)> want;
    bool inBody;
  };
  auto malformed = [](const Error& e) { return As<wire::MalformedError>(e) != nullptr; };
  std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01\x02\x01\x01\xfc\r\n\r\n", malformed, false},
      {"no version", "GET /\r\nHost: h\r\n\r\n", malformed, false},
      {"bad header", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", malformed, false},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", malformed, false},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       [](const Error& e) { return e == wire::ErrHeadTooLarge(); }, false},
      {"ends in head", "GET / HTTP/1.1\r\nHost:", [](const Error& e) { return e == net::ErrUnexpectedEOF(); }, false},
      {"empty", "", [](const Error& e) { return e == net::ErrEOF(); }, false},
      {"truncated chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
       [](const Error& e) { return e == net::ErrUnexpectedEOF(); }, true},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", malformed, true},
      {"short body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
       [](const Error& e) { return e == net::ErrUnexpectedEOF(); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trickle t(c.raw, 5);
    net::BufferedReader br(&t, 4096);
    auto req = ReadRequest(br, 65536);
    if (!c.inBody) {
      ASSERT_FALSE(req.ok());
      EXPECT_TRUE(c.want(req.err())) << req.err().Message();
      continue;
    }
    ASSERT_TRUE(req.ok()) << req.err().Message();
    auto body = net::ReadAll(*(*req)->Body);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(c.want(body.err())) << body.err().Message();
  }
}

TEST(Wire, BytesAfterTheHeadStayBuffered) {
  // A CONNECT head followed at once by tunnel bytes: the parser takes the head only.
  std::string raw = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01tunnel-bytes";
  net::StringReader sr(raw);
  net::BufferedReader br(&sr, 4096);
  auto req = ReadRequest(br);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(br.TakeBuffered() + *net::ReadAll(br), "\x16\x03\x01tunnel-bytes");

  // Pipelined requests: the second follows once the first body is read.
  std::string two = "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  net::StringReader sr2(two);
  net::BufferedReader br2(&sr2, 4096);
  auto first = ReadRequest(br2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*net::ReadAll(*(*first)->Body), "abc");
  auto second = ReadRequest(br2);
  ASSERT_TRUE(second.ok()) << second.err().Message();
  EXPECT_EQ((*second)->RequestURI, "/2");
}

TEST(Wire, HeadLimitHoldsWhateverIsBuffered) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n";
  for (size_t step : {size_t(3), size_t(4096)}) {
    SCOPED_TRACE(step);
    Trickle t(head, step);
    net::BufferedReader br(&t, 4096);
    auto tooSmall = ReadRequest(br, 64);
    ASSERT_FALSE(tooSmall.ok());
    EXPECT_EQ(tooSmall.err(), wire::ErrHeadTooLarge());
    Trickle t2(head, step);
    net::BufferedReader br2(&t2, 4096);
    EXPECT_TRUE(ReadRequest(br2, head.size()).ok());
  }
}

TEST(Wire, ResponseFraming) {
  struct Case {
    const char* name;
    std::string raw;
    bool head;
    std::string body;
    bool needEOF;
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, "ok", false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, "all of it", true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, "", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "hello", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trickle t(c.raw, 3);
    net::BufferedReader br(&t, 4096);
    wire::Parser p(false);
    if (c.head) p.SkipBody();
    ASSERT_FALSE(p.ReadHead(br, 1 << 20));
    EXPECT_EQ(p.head().needEOF, c.needEOF);
    std::string got;
    uint8_t buf[3];
    for (;;) {
      auto n = p.ReadBody(br, buf);
      if (!n.ok()) {
        EXPECT_EQ(n.err(), net::ErrEOF());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, c.body);
  }
}

// The last chunk arriving a byte at a time once tripped an assertion inside the chunk parser.
TEST(Wire, LastChunkByteByByte) {
  struct Case {
    const char* name;
    std::string body;  // the chunked body after the head
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", "0\r\n\r\n", ""},
      {"leading zeros", "000\r\n\r\n", ""},
      {"extension", "0;x=1\r\n\r\n", ""},
      {"trailer", "0\r\nX-Sum: 0\r\n\r\n", ""},
      {"after data", "2\r\nab\r\n0\r\n\r\n", "ab"},
      {"leading zero data", "01\r\na\r\n0\r\n\r\n", "a"},
  };
  for (auto& c : cases) {
    for (bool request : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (request ? " request" : " response"));
      std::string raw = request ? "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      Trickle t(raw + c.body + "next", 1);
      net::BufferedReader br(&t, 64);
      wire::Parser p(request);
      ASSERT_FALSE(p.ReadHead(br, 1 << 16));
      std::string got;
      uint8_t buf[16];
      for (;;) {
        auto n = p.ReadBody(br, buf);
        if (!n.ok()) {
          EXPECT_EQ(n.err(), net::ErrEOF()) << n.err().Message();
          break;
        }
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(p.Done());
      // Not a byte past the message was taken.
      EXPECT_EQ(br.TakeBuffered() + *net::ReadAll(br), "next");
    }
  }
  // A stream that ends inside the last chunk is cut short, not complete.
  for (std::string cut : {"0", "0\r\n", "0\r\n\r"}) {
    SCOPED_TRACE(cut);
    Trickle t("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cut, 1);
    net::BufferedReader br(&t, 64);
    wire::Parser p(false);
    ASSERT_FALSE(p.ReadHead(br, 1 << 16));
    uint8_t buf[16];
    auto n = p.ReadBody(br, buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.err(), net::ErrUnexpectedEOF());
  }
}

TEST(Wire, ReadResponseLeavesTheRestBuffered) {
  // An upgrade answer followed at once by the new protocol's bytes.
  std::string raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\n"
                    "Connection: Upgrade\r\n\r\n\x01frame-bytes";
  net::StringReader sr(raw);
  net::BufferedReader br(&sr, 4096);
  auto r = ReadResponse(br, nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ((*r)->StatusCode, 101);
  EXPECT_EQ((*r)->Status, "101 Switching Protocols");
  EXPECT_EQ((*r)->Header.Get("Upgrade"), "DERP");
  EXPECT_EQ(br.TakeBuffered() + *net::ReadAll(br), "\x01frame-bytes");

  // A request written into a buffered writer stays there until it is flushed.
  net::Buffer sink;
  net::BufferedWriter bw(&sink, 4096);
  auto req = *NewRequest(Background(), "GET", "https://relay.test/derp");
  req->Header.Set("Upgrade", "DERP");
  ASSERT_FALSE(WriteRequest(bw, *req));
  EXPECT_EQ(sink.Len(), 0u);
  ASSERT_FALSE(bw.Flush());
  EXPECT_EQ(sink.String(), "GET /derp HTTP/1.1\r\nHost: relay.test\r\nUpgrade: DERP\r\nUser-Agent: hollin-http/1.1\r\n\r\n");

  net::StringReader body("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcnext");
  net::BufferedReader br2(&body, 4096);
  auto r2 = ReadResponse(br2, nullptr);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*net::ReadAll(*(*r2)->Body), "abc");
  EXPECT_EQ(br2.TakeBuffered(), "next");
}

// The head a client writes: its own framing and Host over whatever the caller put in the header.
TEST(Wire, RequestHeadOverridesTheCallersFraming) {
  struct Case {
    std::string method, url;
    BodyPtr body;
    int64_t length;
    std::function<void(Request&)> tweak;
    std::string want;
  };
  std::vector<Case> cases = {
      {"POST", "http://x.test/p", StringBody("abc"), 3,
       [](Request& r) {
         r.Host = "h.test";
         r.Header.Set("Host", "evil.test");
         r.Header.Set("Content-Length", "99");
         r.Header.Set("Transfer-Encoding", "chunked");
         r.Header.Set("User-Agent", "");
         r.Header.Set("Connection", "keep-alive");
         r.Header.Add("X-A", "1");
         r.Header.Add("X-A", "2");
         r.Close = true;
       },
       "POST /p HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nContent-Length: 3\r\nX-A: 1\r\nX-A: 2\r\n\r\n"},
      {"GET", "http://x.test/g?q=1", StringBody("hi"), -1, [](Request& r) { r.Header.Set("Zz", "z"); },
       "GET /g?q=1 HTTP/1.1\r\nHost: x.test\r\nTransfer-Encoding: chunked\r\nUser-Agent: hollin-http/1.1\r\nZz: z\r\n\r\n"},
      {"PUT", "http://x.test/", nullptr, 0, [](Request& r) { r.Header.Set("Accept", "*/*"); },
       "PUT / HTTP/1.1\r\nHost: x.test\r\nAccept: */*\r\nContent-Length: 0\r\nUser-Agent: hollin-http/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto req = *NewRequest(Background(), c.method, c.url, c.body, c.length);
    c.tweak(*req);
    net::Buffer sink;
    ASSERT_FALSE(WriteRequest(sink, *req));
    const std::string out = sink.String();
    EXPECT_EQ(out.substr(0, out.find("\r\n\r\n") + 4), c.want);
  }
}

TEST(Wire, Serialize) {
  Header h;
  h.Set("X-B", "two");
  h.Set("Host", "example");
  h.Set("X-A", "evil\r\nInjected: 1");
  std::string head = wire::SerializeRequestHead("GET", "/x", h);
  EXPECT_EQ(head, "GET /x HTTP/1.1\r\nHost: example\r\nX-A: evil  Injected: 1\r\nX-B: two\r\n\r\n");
  EXPECT_EQ(wire::SerializeResponseHead(404, "Not Found", {}, 0), "HTTP/1.0 404 Not Found\r\n\r\n");
  // Values lose surrounding blanks (CR and LF count as such); repeated fields stay together.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"X-Pad", " \t two words\t "}}, "X-Pad: two words\r\n"},
      {{{"X-Crlf", "\r\nlead"}, {"X-Tail", "tail\r\n"}}, "X-Crlf: lead\r\nX-Tail: tail\r\n"},
      {{{"X-Empty", ""}, {"X-Blank", " \t "}}, "X-Blank: \r\nX-Empty: \r\n"},
      {{{"Set-Cookie", "a=1"}, {"Age", "0"}, {"Set-Cookie", "b=2"}}, "Age: 0\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"},
  };
  for (const auto& c : cases) {
    Header fh;
    for (const auto& [k, v] : c.fields) fh.Add(k, v);
    EXPECT_EQ(wire::SerializeResponseHead(200, "OK", fh), "HTTP/1.1 200 OK\r\n" + c.want + "\r\n");
    EXPECT_EQ(wire::SerializeRequestHead("POST", "/p?q=1", fh), "POST /p?q=1 HTTP/1.1\r\n" + c.want + "\r\n");
  }
  EXPECT_EQ(wire::SerializeResponseHead(599, "status code 599", {}), "HTTP/1.1 599 status code 599\r\n\r\n");
  // A field longer than 64 KiB is written whole (it used to throw out of the serializer).
  Header big;
  big.Set("X-Big", std::string(70000, 'a'));
  EXPECT_EQ(wire::SerializeRequestHead("GET", "/", big).size(), 16 + 7 + 70000 + 4);
  EXPECT_EQ(wire::SerializeResponseHead(200, "OK", big).size(), 17 + 7 + 70000 + 4);
  EXPECT_EQ(wire::ChunkHeader(255), "ff\r\n");
  EXPECT_EQ(wire::LastChunk({}), "0\r\n\r\n");
  EXPECT_EQ(wire::LastChunk(Header{{"X-Sum", "1"}}), "0\r\nX-Sum: 1\r\n\r\n");
}

}  // namespace
}  // namespace hollin::http
