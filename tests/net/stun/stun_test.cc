/*
 * Tests the STUN codec in both directions: published sample messages, the exact bytes of our own
 * request, and tables of damaged packets with the error expected for them. Msg builds packets by
 * hand, independently of Request, so the parsers also meet input that Request would not produce.
 * Packets from Msg carry the fixed tx 1 to 12, and the XORed address constants are only valid
 * together with that tx.
 */
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"

namespace hollin::stun {
namespace {

// Bad hex fails the test but yields an empty vector, so the caller never dereferences a failed
// result.
std::vector<uint8_t> Hex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r.ok()) << h;
  return r.ok() ? *r : std::vector<uint8_t>{};
}

// RFC 5769's test vectors (sections 2.1-2.3).
constexpr std::string_view kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e00"
    "01ff80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5"
    "b2d3f249c1b571a280280004e57a3bcf";
constexpr std::string_view kSampleV4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008000"
    "1a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
constexpr std::string_view kSampleV6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a14701"
    "13a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb"
    "0b4c";

TEST(STUN, RFC5769Vectors) {
  Response v4 = ParseResponse(Hex(kSampleV4Response));
  ASSERT_FALSE(v4.err) << v4.err.Message();
  EXPECT_EQ(v4.addr.String(), "192.0.2.1:32853");
  EXPECT_EQ(HexEncode(v4.tx), "b7e7a701bc34d686fa87dfae");

  Response v6 = ParseResponse(Hex(kSampleV6Response));
  ASSERT_FALSE(v6.err) << v6.err.Message();
  EXPECT_EQ(v6.addr.String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  // The sample request's fingerprint is right, but it is not one of ours.
  EXPECT_EQ(ParseBindingRequest(Hex(kSampleRequest)).err, ErrWrongSoftware());
}

// Pins the 40-byte layout: a 20-byte header, 12 bytes of software attribute (4 of header, 8 of
// value) and 8 of fingerprint. The length field leaves out the header, so it holds 12 + 8 = 20, or
// 0x14. The checksum covers the 32 bytes before the fingerprint attribute.
TEST(STUN, RequestBytes) {
  TxID tx;
  for (int i = 0; i < 12; i++) tx[i] = uint8_t(i);
  auto req = Request(tx);
  // The fingerprint as Python's zlib.crc32 computes it over the first 32 bytes, XOR 0x5354554e.
  EXPECT_EQ(HexEncode(req),
            "000100142112a442000102030405060708090a0b80220008" + HexEncode(AsBytes("vellnode")) +
                "80280004" + "6c0c1f4d");
  BindingRequest br = ParseBindingRequest(req);
  EXPECT_FALSE(br.err);
  EXPECT_EQ(br.tx, tx);
  EXPECT_TRUE(Is(req));
  EXPECT_EQ(ParseResponse(req).err, ErrNotSuccessResponse());
  // The tx is filled in even when the message is refused for its type.
  EXPECT_EQ(ParseResponse(req).tx, tx);

  TxID zero{};
  auto z = Request(zero);
  // Type, length and cookie do not depend on the tx.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(z).first(8)), "000100142112a442");
  EXPECT_EQ(ParseBindingRequest(z).tx, zero);
  EXPECT_NE(NewTxID(), NewTxID());
}

// A response with the given attributes (type, value) after a header for tx 0x01...0x0c.
std::vector<uint8_t> Msg(uint16_t type, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs,
                         int lenDelta = 0) {
  // The attributes are built first because the header in front of them needs their total size.
  std::vector<uint8_t> a;
  for (auto& [t, v] : attrs) {
    a.push_back(uint8_t(t >> 8));
    a.push_back(uint8_t(t));
    // The length field holds the size before padding. A 9-byte value writes 9 here, and its 4 + 9
    // = 13 bytes are then padded to 16.
    a.push_back(uint8_t(v.size() >> 8));
    a.push_back(uint8_t(v.size()));
    a.insert(a.end(), v.begin(), v.end());
    while (a.size() % 4) a.push_back(0);
  }
  // lenDelta changes only the length the header claims, not the bytes that follow. With one
  // 12-byte attribute and a delta of 4 the header says 16 while 12 are there.
  std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t((a.size() + lenDelta) >> 8),
                            uint8_t(a.size() + lenDelta), 0x21, 0x12, 0xa4, 0x42};
  for (int i = 1; i <= 12; i++) m.push_back(uint8_t(i));
  m.insert(m.end(), a.begin(), a.end());
  return m;
}

// XOR-MAPPED-ADDRESS value of 1.2.3.4:5000 for tx 0x01...0x0c, and the plain form of 5.6.7.8:9.
const std::vector<uint8_t> kXor4 = {0, 1, 0x13 ^ 0x21, 0x88 ^ 0x12, 1 ^ 0x21, 2 ^ 0x12, 3 ^ 0xa4, 4 ^ 0x42};
const std::vector<uint8_t> kPlain4 = {0, 1, 0, 9, 5, 6, 7, 8};

