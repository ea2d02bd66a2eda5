#include "internal/core/netutil/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::netutil {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void PutName(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view l = name.substr(0, dot);
    b.push_back(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  b.push_back(0);
}

struct RR {
  uint16_t type;
  Bytes data;
  bool pointerName = true;  // the name as a pointer to the question
};

// A reply to (id, name, qtype) with the given records; flags and counts may be overridden.
struct Reply {
  uint16_t id = 0x1234;
  uint8_t flags2 = 0x81;  // QR, RD
  uint8_t flags3 = 0x80;  // RA, rcode 0
  std::string qname = "host.example";
  uint16_t qtype = TypeA;
  uint16_t qclass = 1;
  int qdcount = 1;
  std::vector<RR> answers;

  Bytes Wire() const {
    Bytes b;
    Put16(b, id);
    b.push_back(flags2);
    b.push_back(flags3);
    Put16(b, uint16_t(qdcount));
    Put16(b, uint16_t(answers.size()));
    Put16(b, 0);
    Put16(b, 0);
    for (int i = 0; i < qdcount; i++) {
      PutName(b, qname);
      Put16(b, qtype);
      Put16(b, qclass);
    }
    for (const auto& rr : answers) {
      if (rr.pointerName) {
        b.push_back(0xc0);
        b.push_back(12);
      } else {
        PutName(b, qname);
      }
      Put16(b, rr.type);
      Put16(b, 1);
      Put16(b, 0);
      Put16(b, 60);
      Put16(b, uint16_t(rr.data.size()));
      b.insert(b.end(), rr.data.begin(), rr.data.end());
    }
    return b;
  }
};

const Bytes kV4 = {100, 64, 0, 5};
const Bytes kV6 = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

TEST(BuildQuery, Wire) {
  auto q = BuildQuery("host.example", TypeA);
  ASSERT_TRUE(q.ok()) << q.err().Message();
  ASSERT_EQ(q->msg.size(), 30u);
  EXPECT_EQ(uint16_t(q->msg[0] << 8 | q->msg[1]), q->id);
  Bytes want = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'h', 'o', 's', 't', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  EXPECT_EQ(Bytes(q->msg.begin() + 2, q->msg.end()), want);

  auto q6 = BuildQuery("Mixed.Case", TypeAAAA);
  ASSERT_TRUE(q6.ok());
  Bytes tail(q6->msg.begin() + 12, q6->msg.end());
  EXPECT_EQ(tail, (Bytes{5, 'M', 'i', 'x', 'e', 'd', 4, 'C', 'a', 's', 'e', 0, 0, 28, 0, 1}));
}

TEST(BuildQuery, IDsVary) {
  // Sixteen random 16-bit IDs are all equal with probability 2^-240.
  auto first = BuildQuery("a", TypeA);
  ASSERT_TRUE(first.ok());
  bool varied = false;
  for (int i = 0; i < 16 && !varied; i++) varied = BuildQuery("a", TypeA)->id != first->id;
  EXPECT_TRUE(varied);
}

TEST(BuildQuery, Refusals) {
  std::string label63(63, 'a'), label64(64, 'a');
  std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a');
  ASSERT_EQ(long254.size(), 254u);
  std::string long253 = long254.substr(1);
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"", "bad name \"\""},
      {long254, "bad name \"" + long254 + "\""},
      {long253, ""},
      {"host.example.", "bad label in \"host.example.\""},
      {"a..b", "bad label in \"a..b\""},
      {".a", "bad label in \".a\""},
      {label64 + ".example", "bad label in \"" + label64 + ".example\""},
      {label63 + ".example", ""},
  };
  for (const auto& c : cases) {
    auto q = BuildQuery(c.name, TypeA);
    if (c.err.empty()) {
      EXPECT_TRUE(q.ok()) << c.name << ": " << q.err().Message();
    } else {
      ASSERT_FALSE(q.ok()) << c.name;
      EXPECT_EQ(q.err().Message(), c.err);
    }
  }
}

