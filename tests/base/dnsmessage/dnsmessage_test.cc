/*
 * Tests the DNS message builder, the parser and the name scanner under them, using built messages
 * as well as hand-written bytes. The builder appends to a caller's vector, section by section in
 * wire order; the parser walks the same order, reading a resource's header before its data.
 * Hand-written messages begin with a 12-byte header, so the first name sits at offset 12, the
 * target of many pointers here. Malformed input must end in an error or a named fault, and pointer
 * chains are held to a limit.
 */
#include "base/dnsmessage/dnsmessage.h"

#include <gtest/gtest.h>

namespace hollin::dnsmessage {
namespace {

// Class is left at the ResourceHeader default; the OPT record below sets its own.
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
    // Uncompressed, header, question, A, CNAME, SOA and OPT take 12 + 21 + 31 + 42 + 69 + 11 = 186
    // bytes. Compressed, it is 12 + 21 + 16 + 16 + 36 + 11 = 112, as the names inside the CNAME
    // and SOA data shrink too.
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
    // An OPT record reuses the class field for the sender's UDP payload size.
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
    // Asking once more after the last entry gives ErrSectionDone, which is how a caller tells a
    // finished section from a broken message.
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
  // Asked for directly after Start, so the parser has to pass over the unread question and answer
  // by itself.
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
  // The pointer loop is a name at offset 12 that points to offset 12. 0x40 has the top bits 01,
  // which mark neither a label nor a pointer. In the last case the name is sound but the type and
  // class are missing.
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
  // 128 labels of 2 bytes plus the closing zero make 257, over the limit of 255.
  for (int i = 0; i < 128; i++) m.insert(m.end(), {1, 'a'});
  m.insert(m.end(), {0, 0, 1, 0, 1});
  Parser p;
  ASSERT_TRUE(p.Start(m).ok());
  EXPECT_FALSE(p.Question().ok());
  // One byte short of a full header, so Start itself must fail.
  EXPECT_FALSE(p.Start(std::span<const uint8_t>(m.data(), 11)).ok());
}

TEST(DNSMessage, NameFaults) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // after a 12-byte header
    size_t off;
    std::string want;  // "name@next", or the fault and (for a bad label) its byte
  };
  // For the pointer chain, the scan starts at 17, jumps to 15 and then to 12, where it reads "x".
  // The next offset is 19, just after the first pointer, because that is where the enclosing
  // record continues. Lengths 64 and 191 are the ends of the reserved range between labels (up to
  // 63) and pointers (from 192).
  const Case cases[] = {
      {"plain", {1, 'a', 2, 'b', 'c', 0, 9}, 12, "a.bc.@18"},
      {"root", {0}, 12, ".@13"},
      {"pointer after a label", {1, 'x', 0, 1, 'y', 0xc0, 12, 7}, 15, "y.x.@19"},
      {"pointer chain: next is past the first pointer", {1, 'x', 0, 0xc0, 12, 0xc0, 15}, 17, "x.@19"},
      {"self pointer", {0xc0, 12}, 12, "Pointers"},
      {"loop through a label", {1, 'a', 0xc0, 12}, 12, "Pointers"},
      {"pointer past the end", {0xc0, 200}, 12, "Short"},
      {"missing pointer byte", {1, 'a', 0xc0}, 12, "ShortPointer"},
      {"label past the end", {5, 'a', 'b'}, 12, "ShortLabel"},
      {"no end", {1, 'a'}, 12, "Short"},
      {"label length 64", {64}, 12, "BadLabel 64"},
      {"label length 191", {191}, 12, "BadLabel 191"},
      {"offset at the end", {}, 12, "Short"},
  };
  // Indexed by the numeric value of NameFault, so the order must follow the enumerators.
  const char* names[] = {"None", "Short", "ShortLabel", "ShortPointer", "BadLabel", "Pointers", "TooLong"};
  for (const auto& c : cases) {
    std::vector<uint8_t> m(12, 0);
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    std::string text;
    NameScan s = ScanName(m, c.off, MaxPointers, [&](std::span<const uint8_t> l) {
      text.append(l.begin(), l.end());
      text.push_back('.');
      return true;
    });
    std::string got = names[int(s.fault)];
    // The root name has no labels, so its empty text is shown as a single dot.
    if (s.fault == NameFault::None) got = (text.empty() ? "." : text) + "@" + std::to_string(s.next);
    if (s.fault == NameFault::BadLabel) got += " " + std::to_string(s.byte);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(DNSMessage, ParserFaultsAndPointerLimit) {
  // One question whose name is a chain of n pointers ending at "a.".
  auto msg = [](int n) {
    std::vector<uint8_t> m = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The question's type and class stand right after its first pointer.
    const size_t rest = 12 + 2 + 4, nameAt = rest + 2 * size_t(n - 1);
    // A pointer holds a 14-bit offset: the high bits share the first byte with the 11 marker and
    // the low eight fill the second.
    auto ptr = [&](size_t t) { m.insert(m.end(), {uint8_t(0xc0 | t >> 8), uint8_t(t)}); };
    // With n = 3, rest is 18 and nameAt is 22: the pointer at 12 leads to 18, then 20, then the
    // name at 22. With n = 1 the first pointer goes straight to the name.
    ptr(n > 1 ? rest : nameAt);
    m.insert(m.end(), {0, 1, 0, 1});
    for (int i = 1; i < n; i++) ptr(i + 1 < n ? rest + 2 * size_t(i) : nameAt);
    m.insert(m.end(), {1, 'a', 0});
    return m;
  };
  auto m10 = msg(MaxPointers), m11 = msg(MaxPointers + 1);
  Parser p;
  ASSERT_TRUE(p.Start(m10).ok());
  auto q = p.Question();
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Name.view(), "a.");
  EXPECT_EQ(q->Type, TypeA);
  ASSERT_TRUE(p.Start(m11).ok());
  EXPECT_FALSE(p.Question().ok());
  EXPECT_EQ(p.LastFault().part, Parser::Part::Name);
  EXPECT_EQ(p.LastFault().name.fault, NameFault::Pointers);
  // The limit belongs to the parser, so the message refused above passes when one more pointer is
  // allowed.
  Parser wide(MaxPointers + 1);
  ASSERT_TRUE(wide.Start(m11).ok());
  EXPECT_TRUE(wide.Question().ok());
  wide.Reset();  // keeps the limit
  ASSERT_TRUE(wide.Start(m11).ok());
  EXPECT_TRUE(wide.Question().ok());
  EXPECT_EQ(wide.LastFault().part, Parser::Part::None);

  // Each cut of the message stops in the part it falls in: question "a." at 12, its type and
  // class at 15, the answer's name at 19, its fixed part at 22, its data at 32.
  std::vector<uint8_t> m = {0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1,
                            1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4};
  struct Cut {
    size_t len;
    Parser::Part part;
  };
  const Cut cuts[] = {{11, Parser::Part::Header}, {13, Parser::Part::Name}, {17, Parser::Part::Fixed},
                      {21, Parser::Part::Name},   {30, Parser::Part::Fixed}, {35, Parser::Part::Data},
                      {36, Parser::Part::None}};
  for (const auto& c : cuts) {
    Parser q;
    bool failed = true;
    // The loop never reads the answer's data, so at a cut of 35 AnswerHeader itself must notice
    // that the 4 bytes promised do not fit. If Start or the skipping fails, failed keeps its
    // initial true.
    if (q.Start(std::span<const uint8_t>(m.data(), c.len)).ok() && !q.SkipAllQuestions()) {
      failed = !q.AnswerHeader().ok();
    }
    EXPECT_EQ(failed, c.part != Parser::Part::None) << c.len;
    EXPECT_EQ(q.LastFault().part, c.part) << c.len;
  }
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
  // The data already holds a pointer to offset 12, where the question's name stands.
  ASSERT_FALSE(bl.UnknownResource(RH("m.example.", TypeMX), data));
  Parser p;
  ASSERT_TRUE(p.Start(b).ok());
  ASSERT_TRUE(p.AnswerHeader().ok());
  std::vector<uint8_t> out;
  // The 2 preference bytes are kept and the pointer is replaced by the 11 bytes of "m.example.",
  // so the result makes sense outside the message.
  ASSERT_FALSE(p.AppendExpandedResource(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 10, 1, 'm', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}));
}

}  // namespace
}  // namespace hollin::dnsmessage