TEST(STUN, ParseResponseCases) {
  // Claims family 2, which needs 16 address bytes, but carries only 4.
  std::vector<uint8_t> mapped6 = {0, 2, 0x13 ^ 0x21, 0x88 ^ 0x12, 0x21, 0x12, 0xa4, 0x42};
  // ::ffff:9.9.9.9 XORed with the cookie and the tx.
  std::vector<uint8_t> v4in6(4);
  v4in6[0] = 0;
  v4in6[1] = 2;
  v4in6[2] = 0x13 ^ 0x21;
  v4in6[3] = 0x88 ^ 0x12;
  // The XOR key is the cookie followed by the tx. An IPv4 address uses only its first 4 bytes, an
  // IPv6 address all 16; the port uses the first 2.
  const uint8_t key[16] = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t plain[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 9, 9, 9};
  // Byte 10, for example, becomes 0xff ^ 7 = 0xf8, and byte 12 becomes 9 ^ 9 = 0.
  for (int i = 0; i < 16; i++) v4in6.push_back(plain[i] ^ key[i]);

  auto truncated = Msg(0x0101, {{0x0020, kXor4}});
  // Leaves 31 of 32 bytes: the attribute still claims 8 value bytes but only 7 remain.
  truncated.resize(truncated.size() - 1);
  auto trailing = Msg(0x0101, {{0x0020, kXor4}});
  // These lie past the length in the header, so the parser must ignore them and not read them as
  // another attribute.
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe});
  std::vector<uint8_t> highBit = Msg(0x0101, {{0x0020, kXor4}});
  // STUN messages start with two zero bits; 0x40 sets the second one.
  highBit[0] = 0x40;

  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    std::string addr;  // empty: no address
    Error err;
  } cases[] = {
      {"xor and plain: xor wins", Msg(0x0101, {{0x0001, kPlain4}, {0x0020, kXor4}}), "1.2.3.4:5000", {}},
      {"old xor code point", Msg(0x0101, {{0x8020, kXor4}}), "1.2.3.4:5000", {}},
      {"plain only", Msg(0x0101, {{0x8022, {'x'}}, {0x0001, kPlain4}}), "5.6.7.8:9", {}},
      {"mapped v4 in v6 unmapped", Msg(0x0101, {{0x0020, v4in6}}), "9.9.9.9:5000", {}},
      {"trailing bytes beyond length", trailing, "1.2.3.4:5000", {}},
      {"length beyond packet", Msg(0x0101, {{0x0020, kXor4}}, 4), "", ErrMalformedAttrs()},
      {"attribute beyond packet", truncated, "", ErrMalformedAttrs()},
      {"family 3", Msg(0x0101, {{0x0020, {0, 3, 0, 1, 1, 2, 3, 4}}}), "", ErrMalformedAttrs()},
      {"address attr under 4 bytes", Msg(0x0101, {{0x0001, {0, 1, 0}}}), "", ErrMalformedAttrs()},
      {"v6 family, 4 address bytes", Msg(0x0101, {{0x0020, mapped6}}), "", ErrMalformedAttrs()},
      {"no address", Msg(0x0101, {{0x8022, {'x'}}}), "", ErrMalformedAttrs()},
      {"19 bytes", std::vector<uint8_t>(19), "", ErrNotSTUN()},
      {"first byte 0x40", highBit, "", ErrNotSTUN()},
      {"bad cookie", std::vector<uint8_t>(20), "", ErrNotSTUN()},
      {"binding request", Msg(0x0001, {}), "", ErrNotSuccessResponse()},
  };
  // In the first case the plain address comes before the XORed one, so a parser that stopped at
  // the first address it met would fail. The 20 zero bytes are long enough for a header and so
  // reach the cookie check, while 19 are not.
  for (const auto& c : cases) {
    Response r = ParseResponse(c.pkt);
    EXPECT_EQ(r.err, c.err) << c.name << ": " << r.err.Message();
    // An invalid address is compared as the empty string, so error cases also prove that no
    // address leaked out.
    EXPECT_EQ(r.addr.IsValid() ? r.addr.String() : "", c.addr) << c.name;
  }
}

TEST(STUN, ParseBindingRequestCases) {
  TxID tx{};
  auto good = Request(tx);
  // Flips the lowest bit of one byte in a copy of a valid request. Bytes 8 to 19 are the tx, 24 to
  // 31 the software value and 36 to 39 the checksum.
  auto flip = [&](size_t i) {
    auto b = good;
    b[i] ^= 1;
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  auto withSoftware = [](std::string sw) {
    std::vector<uint8_t> v(sw.begin(), sw.end());
    // The checksum of zeros is not computed from the packet. The case still expects the software
    // error, which must therefore be reported ahead of a bad fingerprint.
    auto m = Msg(0x0001, {{0x8022, v}, {0x8028, {0, 0, 0, 0}}});
    return m;
  };
  auto noFP = Msg(0x0001, {{0x8022, {'v', 'e', 'l', 'l', 'n', 'o', 'd', 'e'}}});
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    Error err;
  } cases[] = {
      {"ours", std::vector<uint8_t>(good.begin(), good.end()), {}},
      {"software byte changed", flip(27), ErrWrongSoftware()},
      {"software 9 bytes", withSoftware("vellnodes"), ErrWrongSoftware()},
      {"byte changed after fingerprint", flip(9), ErrWrongFingerprint()},
      {"fingerprint changed", flip(39), ErrWrongFingerprint()},
      {"no fingerprint", noFP, ErrNoFingerprint()},
      {"response", Msg(0x0101, {}), ErrNotBindingRequest()},
      {"short", std::vector<uint8_t>(10), ErrNotSTUN()},
  };
  for (const auto& c : cases) {
    // Changing byte 27 breaks the software name and the checksum at once, and again the software
    // error wins. Byte 9 is in the tx, so there only the checksum can notice.
    EXPECT_EQ(ParseBindingRequest(c.pkt).err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace hollin::stun
