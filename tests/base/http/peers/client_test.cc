// The HTTP client against servers that are not ours: Python's http.server and scripted sockets.
#include <gtest/gtest.h>

#include <thread>

#include "base/http/client.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "peers.h"

namespace hollin::http {
namespace {

using namespace peers;

TEST(ClientPeers, PythonHTTPServer) {
  if (!Have("/usr/bin/python3")) GTEST_SKIP();
  // Declared before the process, so it is destroyed after it and the directory outlives the server
  // that reads from it.
  TempDir dir;
  std::string file(3 << 20, '\0');
  for (size_t i = 0; i < file.size(); i++) file[i] = char('A' + i % 26);
  dir.Write("file.bin", file);
  uint16_t port = FreePort();
  Process py("/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory " + dir.path() + " " + std::to_string(port),
             dir.File("py.log"));
  // The server starts in its own time, so a request sent before it listens would be refused. Its
  // log is printed if it never comes up.
  ASSERT_TRUE(WaitListening(port)) << py.Log();
  Client c;
  auto r = c.Get("http://127.0.0.1:" + std::to_string(port) + "/file.bin");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ((*r)->StatusCode, 200);
  EXPECT_EQ((*r)->ContentLength, int64_t(file.size()));
  auto body = net::ReadAll(*(*r)->Body);
  (void)(*r)->Body->Close();
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(*body == file);
  auto missing = c.Get("http://127.0.0.1:" + std::to_string(port) + "/nope");
  // A 404 is a normal response to the client and not an error, so the result is still ok.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->StatusCode, 404);
  (void)(*missing)->Body->Close();
}

// A socket server that answers each connection with a fixed script.
class Scripted {
 public:
  // Needs at least one answer, since the last index is computed as size() - 1. The socket listens
  // before the thread starts, so URL can be used as soon as the constructor returns. Port 0 lets
  // the system pick a free port.
  explicit Scripted(std::vector<std::string> answers) : answers_(std::move(answers)) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    thread_ = std::thread([this] {
      // Counts connections, not requests: each connection gets one answer and is then closed.
      for (size_t i = 0;; i++) {
        auto c = ln_->Accept();
        // Accept fails once the destructor has closed the listener, and that ends the thread.
        if (!c.ok()) return;
        net::BufferedReader br(c->get(), 4096);
        // Read one request head (and a small body by Content-Length).
        std::string head;
        // Reads up to the blank line that ends a request head. If the client goes away first, what
        // has arrived so far is recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto b = br.ReadByte();
          if (!b.ok()) break;
          head += char(*b);
        }
        {
          // Requests reads the list from the test's thread. The head is stored before the answer
          // is written, so a client that has its answer will find its request in the list.
          MutexLock l(mu_);
          requests_.push_back(head);
        }
        // Once the script runs out, the last answer repeats. With one answer, the second
        // connection has i = 1 and min(1, 0) = 0, so it gets that answer again.
        const std::string& a = answers_[std::min(i, answers_.size() - 1)];
        (void)net::WriteString(**c, a);
        // Without a Content-Length the body may end only where the connection does, so it is
        // closed at once.
        if (a.find("Connection: close") != std::string::npos || a.find("Content-Length") == std::string::npos) {
          (void)(*c)->Close();
        } else {
          // Keep-alive, then drop it as servers do after an idle while.
          EXPECT_FALSE((*c)->SetReadDeadline(Now().Add(50ms)));
          // The read returns when the client sends or closes, or after 50ms. A second request on
          // this connection would get no answer.
          uint8_t x;
          (void)(*c)->Read(std::span<uint8_t>(&x, 1));
          (void)(*c)->Close();
        }
      }
    });
  }
  ~Scripted() {
    (void)ln_->Close();
    // The listener has to be closed first, or the thread would stay in Accept and the join would
    // never return.
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + ln_->Addr()->String() + path; }
  std::vector<std::string> Requests() {
    MutexLock l(mu_);
    return requests_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> answers_;
  std::shared_ptr<net::TCPListener> ln_;
  std::thread thread_;
};

TEST(ClientPeers, FramingsFromTheWire) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    std::string trailer;
  };
  // The chunks of 4 and 5 bytes join to "Wikipedia". The 103 is an interim response, so the client
  // skips it and returns the 201 that follows. The HTTP/1.0 answer gives no length, so its body
  // runs until the connection closes.
  std::vector<Case> cases = {
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n",
       200, "Wikipedia", "9"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread until the end", 200, "read until the end", ""},
      {"informational first", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", ""},
      {"http/1.0", "HTTP/1.0 404 Not Found\r\n\r\ngone", 404, "gone", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s({c.answer});
    Client cl;
    // A transport of its own for each case, so no connection carries over from the one before.
    cl.Transport = std::make_shared<Transport>();
    auto r = cl.Get(s.URL("/x"));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->StatusCode, c.status);
    // The body is read to its end before the trailer is checked, because the trailer follows the
    // last chunk.
    auto body = net::ReadAll(*(*r)->Body);
    ASSERT_TRUE(body.ok()) << body.err().Message();
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ((*r)->Trailer.Get("X-Sum"), c.trailer);
    (void)(*r)->Body->Close();
  }
}

