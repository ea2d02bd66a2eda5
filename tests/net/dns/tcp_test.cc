/*
 * Exercises DNS over TCP against a real manager: framing, pipelined queries, size limits,
 * back-pressure and the end of a connection. The fixture gives the manager a fixed host table and
 * a route for net.example., then puts an adapter in front of it that listens on a loopback port.
 * Tests write length-prefixed queries to that port and match the replies by ID. One test also
 * hands the manager an in-memory connection, so that it decides how much each direction buffers.
 * Tests that alter or count replies install a mapper on the manager before they send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdio>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "net/dns/manager.h"
#include "net/memnet/memnet.h"
#include "support/dnsadapter/dnsadapter.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/testdialer.h"

namespace hollin::dns {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;

// The source of the addresses expected below. Names match exactly, trailing dot included; other
// names report false, which a client sees as NXDOMAIN for missing.net.example.
class PeerHosts : public resolver::QuillDNSHosts {
 public:
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view n) override {
    if (n == "a.net.example.") return {{netip::MustParseAddr("100.64.0.1")}, true};
    if (n == "b.net.example.") return {{netip::MustParseAddr("100.64.0.2")}, true};
    return {{}, false};
  }
  std::pair<FQDN, bool> LookupPTR(netip::Addr) override { return {FQDN(), false}; }
  bool SubdomainHost(std::string_view) override { return false; }
};

// Merges stderr into the returned text, so a tool's complaint shows up in the failed comparison.
// Output is read to its end before pclose, which waits for the command to exit.
std::string Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(char(c));
  pclose(p);
  return out;
}

class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines are stored already formatted, so logged() can compare them whole, numbers included.
    Logf logf([this](std::string_view format, std::span<const FmtArg> args) {
      MutexLock l(logMu);
      logLines.push_back(VSprintf(format, args));
    });
    m = std::make_unique<Manager>(logf, NewNoopManager(), health::Tracker(), td.d.get(), nullptr, nullptr, "linux",
                                  bus, &clock);
    m->Resolver().SetQuillDNSHosts(std::make_shared<PeerHosts>());
    Config c;
    c.Routes[FQDN("net.example.")] = {};
    // An Error tests true when it is set, so ASSERT_FALSE here means that Set succeeded.
    ASSERT_FALSE(m->Set(c));
    adapter = std::make_unique<testsupport::DNSAdapter>(*m);
    ASSERT_NE(adapter->port(), 0);
  }
  void TearDown() override {
    // The adapter was built on *m, so it goes before the manager is shut down; the bus given to
    // the manager is closed last.
    adapter.reset();
    (void)m->Down();
    bus.Close();
  }
  net::ConnPtr Dial() {
    auto c = net::Dial("tcp4", "127.0.0.1:" + std::to_string(adapter->port()));
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }
  // Writes the two-byte big-endian length and the query in one call. The length is separate from
  // q, so a test can choose what it announces: 4,097 is 0x1001 and goes out as 0x10, 0x01.
  static void Send(net::Conn& c, std::span<const uint8_t> q, size_t announce) {
    std::vector<uint8_t> b = {uint8_t(announce >> 8), uint8_t(announce)};
    b.insert(b.end(), q.begin(), q.end());
    ASSERT_TRUE(c.Write(b).ok());
  }
  // Fails if the stream ends inside the length or the body, which is how the tests notice a closed
  // connection.
  static Result<std::vector<uint8_t>> Recv(net::Conn& c) {
    uint8_t l[2];
    if (Error e = io::ReadFull(c, l)) return e;
    std::vector<uint8_t> m(size_t(l[0] << 8 | l[1]));
    if (Error e = io::ReadFull(c, m)) return e;
    return m;
  }

  bool logged(std::string_view line) {
    MutexLock l(logMu);
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }

  Mutex logMu;
  std::vector<std::string> logLines HOLLIN_GUARDED_BY(logMu);
  FakeClock clock;
  dnstest::TestDialer td;
  eventbus::Bus bus = eventbus::New();
  // Constructed with pointers into clock and td, so it is declared after them: members are
  // destroyed in reverse order.
  std::unique_ptr<Manager> m;
  std::unique_ptr<testsupport::DNSAdapter> adapter;
};

// With +keepopen dig reuses its TCP connection for the three lookups, so the session must go on
// after an answer.
TEST_F(TCPTest, DigKeepOpenAndDNSPythonOverUDP) {
  std::string port = std::to_string(adapter->port());
  std::string out = Shell("dig @127.0.0.1 -p " + port + " +tcp +keepopen +short +tries=1 +time=5 a.net.example. A "
                        "b.net.example. A a.net.example. A");
  EXPECT_EQ(out, "100.64.0.1\n100.64.0.2\n100.64.0.1\n");
  // UDP and TCP are asked on the same port number. Rcode 3 is NXDOMAIN, and its authority record
  // must carry the routed suffix.
  out = Shell("/usr/bin/python3 -c 'import dns.message, dns.query\n"
            "q = dns.message.make_query(\"b.net.example.\", \"A\")\n"
            "r = dns.query.udp(q, \"127.0.0.1\", port=" + port + ", timeout=5)\n"
            "print(r.rcode(), r.answer[0][0])\n"
            "q = dns.message.make_query(\"missing.net.example.\", \"A\")\n"
            "r = dns.query.tcp(q, \"127.0.0.1\", port=" + port + ", timeout=5)\n"
            "print(r.rcode(), r.authority[0].name)'");
  EXPECT_EQ(out, "0 100.64.0.2\n3 net.example.\n");
}

TEST_F(TCPTest, BackToBackQueriesInEitherOrder) {
  auto c = Dial();
  Send(*c, Query("a.net.example.", dm::TypeA, 1), Query("a.net.example.", dm::TypeA, 1).size());
  Send(*c, Query("b.net.example.", dm::TypeA, 2), Query("b.net.example.", dm::TypeA, 2).size());
  // Both queries are sent before a reply is read, so replies are filed by ID. A reply sent twice
  // would leave the other ID with an empty list and fail below.
  std::map<uint16_t, std::vector<std::string>> got;
  for (int i = 0; i < 2; i++) {
    auto r = Recv(*c);
    ASSERT_TRUE(r.ok());
    auto rep = Parse(*r);
    got[rep.h.ID] = rep.answers;
  }
  EXPECT_EQ(got[1], std::vector<std::string>{"A 100.64.0.1"});
  EXPECT_EQ(got[2], std::vector<std::string>{"A 100.64.0.2"});
}

TEST_F(TCPTest, SizeLimitAndUnansweredQueries) {
  // 4,096 bytes (a query with trailing bytes the resolver does not read) is answered.
  auto c = Dial();
  auto q = Query("a.net.example.", dm::TypeA, 7);
  q.resize(4096);
  Send(*c, q, q.size());
  auto r = Recv(*c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Parse(*r).h.ID, 7);

  // A zero-length query gets nothing; the one after it is answered.
  Send(*c, {}, 0);
  Send(*c, Query("b.net.example.", dm::TypeA, 8), Query("b.net.example.", dm::TypeA, 8).size());
  r = Recv(*c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Parse(*r).h.ID, 8);

  // Announcing 4,097 bytes ends the connection unanswered.
  std::vector<uint8_t> big(4097);
  Send(*c, big, big.size());
  r = Recv(*c);
  EXPECT_FALSE(r.ok());
}

TEST_F(TCPTest, OversizedResponseBecomesServfail) {
  // Answers padded to a chosen size: 65,535 bytes still fit the length prefix, 65,536 do not.
  m->setQueryResponseMapperForTest([](std::vector<uint8_t> r) {
    // The mapper gets the finished reply, whose ID tells the two queries apart.
    r.resize(dm::ID(r) == 1 ? 65535 : 65536);
    return r;
  });
  auto c = Dial();
  Send(*c, Query("a.net.example.", dm::TypeA, 1), Query("a.net.example.", dm::TypeA, 1).size());
  auto r = Recv(*c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 65535u);
  EXPECT_EQ(Parse(*r).answers, std::vector<std::string>{"A 100.64.0.1"});

  auto q = Query("b.net.example.", dm::TypeA, 2);
  Send(*c, q, q.size());
  r = Recv(*c);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  auto rep = Parse(*r);
  EXPECT_EQ(rep.h.ID, 2);
  EXPECT_TRUE(rep.h.Response);
  EXPECT_TRUE(rep.h.RecursionDesired);
  EXPECT_EQ(rep.h.RCode, dm::RCodeServerFailure);
  EXPECT_TRUE(rep.answers.empty());
  // Only the question follows the header: the query's own bytes after its ID and flags.
  ASSERT_EQ(r->size(), q.size());
  // The first four bytes are the ID and the flags, and the flags differ because the reply sets the
  // response bit and the rcode. The comparison covers the section counts too.
  EXPECT_TRUE(std::equal(q.begin() + 4, q.end(), r->begin() + 4));
  EXPECT_TRUE(logged("dns: tcp response too large (65536 > 65535)"));
}

// A client that pipelines queries and reads no answer: the session takes a bounded number of
// queries and then stops reading, so the client's sends back up instead of tasks piling up.
TEST_F(TCPTest, ClientThatReadsNothingIsNoLongerReadFrom) {
  std::atomic<int> resolved{0};
  m->setQueryResponseMapperForTest([&](std::vector<uint8_t> r) {
    resolved++;
    return r;
  });
  // Every query fits the way in at once; on the way out nothing buffers.
  auto in = std::make_shared<memnet::Pipe>("queries", 65536);
  // With room for one byte, writing a reply cannot finish until the client reads.
  auto out = std::make_shared<memnet::Pipe>("answers", 1);
  // The two halves take the pipes in opposite order, so each reads what the other writes.
  net::ConnPtr client = std::make_shared<memnet::ConnHalf>(out, in);
  net::ConnPtr server = std::make_shared<memnet::ConnHalf>(in, out);
  WaitGroup wg;
  wg.Go("session", [this, server] { m->HandleTCPConn(server, netip::MustParseAddrPort("127.0.0.1:5353")); });
  // A query is 12 header bytes, 15 for the name and 4 for type and class, or 33 with its prefix.
  // All 100 need 3,300 bytes, well within the 65,536 of the pipe.
  constexpr int kQueries = 100;
  std::atomic<int> written{0};
  wg.Go("client.send", [&written, c = client] {
    for (int i = 0; i < kQueries; i++) {
      auto q = Query("a.net.example.", dm::TypeA, uint16_t(i + 1));
      std::vector<uint8_t> b = {uint8_t(q.size() >> 8), uint8_t(q.size())};
      b.insert(b.end(), q.begin(), q.end());
      if (!c->Write(b).ok()) return;
      written++;
    }
  });
  ASSERT_TRUE(Eventually([&] { return resolved.load() >= 16 && written.load() == kQueries; }));
  // Another client is served meanwhile; no more of the stalled one's queries is taken.
  auto other = Dial();
  Send(*other, Query("b.net.example.", dm::TypeA, 500), Query("b.net.example.", dm::TypeA, 500).size());
  auto r = Recv(*other);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(Parse(*r).h.ID, 500);
  // The mapper counts replies for both clients: 16 for the stalled one and 1 for the other make
  // 17.
  EXPECT_EQ(resolved.load(), 17);
  // Reading the answers lets the rest through, each answered once.
  std::set<uint16_t> ids;
  // IDs run from 1 to 100, so 100 replies with 100 distinct IDs leave no room for a duplicate or a
  // gap.
  for (int i = 0; i < kQueries; i++) {
    auto r = Recv(*client);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ids.insert(dm::ID(*r));
  }
  EXPECT_EQ(ids.size(), size_t(kQueries));
  (void)client->Close();
  // Closing the client first gives the session an end of stream, so that its task can finish and
  // Wait can return.
  wg.Wait();
}

TEST_F(TCPTest, AnswersInFlightAreWrittenAfterTheClientsEndOfStream) {
  auto c = Dial();
  Send(*c, Query("a.net.example.", dm::TypeA, 9), Query("a.net.example.", dm::TypeA, 9).size());
  // Closes only the sending side: the server sees the end of the queries while the client can
  // still read.
  ASSERT_FALSE(c->CloseWrite());
  auto r = Recv(*c);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(Parse(*r).h.ID, 9);
  EXPECT_FALSE(Recv(*c).ok());  // then the connection ends
}

}  // namespace
}  // namespace hollin::dns
