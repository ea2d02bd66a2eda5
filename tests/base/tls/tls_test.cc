/*
 * Exercises the TLS layer by running a real client and a real server against each other inside one
 * process. Throwaway self-signed identities supply certificates and trust pools, and Pair takes
 * two configs, runs both handshakes at once over an in-memory connection and hands back both
 * errors with both connections. Tests check those errors first and then use the connections for
 * data, deadlines and closing. An Error that converts to true is a failure, so ASSERT_FALSE on one
 * means success. Some tests build their connections directly, because they need a real socket or a
 * peer that speaks no TLS.
 */
#include "base/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/net/sock.h"
#include "net/memnet/memnet.h"

namespace hollin::tls {
namespace {

using namespace std::chrono_literals;

// One side's certificate and key, with a pool holding just that certificate. Handing a peer this
// pool makes the identity trusted; handing it another identity's pool makes it unknown.
struct Identity {
  KeyPairPtr pair;
  std::shared_ptr<CertPool> pool;  // trusts this identity
};

Identity SelfSignedIdentity(std::vector<std::string> hosts) {
  auto ss = GenerateSelfSigned(hosts);
  EXPECT_TRUE(ss.ok());
  Identity id;
  // The chain has a single entry, the certificate itself, with no intermediates. Peers therefore
  // see one certificate and can verify it only if it is in their own pool.
  id.pair = std::make_shared<KeyPair>(KeyPair{{ss->cert}, ss->key});
  id.pool = std::make_shared<CertPool>();
  id.pool->AddCert(ss->cert);
  return id;
}

// A client that trusts a self-signed "server.test", and that server.
std::pair<Config, Config> ServerTestConfigs() {
  Identity srv = SelfSignedIdentity({"server.test"});
  Config cc;
  cc.ServerName = "server.test";
  // The configs hold shared pointers to the pool and the pair, so both outlive the local srv.
  cc.RootCAs = srv.pool;
  Config sc;
  sc.Certificates = {srv.pair};
  return {cc, sc};
}

// The outcome of both sides. The connections are filled in even when a handshake fails, so a test
// can check how a failed one behaves afterwards.
struct HandshakeResult {
  Error client, server;
  std::shared_ptr<Conn> c, s;
};

// Each handshake waits for messages from the other side, so the server gets its own thread; run
// one after the other, they would block. The configs are copied, which lets callers reuse them
// across a loop.
HandshakeResult Pair(const Config& clientCfg, const Config& serverCfg) {
  auto [a, b] = memnet::NewConn("tls", memnet::kBufferSize);
  HandshakeResult r;
  r.c = Conn::Client(a, std::make_shared<Config>(clientCfg));
  r.s = Conn::Server(b, std::make_shared<Config>(serverCfg));
  std::thread st([&] {
    r.server = r.s->Handshake();
    if (r.server) (void)r.s->NetConn()->Close();  // a failed server gives up on the connection
  });
  r.client = r.c->Handshake();
  // The same in the other direction: a server still waiting for the failed client must see the
  // connection end, or the join below could hang.
  if (r.client) (void)r.c->NetConn()->Close();
  // The server thread writes into r by reference, so it has to finish before r is returned or its
  // error read.
  st.join();
  return r;
}

// Reads exactly n bytes, however many records they span, and blocks until they arrive. Asking for
// more than the peer sends before closing gives an error, not a short string.
std::string ReadN(net::Reader& r, size_t n) {
  std::string s(n, '\0');
  Error e = net::ReadFull(r, net::AsMutableBytes(s));
  EXPECT_FALSE(e) << e.Message();
  return s;
}

TEST(TLS, HandshakeAndData) {
  Identity srv = SelfSignedIdentity({"server.test"});
  Config cc;
  cc.ServerName = "server.test";
  cc.RootCAs = srv.pool;
  // The client prefers h2, but the server offers only http/1.1, so the single protocol in common
  // must be chosen.
  cc.NextProtos = {"h2", "http/1.1"};
  Config sc;
  sc.Certificates = {srv.pair};
  sc.NextProtos = {"http/1.1"};
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client) << r.client.Message();
  ASSERT_FALSE(r.server) << r.server.Message();
  ConnectionState cs = r.c->State();
  EXPECT_TRUE(cs.HandshakeComplete);
  EXPECT_EQ(cs.Version, VersionTLS13);
  EXPECT_EQ(cs.NegotiatedProtocol, "http/1.1");
  ASSERT_EQ(cs.PeerCertificates.size(), 1u);
  EXPECT_TRUE(cs.PeerCertificates[0]->Equal(*srv.pair->Leaf()));
  // The self-signed certificate is its own root, so verification finds one chain. The pinning test
  // below shows the contrast: no chains when the library's check is off.
  ASSERT_EQ(cs.VerifiedChains.size(), 1u);
  EXPECT_EQ(r.s->State().ServerName, "server.test");

