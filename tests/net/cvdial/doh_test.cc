/*
 * Runs DNS-over-HTTPS exchanges against real local servers started for each test. A query is built
 * by hand in wire format and written to a DoH connection; Write performs the exchange and reports
 * its errors, and Read then hands out the reply. The responder counts its requests, which is how
 * the tests tell a cached answer from a fetched one. Further tests resolve and dial a name through
 * the Dialer and check the responder's own HTTPS mode.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "../../support/child_process.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/tls/tls.h"
#include "base/tls/x509.h"
#include "net/cvdial/cvdial.h"
#include "support/dohserver/sizedreply.h"

namespace hollin::cvdial {
namespace {

// A query for name (type A, class IN) with the given ID.
std::string Query(uint16_t id, const std::string& name) {
  // The 12-byte header, big-endian: the ID, flags with recursion desired set, one question and no
  // other records.
  std::string q = {char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Writes each label behind a one-byte length: exit.test becomes 4 exit 4 test. The cast to char
  // does not check the 63-byte limit on labels, so callers must keep them short.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The root label, type 1 and class 1. The explicit length is needed because the literal starts
  // with a NUL and would otherwise be empty.
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// Whether r answers q (same ID, a response) with 127.0.0.1 as its last record.
bool AnswersLoopback(const std::string& r, const std::string& q) {
  // The size check comes first so that the indexing is in range and the last four bytes lie beyond
  // the length of the question. Bit 0x80 of the third byte marks a response.
  return r.size() > q.size() + 4 && r.substr(0, 2) == q.substr(0, 2) && (uint8_t(r[2]) & 0x80) &&
         r.substr(r.size() - 4) == std::string("\x7f\0\0\1", 4);
}

// The DNS-over-HTTPS responder of tests/support over plain HTTP/1.1, as the exit node's peer API
// speaks it: dnspython builds its answers.
struct Responder {
  testsupport::ChildProcess proc;
  std::string url, base;
  // extra: more arguments (--tls CERT KEY --http2 serves HTTPS).
  explicit Responder(std::string contentType = "application/dns-message", int status = 200,
                     std::vector<std::string> extra = {}) {
    // Falls back to the current directory, so without the variable the test must be started from
    // the source root.
    const char* src = std::getenv("HOLLIN_SOURCE_DIR");
    const int port = testsupport::StartOnFreePort(proc, [&](int port) {
      std::vector<std::string> argv = {"/usr/bin/python3",
                                       std::string(src ? src : ".") + "/tests/support/dohserver/dohserver.py",
                                       "--port", std::to_string(port), "--record", "exit.test=127.0.0.1,::1",
                                       "--record", "exit-only.test=127.0.0.1,::1", "--content-type", contentType,
                                       "--status", std::to_string(status)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    });
    // A constructor cannot use the fatal ASSERT macros, so the test goes on and its later requests
    // fail too.
    if (port == 0) ADD_FAILURE() << "the DoH responder did not start";
    // Any extra arguments switch the URL to https, so they have to include the TLS ones.
    base = Sprintf(extra.empty() ? "http://127.0.0.1:%d" : "https://127.0.0.1:%d", port);
    url = base + "/dns-query";
  }
  // The /dns-query requests it has seen.
  int requests() {
    // Asks the server over a separate client, and gives -1 if the count cannot be fetched, which
    // no expected count equals.
    http::Client c;
    auto r = c.Get(base + "/count");
    if (!r) return -1;
    auto body = net::ReadAll(*(*r)->Body);
    (void)(*r)->Body->Close();
    return body ? std::atoi(body->c_str()) : -1;
  }
};

// A view, not a copy. A temporary string passed inside a Write call lives until that call returns,
// which is long enough.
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
    // Smaller than the 12-byte DNS header, so the reply takes several reads and the connection
    // must remember its position between them.
    uint8_t buf[7];
    for (;;) {
      auto n = c->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.err(), net::ErrEOF()));
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_TRUE(AnswersLoopback(got, q));
  }
  EXPECT_EQ(doh.requests(), 1);
  // The same question with another ID comes from the cache, with that ID.
  std::string q2 = Query(0x4321, "EXIT.test");
  // A new connection with the same cache object, so a hit must come from the cache and not from
  // the connection. The name differs in case too, so the cache key ignores case.
  auto c = NewDoHConn(Background(), doh.url, client, cache);
  ASSERT_TRUE(c->Write(Bytes(q2)));
  uint8_t buf[512];
  auto n = c->Read(buf);
  ASSERT_TRUE(n);
  // The ID is patched to that of the new query, 0x4321 with the high byte first; the stored reply
  // had 0x1234.
  EXPECT_EQ(buf[0], 0x43);
  EXPECT_EQ(buf[1], 0x21);
  EXPECT_EQ(doh.requests(), 1) << "a cache hit sends nothing";
}

// The content type must match exactly, so even a charset parameter is refused. A null cache is
// accepted and turns caching off.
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
    Responder doh(c.contentType, c.status);
    auto conn = NewDoHConn(Background(), doh.url, std::make_shared<http::Client>(), nullptr);
    auto w = conn->Write(Bytes(Query(1, "exit.test")));
    ASSERT_FALSE(w) << c.contentType;
    EXPECT_EQ(w.err().Message(), c.err);
  }
}

// The exit node decides the body's size; a DNS message holds at most 65,535 bytes.
TEST(DoHConn, ReplyBodyIsBounded) {
  testsupport::SizedDoHReplies srv;
  ASSERT_TRUE(srv.ok());
  const std::string q = Query(5, "exit.test");
  auto conn = NewDoHConn(Background(), srv.url(65535), std::make_shared<http::Client>(), nullptr);
  ASSERT_TRUE(conn->Write(Bytes(q)));
  auto all = net::ReadAll(*conn);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 65535u);
  // One byte over the limit, then 64 MiB (64 << 20), which must both end in the same error.
  for (size_t n : {size_t(65536), size_t(64) << 20}) {
    conn = NewDoHConn(Background(), srv.url(n), std::make_shared<http::Client>(), nullptr);
    auto w = conn->Write(Bytes(q));
    ASSERT_FALSE(w) << n;
    EXPECT_EQ(w.err().Message(), "DoH response body exceeds 65535 bytes");
  }
}

// A name only the exit node's DNS answers: both families come back, and the dial races the two
// loopback listeners; a second dial is answered from the cache.
TEST(DoHConn, UserDialResolvesThroughTheExitNode) {
  Responder doh;
  std::shared_ptr<net::TCPListener> l4, l6;
  // The system picks a free IPv4 port and the same number is then tried on ::1. If it is taken
  // there, a new pair is tried, up to 20 times.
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
  // Either family may win the race, so only the port is checked.
  EXPECT_EQ(net::AddrPortOf((*c)->RemoteAddr()).Port(), port);
  (void)(*c)->Close();
  int sent = doh.requests();
  // At least two because the IPv4 and IPv6 addresses are separate questions. The count is taken
  // after the dial, so the next lookup can be compared with it.
  EXPECT_GE(sent, 2);
  auto again = d->userDialResolveAll(Background(), "tcp4", Sprintf("exit-only.test:%d", port));
  ASSERT_TRUE(again);
  // tcp4 keeps just the IPv4 address of the two that the name has.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE((*again)[0].Addr().Is4());
  EXPECT_EQ(doh.requests(), sent) << "answered from the cache";
  (void)d->Close();
  (void)l4->Close();
  (void)l6->Close();
}

// The responder's HTTPS mode, which the DNS forwarder's tests use: HTTP/2 by ALPN.
TEST(DoHResponder, ServesHTTP2OverTLS) {
  auto ss = tls::GenerateSelfSigned({"127.0.0.1"});
  ASSERT_TRUE(ss);
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  // The process ID keeps test runs at the same time out of each other's files.
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/doh." + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  const std::string b64 = Base64Encode(ss->cert->Raw());
  // PEM is the base64 text of the certificate bytes in lines of 64 characters; the last line may
  // be shorter.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  std::ofstream(dir + "/cert.pem") << pem;
  std::ofstream(dir + "/key.pem") << *ss->key.MarshalPEM();
  Responder doh("application/dns-message", 200, {"--tls", dir + "/cert.pem", dir + "/key.pem", "--http2"});
  auto tr = std::make_shared<http::Transport>();
  tr->ForceAttemptHTTP2 = true;
  auto cfg = std::make_shared<tls::Config>();
  auto roots = std::make_shared<tls::CertPool>();
  // The certificate is self-signed, so it has to be its own root for verification to succeed.
  roots->AddCert(ss->cert);
  cfg->RootCAs = roots;
  tr->TLSClientConfig = cfg;
  http::Client c;
  c.Transport = tr;
  const std::string q = Query(7, "exit.test");
  auto r = c.Post(doh.url, "application/dns-message", q);
  ASSERT_TRUE(r) << r.err().Message();
  // Proves that HTTP/2 was negotiated; a fallback to HTTP/1.1 would still return 200.
  EXPECT_EQ((*r)->ProtoMajor, 2);
  EXPECT_EQ((*r)->StatusCode, 200);
  auto body = net::ReadAll(*(*r)->Body);
  (void)(*r)->Body->Close();
  ASSERT_TRUE(body);
  EXPECT_TRUE(AnswersLoopback(*body, q));
  tr->CloseIdleConnections();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hollin::cvdial