TEST(ParseAnswer, Replies) {
  struct Case {
    std::string what;
    Bytes wire;
    uint16_t qtype;
    std::string want;  // an address, or "err: " and the error text
  };
  auto with = [](auto f) {
    Reply r;
    f(r);
    return r.Wire();
  };
  Bytes shortWire = with([](Reply&) {});
  shortWire.resize(11);
  Bytes truncQuestion = with([](Reply&) {});
  truncQuestion.resize(12 + 14 + 3);
  Bytes truncRdata = with([](Reply& r) { r.answers = {{TypeA, kV4}}; });
  truncRdata.pop_back();
  Bytes truncAnswer = with([](Reply& r) { r.answers = {{TypeA, kV4}}; });
  truncAnswer.resize(truncAnswer.size() - 4 - 5);

  std::vector<Case> cases = {
      {"A", with([](Reply& r) { r.answers = {{TypeA, kV4}}; }), TypeA, "100.64.0.5"},
      {"AAAA", with([](Reply& r) { r.qtype = TypeAAAA; r.answers = {{TypeAAAA, kV6}}; }), TypeAAAA,
       "fd7a:115c:a1e0::5"},
      {"CNAME then A", with([](Reply& r) {
         r.answers = {{5, {3, 'c', 'd', 'n', 0xc0, 12}}, {TypeA, kV4}};
       }), TypeA, "100.64.0.5"},
      {"uncompressed answer name", with([](Reply& r) { r.answers = {{TypeA, kV4, false}}; }), TypeA,
       "100.64.0.5"},
      {"A of the wrong length passed over", with([](Reply& r) {
         r.answers = {{TypeA, {1, 2, 3}}, {TypeA, kV4}};
       }), TypeA, "100.64.0.5"},
      {"AAAA record in an A answer passed over", with([](Reply& r) { r.answers = {{TypeAAAA, kV6}}; }),
       TypeA, "err: no record type 1"},
      {"no answers", with([](Reply&) {}), TypeA, "err: no record type 1"},
      {"question name in another case", with([](Reply& r) {
         r.qname = "HOST.Example";
         r.answers = {{TypeA, kV4}};
       }), TypeA, "100.64.0.5"},
      {"two questions", with([](Reply& r) {
         r.qdcount = 2;
         r.answers = {{TypeA, kV4}};
       }), TypeA, "100.64.0.5"},
      {"short", shortWire, TypeA, "err: short dns reply (11 bytes)"},
      {"wrong id with a right answer", with([](Reply& r) {
         r.id = 0x0005;
         r.answers = {{TypeA, kV4}};
       }), TypeA, "err: dns 事务 ID 不符: got 0x05 want 0x1234"},
      {"truncated with an answer", with([](Reply& r) {
         r.flags2 |= 0x02;
         r.answers = {{TypeA, kV4}};
       }), TypeA, "err: dns reply truncated (TC bit)"},
      {"nxdomain", with([](Reply& r) { r.flags3 = 0x83; }), TypeA, "err: dns rcode 3"},
      {"no question", with([](Reply& r) {
         r.qdcount = 0;
         r.answers = {{TypeA, kV4, false}};
       }), TypeA, "err: dns reply 没有问题段"},
      {"truncated question", truncQuestion, TypeA, "err: truncated question"},
      {"question type", with([](Reply& r) { r.qtype = TypeAAAA; }), TypeA, "err: dns 问题类型不符: got 28 want 1"},
      {"question class", with([](Reply& r) { r.qclass = 3; }), TypeA, "err: dns 问题 class 不符: got 3"},
      {"question name", with([](Reply& r) { r.qname = "other.example"; }), TypeA,
       "err: dns 问题名不符: got \"other.example\" want \"host.example\""},
      {"truncated rdata", truncRdata, TypeA, "err: truncated rdata"},
      {"truncated answer", truncAnswer, TypeA, "err: truncated answer"},
  };
  for (const auto& c : cases) {
    auto a = ParseAnswer(c.wire, 0x1234, "host.example", c.qtype);
    if (c.want.rfind("err: ", 0) == 0) {
      ASSERT_FALSE(a.ok()) << c.what << " gave " << a->String();
      EXPECT_EQ(a.err().Message(), c.want.substr(5)) << c.what;
    } else {
      ASSERT_TRUE(a.ok()) << c.what << ": " << a.err().Message();
      EXPECT_EQ(a->String(), c.want) << c.what;
    }
  }
}