  ASSERT_FALSE(net::WriteString(*r.c, "hello server"));
  EXPECT_EQ(ReadN(*r.s, 12), "hello server");
  ASSERT_FALSE(net::WriteString(*r.s, "hello client"));
  EXPECT_EQ(ReadN(*r.c, 12), "hello client");
  // close_notify reads as a clean end.
  ASSERT_FALSE(r.c->Close());
  uint8_t buf[8];
  auto eof = r.s->Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.err(), net::ErrEOF());
}

// Most cases copy the working pair and change one setting, so the failure can come from nothing
// else. Both sides must fail each time: one finds the problem, the other learns of it from an
// alert or a closed connection.
TEST(TLS, HandshakeFailures) {
  const std::pair<Config, Config> configs = ServerTestConfigs();
  const Config& good = configs.first;
  const Config& serverCfg = configs.second;
  Identity other = SelfSignedIdentity({"other.test"});

  struct Case {
    const char* name;
    Config client, server;
    // An empty prefix matches every message, so it also leaves the client's text open.
    std::string clientErr;  // prefix
    std::string serverErr;  // prefix; empty: any failure
  };
  std::vector<Case> cases;
  {
    Config c = good;
    // The name still matches; only the trust anchor is wrong.
    c.RootCAs = other.pool;
    cases.push_back({"unknown authority", c, serverCfg,
                     "tls: failed to verify certificate: x509: certificate signed by unknown authority",
                     "remote error: tls: bad certificate"});
  }
  {
    Config c = good;
    c.ServerName = "wrong.test";
    cases.push_back({"wrong name", c, serverCfg,
                     "tls: failed to verify certificate: x509: certificate is valid for server.test, not wrong.test",
                     "remote error: tls: bad certificate"});
  }
  {
    Config c = good;
    // The client stops at TLS 1.2 and the server starts at 1.3, so the ranges don't overlap.
    c.MaxVersion = VersionTLS12;
    Config s = serverCfg;
    s.MinVersion = VersionTLS13;
    cases.push_back({"no common version", c, s, "", ""});
  }
  {
    Config c = good;
    // Both sides name protocols but share none. The server detects it and sends an alert, which is
    // why the client's text starts with "remote error".
    c.NextProtos = {"h2"};
    Config s = serverCfg;
    s.NextProtos = {"acme-tls/1"};
    cases.push_back({"no common protocol", c, s, "remote error: tls: no application protocol",
                     "tls: client requested unsupported application protocols ([h2])"});
  }
  {
    Config c = good;
    // The certificate itself would pass here, so the callback's own error must come through as the
    // handshake's.
    c.VerifyConnection = [](const ConnectionState&) { return NewError("policy says no"); };
    cases.push_back({"verify connection", c, serverCfg, "policy says no", ""});
  }
  {
    // With neither Certificates nor GetCertificate set, the server knows the exact cause, while
    // the client is told only of an internal error.
    Config s;
    cases.push_back({"server without certificate", good, s, "remote error: tls: internal error",
                     "tls: no certificates configured"});
  }
  {
    Config c;
    cases.push_back({"client without name", c, serverCfg,
                     "tls: either ServerName or InsecureSkipVerify must be specified", ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Pair(c.client, c.server);
    ASSERT_TRUE(r.client);
    ASSERT_TRUE(r.server);
    // Searching backwards from position 0 can only match at the start, so the result is 0 for a
    // matching prefix and npos otherwise.
    EXPECT_EQ(r.client.Message().rfind(c.clientErr, 0), 0u) << r.client.Message();
    if (!c.serverErr.empty()) {
      EXPECT_EQ(r.server.Message().rfind(c.serverErr, 0), 0u) << r.server.Message();
    }
    // The failure sticks.
    uint8_t b[1];
    EXPECT_FALSE(r.c->Read(b).ok());
  }
}

// With InsecureSkipVerify the library does not check the chain, and VerifyPeerCertificate alone
// decides. No RootCAs are set, so acceptance rests on the hash of the presented certificate.
TEST(TLS, PinnedCertificateWithoutRoots) {
  Identity srv = SelfSignedIdentity({"relay.test"});
  std::string pin = srv.pair->Leaf()->SHA256Hex();
  struct Case {
    std::string pin;
    bool ok;
  };
  // The second pin has the length of a SHA-256 in hex, 32 bytes as 64 digits, but does not match.
  for (const Case& k : std::vector<Case>{{pin, true}, {std::string(64, '0'), false}}) {
    Config cc;
    cc.ServerName = "relay.test";
    cc.InsecureSkipVerify = true;
    std::vector<size_t> seenChains;
    cc.VerifyPeerCertificate = [&, want = k.pin](const std::vector<std::string>& raw,
                                                 const std::vector<std::vector<CertPtr>>& chains) -> Error {
      seenChains.push_back(chains.size());
      // Only raw[0] is hashed, so a longer list would carry certificates the pin says nothing
      // about.
      if (raw.size() != 1) return NewError("unexpected multiple certs presented");
      auto c = Cert::ParseDER(raw[0]);
      if (!c.ok() || (*c)->SHA256Hex() != want) return NewError("cert hash does not match expected cert hash");
      return {};
    };
    Config sc;
    sc.Certificates = {srv.pair};
    auto r = Pair(cc, sc);
    EXPECT_EQ(!r.client, k.ok) << r.client.Message();
    if (!k.ok) {
      EXPECT_EQ(r.client.Message(), "cert hash does not match expected cert hash");
    }
    // The callback must run once in both cases, also when it rejects.
    ASSERT_EQ(seenChains.size(), 1u);
    EXPECT_EQ(seenChains[0], 0u);  // the library verified nothing
  }
}

// The server holds both certificates and the client trusts only the one it names. Had the server
// always sent its first, the "b.test" round would fail verification.
TEST(TLS, ServerPicksCertificateBySNI) {
  Identity a = SelfSignedIdentity({"a.test"});
  Identity b = SelfSignedIdentity({"b.test"});
  for (std::string name : {"a.test", "b.test"}) {
    SCOPED_TRACE(name);
    Config cc;
    cc.ServerName = name;
    cc.RootCAs = name == "a.test" ? a.pool : b.pool;
    Config sc;
    sc.Certificates = {a.pair, b.pair};
    auto r = Pair(cc, sc);
    EXPECT_FALSE(r.client) << r.client.Message();
  }
  // GetCertificate sees the name and the offered protocols.
  ClientHelloInfo seen;
  Config cc;
  cc.ServerName = "b.test";
  cc.RootCAs = b.pool;
  cc.NextProtos = {"acme-tls/1", "http/1.1"};
  Config sc;
  // Certificates stays empty, so the callback is the only source. Pair joins the server thread
  // before returning, which makes seen ready to read.
  sc.GetCertificate = [&](const ClientHelloInfo& hi) -> Result<KeyPairPtr> {
    seen = hi;
    return b.pair;
  };
  auto r = Pair(cc, sc);
  EXPECT_FALSE(r.client) << r.client.Message();
  EXPECT_EQ(seen.ServerName, "b.test");
  EXPECT_EQ(seen.SupportedProtos, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));
}

// Runs the client authentication modes with a known, an unknown and an absent client certificate.
// ClientCAs holds only cli, so stranger can pass only where verification is not asked for.
TEST(TLS, ClientCertificates) {
  Identity srv = SelfSignedIdentity({"server.test"});
  Identity cli = SelfSignedIdentity({"client.test"});
  Identity stranger = SelfSignedIdentity({"stranger.test"});
  struct Case {
    const char* name;
    // Null means that the client offers no certificate.
    KeyPairPtr offered;
    ClientAuthType mode;
    bool ok;
  };
  std::vector<Case> cases = {
      {"verified", cli.pair, ClientAuthType::RequireAndVerifyClientCert, true},
      {"unknown client", stranger.pair, ClientAuthType::RequireAndVerifyClientCert, false},
      {"missing", nullptr, ClientAuthType::RequireAndVerifyClientCert, false},
      {"any accepted", stranger.pair, ClientAuthType::RequireAnyClientCert, true},
      {"optional absent", nullptr, ClientAuthType::VerifyClientCertIfGiven, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cc;
    cc.ServerName = "server.test";
    cc.RootCAs = srv.pool;
    if (c.offered) cc.Certificates = {c.offered};
    Config sc;
    sc.Certificates = {srv.pair};
    sc.ClientAuth = c.mode;
    sc.ClientCAs = cli.pool;
    auto r = Pair(cc, sc);
    // The server's verdict is the one compared. A rejected client may already have finished its
    // own handshake without an error.
    ASSERT_EQ(!r.server, c.ok) << r.server.Message();
    if (!c.ok) continue;
    // In TLS 1.3 the client finishes first; data shows that the server accepted.
    ASSERT_FALSE(net::WriteString(*r.c, "x"));
    EXPECT_EQ(ReadN(*r.s, 1), "x");
    // An accepted but unverified certificate is still reported; only the absent one leaves the
    // list empty.
    EXPECT_EQ(r.s->State().PeerCertificates.size(), c.offered ? 1u : 0u);
  }
}

// Both sides write a lot while reading: a layer that serialised reads behind writes would stall
// here once both transports are full.
TEST(TLS, FullDuplexBulk) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  std::string big(3 << 20, '\0');
  // The factor 31 is odd, so the bytes (0, 31, 62 and so on) run through all 256 values before
  // repeating, and a lost or shifted piece shows up in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 31);
  // Sends big one way while receiving it at the other end. Two pumps in opposite directions put a
  // reader and a writer on each connection at the same time.
  auto pump = [&](std::shared_ptr<Conn> w, std::shared_ptr<Conn> rd, std::string* got) {
    std::thread writer([&, w] { EXPECT_FALSE(net::WriteString(*w, big)); });
    *got = ReadN(*rd, big.size());
    writer.join();
  };
  std::string atServer, atClient;
  std::thread one([&] { pump(r.c, r.s, &atServer); });
  std::thread two([&] { pump(r.s, r.c, &atClient); });
  one.join();
  two.join();
  // A plain comparison, because EXPECT_EQ would print both 3 MiB strings on failure.
  EXPECT_TRUE(atServer == big);
  EXPECT_TRUE(atClient == big);
}

TEST(TLS, ReadDeadlineKeepsTheStream) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  // A deadline one second in the past makes the read time out without a wait.
  ASSERT_FALSE(r.c->SetReadDeadline(Now().Add(-1s)));
  uint8_t buf[16];
  auto t = r.c->Read(buf);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsTimeout(t.err()));
  // The zero Time removes the deadline. Unlike a handshake failure, a timeout must not stick: the
  // next read has to succeed.
  ASSERT_FALSE(r.c->SetReadDeadline(Time()));
  ASSERT_FALSE(net::WriteString(*r.s, "after"));
  EXPECT_EQ(ReadN(*r.c, 5), "after");
}