TEST(ClientPeers, BrokenAnswersFailClearly) {
  struct Case {
    const char* name;
    std::string answer;
    // Tells where the failure shows: in Get itself, or only when the body is read after a good
    // head.
    bool headFails;
    std::string err;
  };
  // The truncated answers promise more than they send: 100 bytes against the 5 of "short", and a
  // chunk of 20, which is hexadecimal for 32, against 3. Both must end in an error, not in a short
  // body.
  std::vector<Case> cases = {
      {"not http", "SSH-2.0-OpenSSH_9\r\n\r\n", true, "net/http: malformed HTTP message"},
      {"closed at once", "", true, "EOF"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", false, "unexpected EOF"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n20\r\nabc", false,
       "unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s({c.answer});
    Client cl;
    cl.Transport = std::make_shared<Transport>();
    auto r = cl.Get(s.URL("/"));
    if (c.headFails) {
      ASSERT_FALSE(r.ok());
      // Searched for and not compared whole, because Get puts the method and URL in front of the
      // cause.
      EXPECT_NE(r.err().Message().find(c.err), std::string::npos) << r.err().Message();
      continue;
    }
    ASSERT_TRUE(r.ok());
    auto body = net::ReadAll(*(*r)->Body);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.err().Message(), c.err);
  }
}

