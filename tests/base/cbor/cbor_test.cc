/*
 * Checks the CBOR writer against known encodings, and the reader against input it must accept or
 * refuse. A Writer appends to the Bytes it is given; a container's head comes first with its
 * count, followed by that many elements or key-value pairs. A Reader moves forward through its
 * input: typed calls such as Uint take one item, Skip passes over a whole item with its contents,
 * and ReadUintMap hands integer keys to a callback that must consume the value. Errors carry the
 * offset of the item at fault, so the expected messages pin positions as well as wording.
 */
#include "base/cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::cbor {
namespace {

// Takes the decoded bytes without looking at an error, so pass only well-formed hex.
Bytes FromHex(std::string_view h) { return HexDecode(h).value(); }

// RFC 8949 Appendix A: the examples within what the writer makes.
TEST(CBORWriter, AppendixA) {
  struct Case {
    std::function<void(Writer&)> write;
    std::string hex;
  };
  // The integer rows sit around the size steps of the head: 23 fits in the head byte (17), 24
  // needs one more byte (1818) and 1000 needs two (1903e8). A negative n is stored as -1-n, so
  // -1000 becomes 39 followed by 999, which is 03e7.
  const std::vector<Case> cases = {
      {[](Writer& w) { w.Uint(0); }, "00"},
      {[](Writer& w) { w.Uint(1); }, "01"},
      {[](Writer& w) { w.Uint(10); }, "0a"},
      {[](Writer& w) { w.Uint(23); }, "17"},
      {[](Writer& w) { w.Uint(24); }, "1818"},
      {[](Writer& w) { w.Uint(25); }, "1819"},
      {[](Writer& w) { w.Uint(100); }, "1864"},
      {[](Writer& w) { w.Uint(1000); }, "1903e8"},
      {[](Writer& w) { w.Uint(1000000); }, "1a000f4240"},
      {[](Writer& w) { w.Uint(1000000000000); }, "1b000000e8d4a51000"},
      {[](Writer& w) { w.Uint(18446744073709551615u); }, "1bffffffffffffffff"},
      {[](Writer& w) { w.Int(-1); }, "20"},
      {[](Writer& w) { w.Int(-10); }, "29"},
      {[](Writer& w) { w.Int(-100); }, "3863"},
      {[](Writer& w) { w.Int(-1000); }, "3903e7"},
      {[](Writer& w) { w.Int(INT64_MIN); }, "3b7fffffffffffffff"},
      {[](Writer& w) { w.Bool(false); }, "f4"},
      {[](Writer& w) { w.Bool(true); }, "f5"},
      {[](Writer& w) { w.Null(); }, "f6"},
      {[](Writer& w) { w.ByteString({}); }, "40"},
      {[](Writer& w) { w.ByteString(FromHex("01020304")); }, "4401020304"},
      {[](Writer& w) { w.Text(""); }, "60"},
      {[](Writer& w) { w.Text("a"); }, "6161"},
      {[](Writer& w) { w.Text("IETF"); }, "6449455446"},
      {[](Writer& w) { w.Text("\"\\"); }, "62225c"},
      {[](Writer& w) { w.Text("\u00fc"); }, "62c3bc"},
      {[](Writer& w) { w.Text("\u6c34"); }, "63e6b0b4"},
      {[](Writer& w) { w.Text("\xf0\x90\x85\x91"); }, "64f0908591"},
      {[](Writer& w) { w.Array(0); }, "80"},
      {[](Writer& w) {
         // The head byte joins major type 4 in the top three bits with the count below: 0x80 | 3
         // is 83.
         w.Array(3);
         w.Uint(1);
         w.Uint(2);
         w.Uint(3);
       },
       "83010203"},
      {[](Writer& w) {
         w.Array(3);
         w.Uint(1);
         // An inner array counts as one element of the outer one, whatever its size: 1, [2,3] and
         // [4,5] make three.
         w.Array(2);
         w.Uint(2);
         w.Uint(3);
         w.Array(2);
         w.Uint(4);
         w.Uint(5);
       },
       "8301820203820405"},
      {[](Writer& w) {
         // A count of 25 no longer fits in the head byte, so the head is 98 19. The last two
         // elements, 24 and 25, grow to two bytes for the same reason.
         w.Array(25);
         for (int i = 1; i <= 25; i++) w.Uint(static_cast<uint64_t>(i));
       },
       "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {[](Writer& w) { w.Map(0); }, "a0"},
      {[](Writer& w) {
         // Map counts pairs, not items, so a count of 2 is followed by four writes, each key
         // before its value.
         w.Map(2);
         w.Uint(1);
         w.Uint(2);
         w.Uint(3);
         w.Uint(4);
       },
       "a201020304"},
      {[](Writer& w) {
         w.Map(2);
         w.Text("a");
         w.Uint(1);
         w.Text("b");
         w.Array(2);
         w.Uint(2);
         w.Uint(3);
       },
       "a26161016162820203"},
      {[](Writer& w) {
         w.Map(5);
         for (char c = 'a'; c <= 'e'; c++) {
           w.Text(std::string(1, c));
           // Subtracting 32 turns an ASCII lowercase letter into its capital: 'a' is 97 and 'A' is
           // 65.
           w.Text(std::string(1, static_cast<char>(c - 32)));
         }
       },
       "a56161614161626142616361436164614461656145"},
  };
  for (const Case& c : cases) {
    Bytes out;
    Writer w(out);
    c.write(w);
    EXPECT_EQ(HexEncode(out), c.hex);
    // Every example reads back as one well-formed item.
    Reader r(out);
    // Skip returns an Error, false on success. AtEnd then catches leftover bytes, such as an
    // element written beyond the declared count.
    EXPECT_FALSE(r.Skip()) << c.hex;
    EXPECT_TRUE(r.AtEnd()) << c.hex;
  }
}

TEST(CBORReader, Integers) {
  Bytes b = FromHex("1bffffffffffffffff");
  Reader r(b);
  EXPECT_EQ(r.Uint().value(), UINT64_MAX);
  // The stored number is INT64_MAX, and -1 minus that is INT64_MIN, the lowest value Int can
  // return.
  Bytes neg = FromHex("3b7fffffffffffffff");
  Reader rn(neg);
  EXPECT_EQ(rn.Int().value(), INT64_MIN);
  // Well-formed but not shortest: accepted.
  Bytes loose = FromHex("1900ff");
  // 19 announces a two-byte integer, 00ff, though 255 would fit in the one-byte form 18ff.
  Reader rl(loose);
  EXPECT_EQ(rl.Uint().value(), 255u);
  Bytes big = FromHex("190100");
  Reader rb(big);
  // 190100 decodes to 256, one above the bound passed in. The offset is that of the item's head,
  // not of the position after it.
  Result<uint64_t> v = rb.UintMax(255);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.err().Message(), "cbor: integer 256 out of range (max 255) at offset 0");
  Bytes text = FromHex("6161");
  Reader rt(text);
  EXPECT_EQ(rt.Uint().err().Message(),
            "cbor: cannot read text string as unsigned integer at offset 0");
}

// Items the reader refuses wherever they appear, skipped parts included; each message names the
// offset of the offending item.
TEST(CBORReader, Refused) {
  // Builds levels-1 maps of one pair, each holding the next as its value, around an empty map:
  // nested(3) is a1 01 a1 01 a0. Each outer level takes two bytes, so the 17th map starts at
  // offset 2*16 = 32, as its row expects.
  auto nested = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels - 1; i++) {
      b.push_back(0xA1);
      b.push_back(0x01);
    }
    b.push_back(0xA0);
    return b;
  };
  // Writes the elements in full, so that the row at the limit can succeed; one element more is
  // refused at the array's head.
  auto array = [](uint64_t n) {
    Bytes b;
    Writer w(b);
    w.Array(n);
    for (uint64_t i = 0; i < n; i++) w.Uint(0);
    return b;
  };
  auto map = [](uint64_t n) {
    Bytes b;
    Writer w(b);
    w.Map(n);
    for (uint64_t i = 0; i < n; i++) {
      // The keys must differ, or the duplicate check would refuse the map at the limit.
      w.Uint(i);
      w.Uint(0);
    }
    return b;
  };
  struct Case {
    std::string what;
    Bytes in;
    std::string err;  // empty: accepted
  };
  // An offset points at the start of the item at fault. In a2010101f6 the map head is byte 0 and
  // the first pair is bytes 1 and 2, so the repeated key is at 3. Truncated input is reported at
  // the head as well: 4401 promises four bytes and holds one, giving offset 0. The floats row
  // covers the 2, 4 and 8 byte forms in one array.
  const std::vector<Case> cases = {
      {"indefinite array", FromHex("9f01ff"), "cbor: indefinite-length item not allowed at offset 0"},
      {"indefinite map", FromHex("bf6161"), "cbor: indefinite-length item not allowed at offset 0"},
      {"indefinite bytes", FromHex("5f4101ff"), "cbor: indefinite-length item not allowed at offset 0"},
      {"indefinite text", FromHex("7f6161ff"), "cbor: indefinite-length item not allowed at offset 0"},
      {"tag 1 (epoch time)", FromHex("c11a514b67b0"), "cbor: tags not allowed at offset 0"},
      {"tag inside a map value", FromHex("a2010203c100"), "cbor: tags not allowed at offset 4"},
      {"tag inside an unknown field", FromHex("a20102181ec100"), "cbor: tags not allowed at offset 5"},
      {"tag 24 bignum", FromHex("c249010000000000000000"), "cbor: tags not allowed at offset 0"},
      {"stray break", FromHex("ff"), "cbor: unexpected break at offset 0"},
      {"reserved info", FromHex("1c"), "cbor: reserved additional information at offset 0"},
      {"truncated head", FromHex("19ff"), "cbor: unexpected end of data at offset 0"},
      {"truncated bytes", FromHex("4401"), "cbor: unexpected end of data at offset 0"},
      {"bad simple", FromHex("f801"), "cbor: malformed simple value at offset 0"},
      {"duplicate key", FromHex("a2010101f6"), "cbor: duplicate map key at offset 3"},
      {"duplicate nested key", FromHex("a101a2616101616102"), "cbor: duplicate map key at offset 6"},
      {"bad UTF-8", FromHex("62c328"), "cbor: invalid UTF-8 text string at offset 0"},
      {"bad UTF-8 as map key", FromHex("a162c32801"), "cbor: invalid UTF-8 text string at offset 1"},
      {"16 levels", nested(16), ""},
      {"17 levels", nested(17), "cbor: exceeded max nested level 16 at offset 32"},
      {"4096 elements", array(4096), ""},
      {"4097 elements", array(4097), "cbor: array of 4097 elements exceeds max 4096 at offset 0"},
      {"1024 pairs", map(1024), ""},
      {"1025 pairs", map(1025), "cbor: map of 1025 pairs exceeds max 1024 at offset 0"},
      {"floats", FromHex("83f93c00fa47c35000fb3ff199999999999a"), ""},
  };
  for (const Case& c : cases) {
    Reader r(c.in);
    // Skip alone must find each of these faults, although it returns no values.
    Error err = r.Skip();
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.what;
  }
}

TEST(CBORReader, UintMapSkipsUnknownAndRefusesDuplicates) {
  // {1: 5, "x": [1], 7: {"a": "b"}, 2: h'00'}
  Bytes in = FromHex("a40105617881011807a1616161620241" "00");
  Reader r(in);
  std::vector<uint64_t> keys;
  // The callback runs with the reader placed on the value and must consume exactly that value, or
  // the next key would be read from the wrong place.
  Error err = r.ReadUintMap([&](uint64_t k) -> Error {
    keys.push_back(k);
    return r.Skip();
  });
  EXPECT_FALSE(err) << err.Message();
  // Keys arrive in input order, not sorted. The text key "x" and its value are passed over without
  // a call, and so is the key inside the map under 7.
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 7, 2}));
  // The same key twice, written once short and once long, is still a duplicate.
  Bytes dup = FromHex("a20100180100");
  // The pair 01 00 fills bytes 1 and 2, so the long form 1801 starts at 3. Keys are compared by
  // value, not by their bytes.
  Reader rd(dup);
  err = rd.ReadUintMap([&](uint64_t) { return rd.Skip(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cbor: duplicate map key 1 at offset 3");
}

}  // namespace
}  // namespace hollin::cbor