// The hook marks the reads that need the connection: records already read from it are returned
// without it, and a read with nothing in memory runs it before it waits.
TEST(TLS, BeforeFillRunsOnlyWhenAReadNeedsTheConnection) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  std::atomic<int> waits{0};
  r.c->SetBeforeFill([&](bool ready) {
    EXPECT_FALSE(ready);  // a connection in memory cannot tell
    // fetch_add returns the count before the call, so 1 means the second run. "d" is written from
    // inside the hook; if the hook ran only after the wait began, the last read would never end.
    if (waits.fetch_add(1) == 1) {
      EXPECT_FALSE(net::WriteString(*r.s, "d"));
    }
  });
  for (const char* rec : {"a", "b", "c"}) ASSERT_FALSE(net::WriteString(*r.s, rec));  // a record each
  // The first read needs the connection and picks up all three records, which were written before
  // it. The next two reads are served from memory, so the count stays at 1.
  EXPECT_EQ(ReadN(*r.c, 1), "a");
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(ReadN(*r.c, 1), "b");
  EXPECT_EQ(ReadN(*r.c, 1), "c");
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(ReadN(*r.c, 1), "d");
  EXPECT_EQ(waits.load(), 2);
}

// Over TCP the hook learns whether the read will find bytes already received.
TEST(TLS, BeforeFillSaysWhetherTheSocketHoldsBytes) {
  // Port 0 lets the system pick a free port, which Addr then reports. Dial can finish before
  // Accept is called, because the kernel queues the connection.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  auto dialed = net::Dial("tcp", (*ln)->Addr()->String());
  ASSERT_TRUE(dialed.ok()) << dialed.err().Message();
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.err().Message();
  // Points into the connection that dialed owns; the test needs it to ask the socket itself how
  // many bytes are waiting.
  auto* tcp = dynamic_cast<net::TCPConn*>(dialed->get());
  ASSERT_NE(tcp, nullptr);
  auto [cc, sc] = ServerTestConfigs();
  auto c = Conn::Client(*dialed, std::make_shared<Config>(cc));
  auto s = Conn::Server(*accepted, std::make_shared<Config>(sc));
  Error serverErr;
  std::thread st([&] { serverErr = s->Handshake(); });
  ASSERT_FALSE(c->Handshake());
  st.join();
  ASSERT_FALSE(serverErr);

  // What the server sent after its handshake (session tickets) is read before the hook is set.
  ASSERT_FALSE(net::WriteString(*s, "x"));
  EXPECT_EQ(ReadN(*c, 1), "x");
  std::vector<bool> seen;
  c->SetBeforeFill([&](bool ready) {
    seen.push_back(ready);
    // A read about to wait would find nothing to return, so the hook supplies the byte that ends
    // it.
    if (!ready) {
      EXPECT_FALSE(net::WriteString(*s, "d"));
    }
  });
  ASSERT_FALSE(net::WriteString(*s, "abc"));
  // A finished write doesn't mean the bytes have arrived. Reading too early could give the hook
  // false and make it send "d" ahead of time.
  ASSERT_TRUE(Eventually([&] { return tcp->Readable() > 0; }));
  EXPECT_EQ(ReadN(*c, 3), "abc");
  ASSERT_FALSE(seen.empty());
  for (bool ready : seen) EXPECT_TRUE(ready);
  seen.clear();
  EXPECT_EQ(ReadN(*c, 1), "d");
  ASSERT_FALSE(seen.empty());
  // Only the first call is certain to find the socket empty; a later one may already see the "d"
  // that the hook wrote.
  EXPECT_FALSE(seen.front());
  (void)c->Close();
  (void)s->Close();
}