TEST(ParseAnswer, IDTextKeepsEveryDigit) {
  Reply r;
  r.id = 0xabcd;
  auto a = ParseAnswer(r.Wire(), 0x01ab, "host.example", TypeA);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err().Message(), "dns 事务 ID 不符: got 0xabcd want 0x1ab");
}

// The 12-byte header of a message whose question starts at offset 12.
Bytes Header() { return {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}; }

// The question name's faults, in the bridge's own words; after a header with one question and
// no answers, so nothing but the name can fail.
TEST(ParseAnswer, QuestionNameFaults) {
  struct Case {
    std::string what;
    Bytes tail;  // after the header
    std::string want;
  };
  std::vector<Case> cases = {
      {"self pointer", {0xc0, 12, 0, 1, 0, 1}, "dns name has more than 16 compression pointers"},
      {"two-pointer loop", {0xc0, 14, 0xc0, 12}, "dns name has more than 16 compression pointers"},
      {"loop through a label", {1, 'a', 0xc0, 12}, "dns name has more than 16 compression pointers"},
      {"pointer past the end", {0xc0, 200}, "truncated name"},
      {"missing pointer byte", {1, 'a', 0xc0}, "truncated pointer"},
      {"label past the end", {5, 'a', 'b'}, "truncated label"},
      {"no end", {1, 'a'}, "truncated name"},
      {"label length 64", {64}, "bad label length 64"},
      {"label length 191", {191}, "bad label length 191"},
      {"nothing after the header", {}, "truncated name"},
      {"root name", {0, 0, 1, 0, 1}, "dns 问题名不符: got \"\" want \"host.example\""},
  };
  for (const auto& c : cases) {
    Bytes msg = Header();
    msg.insert(msg.end(), c.tail.begin(), c.tail.end());
    auto a = ParseAnswer(msg, 0x1234, "host.example", TypeA);
    ASSERT_FALSE(a.ok()) << c.what;
    EXPECT_EQ(a.err().Message(), c.want) << c.what;
  }
}

TEST(ParseAnswer, SixteenPointersAreFollowed) {
  // The question name "host.example" behind a chain of n pointers, each to the one before.
  auto chain = [](int n) {
    Bytes out = Header();
    out[7] = 1;  // one answer
    // The question's name is the first pointer; the others and the name itself follow the
    // answer, whose name is one pointer to the name.
    const size_t rest = 12 + 2 + 4 + 2 + 10 + 4;
    const size_t nameAt = rest + 2 * size_t(n - 1);
    auto ptr = [&](size_t to) {
      out.push_back(uint8_t(0xc0 | to >> 8));
      out.push_back(uint8_t(to));
    };
    ptr(n > 1 ? rest : nameAt);
    Put16(out, TypeA);
    Put16(out, 1);
    ptr(nameAt);
    for (uint16_t v : {uint16_t(TypeA), uint16_t(1), uint16_t(0), uint16_t(60), uint16_t(4)}) Put16(out, v);
    out.insert(out.end(), kV4.begin(), kV4.end());
    for (int i = 1; i < n; i++) ptr(i + 1 < n ? rest + 2 * size_t(i) : nameAt);
    PutName(out, "host.example");
    return out;
  };
  auto ok = ParseAnswer(chain(16), 0x1234, "host.example", TypeA);
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ(ok->String(), "100.64.0.5");
  auto refused = ParseAnswer(chain(17), 0x1234, "host.example", TypeA);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Message(), "dns name has more than 16 compression pointers");
}

}  // namespace
}  // namespace hollin::netutil