TEST(ClientPeers, ReusesAndRecoversConnections) {
  // The answer has a length and does not ask to close, so the client may keep the connection after
  // reading it. Scripted drops it after 50ms, well within the 100ms sleep below.
  Scripted s({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"});
  Client cl;
  auto t = std::make_shared<Transport>();
  cl.Transport = t;
  auto one = cl.Get(s.URL("/1"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*net::ReadAll(*(*one)->Body), "a");
  (void)(*one)->Body->Close();
  // The server drops the idle connection; the next request goes on a new one without an error.
  Sleep(100ms);
  auto two = cl.Get(s.URL("/2"));
  ASSERT_TRUE(two.ok()) << two.err().Message();
  EXPECT_EQ(*net::ReadAll(*(*two)->Body), "a");
  (void)(*two)->Body->Close();
  ASSERT_GE(s.Requests().size(), 2u);
  // The port differs from run to run, so the comparison stops at the colon before it.
  EXPECT_EQ(s.Requests()[0].rfind("GET /1 HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << s.Requests()[0];
}

TEST(ClientPeers, ThroughProxies) {
  // A forwarding proxy gets the absolute form and the credentials.
  Scripted fwd({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
  auto t = std::make_shared<Transport>();
  t->Proxy = ProxyURL(*URL::Parse("http://user:pass@" + fwd.URL("").substr(7)));
  Client cl;
  cl.Transport = t;
  auto r = cl.Get("http://example.test/x?y=1");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(*net::ReadAll(*(*r)->Body), "ok");
  (void)(*r)->Body->Close();
  ASSERT_EQ(fwd.Requests().size(), 1u);
  EXPECT_EQ(fwd.Requests()[0].rfind("GET http://example.test/x?y=1 HTTP/1.1\r\n", 0), 0u) << fwd.Requests()[0];
  // Basic credentials are the proxy URL's user and password joined by a colon, in base64.
  EXPECT_NE(fwd.Requests()[0].find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  EXPECT_NE(fwd.Requests()[0].find("Host: example.test\r\n"), std::string::npos);

  // A tunnelling proxy that refuses: the status text is the error.
  Scripted refusing({"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  auto t2 = std::make_shared<Transport>();
  t2->Proxy = ProxyURL(*URL::Parse(refusing.URL("")));
  t2->ProxyConnectHeader.Set("X-Tunnel", "1");
  Client c2;
  c2.Transport = t2;
  // An https request needs a tunnel, so the client sends CONNECT first. The proxy refuses, so no
  // TLS handshake is attempted and example.test is never reached.
  auto no = c2.Get("https://example.test/");
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.err().Message(), "Get \"https://example.test/\": Proxy Authentication Required");
  ASSERT_EQ(refusing.Requests().size(), 1u);
  // CONNECT names a host and port, and 443 is filled in as the default for https.
  EXPECT_EQ(refusing.Requests()[0].rfind("CONNECT example.test:443 HTTP/1.1\r\n", 0), 0u) << refusing.Requests()[0];
  EXPECT_NE(refusing.Requests()[0].find("X-Tunnel: 1\r\n"), std::string::npos);

  // Per-CONNECT hooks: their Proxy-Authorization replaces the URL's; the response is seen.
  Scripted hooked({"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"});
  auto t3 = std::make_shared<Transport>();
  // The URL has credentials on purpose: without the hook they would be sent as Basic, which the
  // check for "Basic" below rules out.
  t3->Proxy = ProxyURL(*URL::Parse("http://user:pass@" + hooked.URL("").substr(7)));
  t3->GetProxyConnectHeader = [](const Context&, const URL& proxy, std::string_view target) -> Result<Header> {
    Header h;
    // Puts both arguments into the value, so that the header on the wire shows what the hook was
    // given: the target with its port, and the proxy's host without one.
    h.Set("Proxy-Authorization", "Bearer for " + std::string(target) + " via " + proxy.Hostname());
    return h;
  };
  ProxyConnectResponse seen;
  // Called for the refusal too. It reports no error of its own, yet Get still fails because of the
  // 407.
  t3->OnProxyConnectResponse = [&](const Context&, const URL&, const ProxyConnectResponse& res) -> Error {
    seen = res;
    return {};
  };
  Client c3;
  c3.Transport = t3;
  ASSERT_FALSE(c3.Get("https://example.test/").ok());
  ASSERT_EQ(hooked.Requests().size(), 1u);
  EXPECT_NE(hooked.Requests()[0].find("Proxy-Authorization: Bearer for example.test:443 via 127.0.0.1\r\n"),
            std::string::npos)
      << hooked.Requests()[0];
  EXPECT_EQ(hooked.Requests()[0].find("Basic"), std::string::npos) << hooked.Requests()[0];
  EXPECT_EQ(seen.Target, "example.test:443");
  EXPECT_EQ(seen.StatusCode, 407);
  EXPECT_EQ(seen.Status, "407 Proxy Authentication Required");
  // The hook also sees the headers that went out with the CONNECT, including the one that replaced
  // the URL's credentials.
  EXPECT_EQ(seen.Sent.Get("Proxy-Authorization"), "Bearer for example.test:443 via 127.0.0.1");
}

}  // namespace
}  // namespace hollin::http