// The large records one socket read brought come back from one Read, and a close behind them
// is the next Read's to report; small records still come one per Read.
TEST(TLS, OneReadReturnsTheLargeRecordsAlreadyReceived) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  std::string sent;
  for (char c : {'x', 'y', 'z'}) {
    // 9000 bytes fit in one TLS record, which holds up to 16384. Three of them make 27000 bytes,
    // well within the 64 KiB buffer.
    const std::string rec(9000, c);  // a record each
    ASSERT_FALSE(net::WriteString(*r.s, rec));
    sent += rec;
  }
  ASSERT_FALSE(r.s->CloseWrite());
  std::vector<uint8_t> buf(64 << 10);
  auto n = r.c->Read(buf);
  ASSERT_TRUE(n.ok()) << n.err().Message();
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(buf.data()), *n) == sent) << *n;
  auto end = r.c->Read(buf);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.err(), net::ErrEOF());

  // A new pair is needed, since the first server has closed its writing side.
  auto s = Pair(cc, sc);
  ASSERT_FALSE(s.client);
  for (const char* rec : {"ab", "cd"}) ASSERT_FALSE(net::WriteString(*s.s, rec));
  for (std::string_view want : {"ab", "cd"}) {
    auto one = s.c->Read(buf);
    ASSERT_TRUE(one.ok()) << one.err().Message();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), *one), want);
  }
}

