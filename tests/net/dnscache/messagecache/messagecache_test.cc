/*
 * Feeds query and reply messages to the DNS message cache and inspects the bytes it answers with.
 * Query makes the requests, Reply derives an answer from a request, and Fixture joins a cache to a
 * clock that moves only when told, so ages are exact. Tests store with AddCacheEntry, ask with
 * ReplyFromCache and parse the result. The last test has dnspython build the stored replies and
 * read the cached ones, so an independent implementation judges the encoding.
 */
#include "net/dnscache/messagecache.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/dnsupstream/dnstest.h"

namespace hollin::dnscache {
namespace {

namespace dm = dnsmessage;
using dnstest::Parse;
using dnstest::Query;

// A view, not a copy: the string must outlive the span and stay unchanged while it is used.
std::span<const uint8_t> S(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A reply to q with A answers of the given TTLs (and rcode/TC as given).
std::vector<uint8_t> Reply(std::span<const uint8_t> q, std::vector<uint32_t> ttls, uint8_t rcode = 0, bool tc = false,
                           uint16_t id = 0) {
  dm::Parser p;
  auto h = *p.Start(q);
  auto qq = *p.Question();
  // The header starts as a copy of the query's, so the ID and the other flags match unless they
  // are overridden. An id of 0 keeps the query's ID.
  h.Response = true;
  h.RCode = rcode;
  h.Truncated = tc;
  if (id) h.ID = id;
  std::vector<uint8_t> b;
  dm::Builder bl(b, h);
  (void)bl.StartQuestions();
  (void)bl.Question(qq);
  (void)bl.StartAnswers();
  uint8_t i = 1;
  for (uint32_t ttl : ttls) {
    dm::ResourceHeader rh;
    rh.Name = qq.Name;
    rh.Type = dm::TypeA;
    rh.TTL = ttl;
    (void)bl.AResource(rh, {10, 0, 0, i++});
  }
  return b;
}

struct Fixture {
  FakeClock clock;
  MessageCache c;
  Fixture() {
    // The callback holds this, so a Fixture must stay where it was built and not be copied or
    // moved.
    c.Clock = [this] { return clock.Now(); };
  }
};

TEST(MessageCache, TTLCountsDownAndMixedCaseSharesAnEntry) {
  Fixture f;
  auto q = Query("WWW.Example.", dm::TypeA, 11);
  ASSERT_FALSE(f.c.AddCacheEntry(q, Reply(q, {300, 60})));
  f.clock.Advance(std::chrono::seconds(45));
  std::string out;
  ASSERT_FALSE(f.c.ReplyFromCache(out, Query("www.example.", dm::TypeA, 22)));
  auto rep = Parse(S(out));
  EXPECT_EQ(rep.h.ID, 22);
  EXPECT_TRUE(rep.h.Response);
  EXPECT_FALSE(rep.h.RecursionDesired);
  EXPECT_EQ(rep.answers, (std::vector<std::string>{"A 10.0.0.1", "A 10.0.0.2"}));
  // The smallest TTL governs the whole entry: 60 - 45 leaves 15 for both answers, also for the one
  // stored with 300.
  EXPECT_EQ(rep.ttls, (std::vector<uint32_t>{15, 15}));
  dm::Parser p;
  ASSERT_TRUE(p.Start(S(out)).ok());
  // The question is returned in the spelling of the asker, not in that of the query that filled
  // the cache.
  EXPECT_EQ(p.Question()->Name.view(), "www.example.");
  f.clock.Advance(std::chrono::seconds(16));
  out.clear();
  // 45 + 16 = 61 seconds, one past the 60-second life. The lookup that finds the entry expired
  // also removes it, as Len shows.
  EXPECT_EQ(f.c.ReplyFromCache(out, q), ErrCacheMiss());
  EXPECT_EQ(f.c.Len(), 0u);
}

TEST(MessageCache, Refusals) {
  auto q = Query("a.example.", dm::TypeA, 5);
  auto twoQ = q;
  // Byte 5 is the low byte of the question count in the header.
  twoQ[5] = 2;
  auto tcQ = q;
  // Bit 0x02 of byte 2 is the truncation flag.
  tcQ[2] |= 0x02;
  struct Case {
    const char* what;
    std::vector<uint8_t> query, reply;
    const char* err;
  };
  const Case cases[] = {
      {"two questions", twoQ, Reply(q, {60}), "question not cacheable"},
      {"truncated query", tcQ, Reply(q, {60}), "question not cacheable"},
      {"other ID", q, Reply(q, {60}, 0, false, 6), "response ID doesn't match query ID"},
      {"SERVFAIL", q, Reply(q, {}, 2), "response not cacheable"},
      {"NXDOMAIN", q, Reply(q, {}, 3), "response not cacheable"},
      {"truncated reply", q, Reply(q, {60}, 0, true), "response not cacheable"},
      {"other name", q, Reply(Query("b.example.", dm::TypeA, 5), {60}), "response question name \"b.example.\" != "
                                                                          "question name \"a.example.\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A good entry goes in first, to show that a refused reply neither replaces nor drops it.
    ASSERT_FALSE(f.c.AddCacheEntry(q, Reply(q, {60})));
    Error e = f.c.AddCacheEntry(c.query, c.reply);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.err) << c.what;
    std::string out;
    EXPECT_FALSE(f.c.ReplyFromCache(out, q)) << c.what << ": the earlier entry is kept";
    EXPECT_EQ(Parse(S(out)).answers.size(), 1u);
    out.clear();
    // Only the two cases with an altered query get here; in the others the query is q itself,
    // which is cached.
    if (c.query != q) {
      EXPECT_EQ(f.c.ReplyFromCache(out, c.query), ErrCacheMiss()) << c.what;
    }
  }
}

TEST(MessageCache, EDNSQueryFlushAndLRU) {
  Fixture f;
  auto edns = Query("e.example.", dm::TypeA, 1, true, 1232);
  ASSERT_FALSE(f.c.AddCacheEntry(edns, Reply(edns, {60})));
  std::string out;
  EXPECT_FALSE(f.c.ReplyFromCache(out, edns));
  f.c.Flush();
  EXPECT_EQ(f.c.ReplyFromCache(out, edns), ErrCacheMiss());

  // The flush left the cache empty, so these 500 entries fill it exactly.
  for (int i = 0; i < 500; i++) {
    auto q = Query(Sprintf("n%d.example.", i), dm::TypeA, 1);
    ASSERT_FALSE(f.c.AddCacheEntry(q, Reply(q, {60})));
  }
  out.clear();
  ASSERT_FALSE(f.c.ReplyFromCache(out, Query("n0.example.", dm::TypeA, 1)));  // n0 most recent now
  auto q = Query("n500.example.", dm::TypeA, 1);
  ASSERT_FALSE(f.c.AddCacheEntry(q, Reply(q, {60})));
  // Reading n0 made n1 the least recently used entry, so adding n500 pushes out n1 and the size
  // stays at 500.
  EXPECT_EQ(f.c.Len(), 500u);
  EXPECT_EQ(f.c.ReplyFromCache(out, Query("n1.example.", dm::TypeA, 1)), ErrCacheMiss());
  EXPECT_FALSE(f.c.ReplyFromCache(out, Query("n0.example.", dm::TypeA, 1)));
}

TEST(MessageCache, NamesInsideDataAreStoredWithoutCompression) {
  // dnspython builds a compressed reply: the CNAME and MX targets point into the question.
  const char* script = "/usr/bin/python3 -c 'import dns.message, dns.rrset\n"
                       "for t, v in ((\"CNAME\", \"x.cname.example.\"), (\"MX\", \"10 mail.cname.example.\")):\n"
                       "    q = dns.message.make_query(\"cname.example.\", t)\n"
                       "    q.id = 77\n"
                       "    r = dns.message.make_response(q)\n"
                       "    r.answer.append(dns.rrset.from_text(\"cname.example.\", 60, \"IN\", t, v))\n"
                       "    print(q.to_wire().hex(), r.to_wire().hex())'";
  FILE* p = popen(script, "r");
  std::string text;
  for (int ch; (ch = std::fgetc(p)) != EOF;) text.push_back(char(ch));
  // A nonzero exit status, for instance when dnspython cannot be imported, stops the test before
  // the text is decoded.
  ASSERT_EQ(pclose(p), 0);
  auto unhex = [](std::string_view h) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
  };
  std::vector<std::vector<uint8_t>> replies;
  size_t start = 0;
  // Each line holds a query and its reply in hex, separated by a space.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    size_t sp = line.find(' ');
    auto q = unhex(line.substr(0, sp));
    auto r = unhex(line.substr(sp + 1));
    Fixture f;
    ASSERT_FALSE(f.c.AddCacheEntry(q, r));
    // A query asked with another case and ID: the reply's layout differs from the upstream's.
    auto q2 = q;
    // The two bytes are the ID in big-endian order: 0 and 99 make 99, where the stored reply has
    // 77.
    q2[0] = 0;
    q2[1] = 99;
    std::string out;
    ASSERT_FALSE(f.c.ReplyFromCache(out, q2));
    replies.emplace_back(out.begin(), out.end());
  }
  ASSERT_EQ(replies.size(), 2u);
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::string dir = tmp ? tmp : "/tmp";
  (void)std::system(("mkdir -p " + dir).c_str());
  std::string path = dir + "/messagecache-replies.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  for (auto& r : replies) {
    for (uint8_t b : r) std::fprintf(f, "%02x", b);
    std::fputc('\n', f);
  }
  std::fclose(f);
  // The replies travel by file, one in hex per line, and are decoded by dnspython.
  std::string check = "/usr/bin/python3 -c 'import sys, dns.message\n"
                      "for l in open(sys.argv[1]):\n"
                      "    m = dns.message.from_wire(bytes.fromhex(l.strip()))\n"
                      "    print(m.id, m.answer[0].ttl, m.answer[0][0].to_text())' " + path;
  p = popen(check.c_str(), "r");
  std::string got;
  for (int ch; (ch = std::fgetc(p)) != EOF;) got.push_back(char(ch));
  ASSERT_EQ(pclose(p), 0) << got;
  // The TTL is still the full 60 because the fake clock was never advanced. The ID is the asker's
  // 99, and the targets come out whole.
  EXPECT_EQ(got, "99 60 x.cname.example.\n99 60 10 mail.cname.example.\n");
}

}  // namespace
}  // namespace hollin::dnscache
