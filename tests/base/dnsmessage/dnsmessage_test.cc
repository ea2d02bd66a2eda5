#include "base/dnsmessage/dnsmessage.h"

#include <gtest/gtest.h>

namespace hollin::dnsmessage {
namespace {

ResourceHeader RH(std::string_view name, uint16_t type, uint32_t ttl = 5) {
  ResourceHeader h;
  h.Name = Name::MustNew(name);
  h.Type = type;
  h.TTL = ttl;
  return h;
}

TEST(DNSMessage, RoundTripWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    std::vector<uint8_t> b;
    Header h{.ID = 0xbeef, .Response = true, .Authoritative = true, .RecursionDesired = true,
             .RCode = RCodeNameError};
    Builder bl(b, h);
    if (compress) bl.EnableCompression();
    ASSERT_FALSE(bl.StartQuestions());
    ASSERT_FALSE(bl.Question({Name::MustNew("www.example.com."), TypeA, ClassINET}));
    ASSERT_FALSE(bl.StartAnswers());
    ASSERT_FALSE(bl.AResource(RH("www.example.com.", TypeA), {1, 2, 3, 4}));
    ASSERT_FALSE(bl.NameResource(RH("www.example.com.", TypeCNAME), Name::MustNew("x.example.com.")));
    ASSERT_FALSE(bl.StartAuthorities());
    SOA soa{Name::MustNew("example.com."), Name::MustNew("example.com."), 7, 10, 10, 10, 10};
    ASSERT_FALSE(bl.SOAResource(RH("example.com.", TypeSOA, 10), soa));
    ASSERT_FALSE(bl.StartAdditionals());
    ResourceHeader opt = RH(".", TypeOPT, 0);
    opt.Class = 1232;
    ASSERT_FALSE(bl.OPTResource(opt, {}));

    // Compression writes the owner names after the first as 2-byte pointers.
    EXPECT_EQ(b.size(), compress ? 112u : 186u) << compress;

    Parser p;
    auto got = p.Start(b);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, h);
    auto q = p.Question();
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->Name.view(), "www.example.com.");
    EXPECT_TRUE(Is(p.Question().err(), ErrSectionDone()));
    auto a = p.AnswerHeader();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->Name.view(), "www.example.com.");
    EXPECT_EQ(*p.AResource(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    ASSERT_TRUE(p.AnswerHeader().ok());
    EXPECT_EQ(p.NameResource()->view(), "x.example.com.");
    EXPECT_TRUE(Is(p.AnswerHeader().err(), ErrSectionDone()));
    ASSERT_TRUE(p.AuthorityHeader().ok());
    auto s = p.SOAResource();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->MBox.view(), "example.com.");
    EXPECT_EQ(s->Serial, 7u);
    auto o = p.AdditionalHeader();
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->Type, TypeOPT);
    EXPECT_EQ(o->Class, 1232);
  }
}

TEST(DNSMessage, SkippingToALaterSection) {
  std::vector<uint8_t> b;
  Builder bl(b, Header{.ID = 1});
  ASSERT_FALSE(bl.StartQuestions());
  ASSERT_FALSE(bl.Question({Name::MustNew("a."), TypeA, ClassINET}));
  ASSERT_FALSE(bl.StartAnswers());
  ASSERT_FALSE(bl.AResource(RH("a.", TypeA), {1, 1, 1, 1}));
  ASSERT_FALSE(bl.StartAdditionals());
  ASSERT_FALSE(bl.AResource(RH("b.", TypeA), {2, 2, 2, 2}));
  Parser p;
  ASSERT_TRUE(p.Start(b).ok());
  auto h = p.AdditionalHeader();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Name.view(), "b.");
  EXPECT_EQ(*p.AResource(), (std::array<uint8_t, 4>{2, 2, 2, 2}));
}

TEST(DNSMessage, HostileNames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after a header with one question
  };
  const Case cases[] = {
      {"pointer loop", {0xc0, 12, 0, 1, 0, 1}},
      {"pointer past the end", {0xc0, 200, 0, 1, 0, 1}},
      {"label past the end", {5, 'a', 'b'}},
      {"reserved label bits", {0x40, 0, 0, 1, 0, 1}},
      {"no type", {1, 'a', 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> m = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    Parser p;
    ASSERT_TRUE(p.Start(m).ok());
    EXPECT_FALSE(p.Question().ok()) << c.what;
  }
  // A name of 128 one-byte labels is 257 bytes on the wire: refused.
  std::vector<uint8_t> m = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 128; i++) m.insert(m.end(), {1, 'a'});
  m.insert(m.end(), {0, 0, 1, 0, 1});
  Parser p;
  ASSERT_TRUE(p.Start(m).ok());
  EXPECT_FALSE(p.Question().ok());
  EXPECT_FALSE(p.Start(std::span<const uint8_t>(m.data(), 11)).ok());
}

TEST(DNSMessage, ExpandedResourceDataHasNoPointers) {
  std::vector<uint8_t> b;
  Builder bl(b, Header{.ID = 1, .Response = true});
  bl.EnableCompression();
  ASSERT_FALSE(bl.StartQuestions());
  ASSERT_FALSE(bl.Question({Name::MustNew("m.example."), TypeMX, ClassINET}));
  ASSERT_FALSE(bl.StartAnswers());
  // MX data: preference 10, exchange written through the builder's compressor.
  std::vector<uint8_t> data = {0, 10, 0xc0, 12};
  ASSERT_FALSE(bl.UnknownResource(RH("m.example.", TypeMX), data));
  Parser p;
  ASSERT_TRUE(p.Start(b).ok());
  ASSERT_TRUE(p.AnswerHeader().ok());
  std::vector<uint8_t> out;
  ASSERT_FALSE(p.AppendExpandedResource(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 10, 1, 'm', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}));
}

}  // namespace
}  // namespace hollin::dnsmessage