TEST(TLS, CloseWakesBlockedRead) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  // Starts as a success, so the final check passes only if the read really stored an error.
  Result<size_t> got = size_t(0);
  std::thread reader([&] {
    uint8_t buf[16];
    got = r.c->Read(buf);
  });
  (void)r.c->Close();
  // Both orders are accepted: a read that starts after Close must fail at once, and one already
  // waiting must be woken, or this join never returns.
  reader.join();
  EXPECT_FALSE(got.ok());
}

TEST(TLS, CloseWriteHalfCloses) {
  auto [cc, sc] = ServerTestConfigs();
  auto r = Pair(cc, sc);
  ASSERT_FALSE(r.client);
  ASSERT_FALSE(net::WriteString(*r.c, "last words"));
  ASSERT_FALSE(r.c->CloseWrite());
  // ReadAll succeeds only if the half-close arrives as a clean end of stream, after the data sent
  // before it.
  auto all = net::ReadAll(*r.s);
  ASSERT_TRUE(all.ok()) << all.err().Message();
  EXPECT_EQ(*all, "last words");
  // The other direction still works.
  ASSERT_FALSE(net::WriteString(*r.s, "reply"));
  EXPECT_EQ(ReadN(*r.c, 5), "reply");
  EXPECT_FALSE(r.c->Write(AsBytes(std::string_view("more"))).ok());
}

TEST(TLS, HandshakeContextEnds) {
  auto [a, b] = memnet::NewConn("silent", 1024);
  Config cc;
  cc.ServerName = "x.test";
  auto c = Conn::Client(a, std::make_shared<Config>(cc));
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // Nothing reads from or writes to b, so the client waits for an answer until the 20 ms context
  // runs out. The error must be the context's own, not a wrapped transport error.
  Error e = c->Handshake(ctx);  // nobody answers
  cancel();
  EXPECT_EQ(e, hollin::ErrDeadlineExceeded());
}

TEST(TLS, GarbagePeerFailsCleanly) {
  auto [a, b] = memnet::NewConn("garbage", 65536);
  Config sc;
  sc.Certificates = {SelfSignedIdentity({"x"}).pair};
  auto s = Conn::Server(b, std::make_shared<Config>(sc));
  // The request is in the buffer before the server starts. Its first byte, 'G', is no TLS record
  // type, so the server must report a protocol error instead of waiting for more.
  ASSERT_FALSE(net::WriteString(*a, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  Error e = s->Handshake();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("tls: ", 0), 0u) << e.Message();
}

}  // namespace
}  // namespace hollin::tls
