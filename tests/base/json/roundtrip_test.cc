/*
 * Sends values through json::Marshal and back through json::Unmarshal and checks that what returns
 * equals what went in. RoundTrip does the two conversions and can hand out the JSON text, which
 * some tests compare with the text of a second Marshal. SomeNode supplies a filled-in record for
 * the Records test. Floats are compared by their bits, and strings are tried with HTML escaping on
 * and off.
 */
#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/records.h"

namespace hollin::jsontest {
namespace {

// Reports failures with EXPECT and carries on, since gtest's ASSERT macros can't be used in a
// function that returns a value. After a failed decode the caller gets T{}, so its own comparison
// usually fails as well.
template <class T>
T RoundTrip(const T& v, std::string* text = nullptr) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.ok()) << s.err().Message();
  if (text != nullptr && s.ok()) *text = *s;
  auto back = json::Unmarshal<T>(s.ok() ? *s : "");
  EXPECT_TRUE(back.ok()) << back.err().Message() << "\n" << (s.ok() ? *s : "");
  return back.ok() ? *back : T{};
}

Node SomeNode(int64_t id) {
  Node n;
  n.ID = id;
  n.StableID = "n" + std::to_string(id);
  n.Name = "host-" + std::to_string(id) + ".example.";
  n.User = 3;
  n.Key = TestKey{{uint8_t(id), 2, 3, 4}};
  n.KeyExpiry = Time::Unix(1709618828, 123456789).UTC();
  n.KeySignature = {9, 8, 7};
  n.Addresses = {"100.64.0." + std::to_string(id % 250) + "/32"};
  n.AllowedIPs = std::vector<std::string>{};
  n.Endpoints = {"192.0.2.1:41641"};
  n.HomeDERP = 9;
  // The characters <, & and > are the ones HTML escaping rewrites, so decoding has to undo that.
  n.Hostinfo = Hostinfo{"linux", "h<&>", {"tag:a", "tag:b"}, false};
  n.LastSeen = Time::Unix(1700000000, 0).UTC();
  n.Online = false;
  n.CapMap = {{"cap", {RawMessage(R"({"a":[1,2,{"b":null}]})"), RawMessage("\"s\"")}}};
  n.ComputedName = "host";
  return n;
}

TEST(JSONRoundTrip, Records) {
  Node n = SomeNode(7);
  EXPECT_EQ(RoundTrip(n), n);

  Node zero;
  EXPECT_EQ(RoundTrip(zero), zero);

  Outer o;
  o.ID = 5;
  o.base.Name = "b";
  o.base.Version = 2;  // hidden behind Outer.Version: it does not survive
  o.Version = "v";
  o.extra.Note = "n";
  Outer back = RoundTrip(o);
  // The expected value is changed after the trip, so the comparison demands 0 for the hidden
  // version and an unchanged value elsewhere.
  o.base.Version = 0;
  EXPECT_EQ(back, o);

  // 65535 is the largest 16-bit unsigned value, and the last string itself holds quotes and angle
  // brackets, which need escaping inside the JSON.
  Quoted q{-1, 65535, true, -0.25, "\"<>\""};
  EXPECT_EQ(RoundTrip(q), q);

  MapResponse m;
  m.Seq = 9;
  m.Node = std::make_shared<const Node>(SomeNode(1));
  for (int i = 2; i < 6; ++i) m.Peers.push_back(SomeNode(i));
  m.OnlineChange = {{10, true}, {9, false}};
  m.Health = std::vector<std::string>{"x"};
  m.ControlTime = Time::Unix(1717200000, 5).UTC();
  std::string first;
  MapResponse mb = RoundTrip(m, &first);
  ASSERT_NE(mb.Node, nullptr);
  // Node is a shared pointer and decoding makes a new object, so the pointees are compared, not
  // the pointers.
  EXPECT_EQ(*mb.Node, *m.Node);
  EXPECT_EQ(mb.Peers, m.Peers);
  EXPECT_EQ(mb.OnlineChange, m.OnlineChange);
  EXPECT_EQ(mb.ControlTime, m.ControlTime);
  // Encoding the decoded value again covers the fields not compared above, such as Seq and Health.
  auto second = json::Marshal(mb);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, first);
}

TEST(JSONRoundTrip, FloatsExactly) {
  // The constant seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(1);
  // Includes negative zero, the smallest subnormal, the smallest normal and the largest finite
  // double, and a value just below 1e-6.
  std::vector<double> ds = {0,
                            -0.0,
                            5e-324,
                            2.2250738585072014e-308,
                            1.7976931348623157e308,
                            1e21,
                            1e-6,
                            9.999999999999999e-7,
                            0.1,
                            1.0 / 3};
  std::vector<float> fs = {1e-45f, 1.17549435e-38f, 3.4028235e38f, 0.1f, 1e21f, 1e-6f, 1.0f / 3};
  while (ds.size() < 20000) {
    // Random bit patterns spread over the whole exponent range, which a uniform distribution would
    // not do. NaN and the infinities are dropped because JSON has no number for them.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) ds.push_back(d);
  }
  while (fs.size() < 20000) {
    float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (std::isfinite(f)) fs.push_back(f);
  }
  Floats in;
  in.F64 = ds;
  in.F32 = fs;
  Floats out = RoundTrip(in);
  ASSERT_EQ(out.F64.size(), ds.size());
  ASSERT_EQ(out.F32.size(), fs.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    // Bits are compared because 0.0 == -0.0 holds, and a lost sign would go unnoticed.
    ASSERT_EQ(std::bit_cast<uint64_t>(out.F64[i]), std::bit_cast<uint64_t>(ds[i])) << ds[i];
  }
  for (size_t i = 0; i < fs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out.F32[i]), std::bit_cast<uint32_t>(fs[i])) << fs[i];
  }
}

TEST(JSONRoundTrip, Strings) {
  std::vector<std::string> texts;
  std::string allBytes;
  for (int c = 1; c < 0x80; ++c) allBytes.push_back(static_cast<char>(c));
  texts.push_back(allBytes);
  // The length is given because the constructor would otherwise stop at the NUL: 3 + 1 + 6 = 10
  // bytes.
  texts.push_back(std::string("nul\0inside", 10));
  std::string runes;
  // U+07FF is the last two-byte code point in UTF-8, U+0800 the first of three bytes, U+FFFF the
  // last of three, and U+10FFFF the last code point there is.
  for (char32_t r : {U'\u00e9', U'\u2028', U'\u2029', U'\ufeff', U'\U0001F642', U'\U0010FFFF',
                     U'\u07ff', U'\u0800', U'\uffff'}) {
    AppendRune(runes, r);
  }
  texts.push_back(runes);
  // The two settings may give different text, but both must be valid JSON and decode to the same
  // strings.
  for (bool html : {true, false}) {
    json::EncodeOptions opts;
    opts.escapeHTML = html;
    auto s = json::MarshalWith(Texts{texts}, opts);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(json::ValidStrict(*s));
    auto back = json::Unmarshal<Texts>(*s);
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(back->S, texts);
  }
}

TEST(JSONRoundTrip, KindsAndMaps) {
  Kinds k;
  k.Bool = true;
  k.I8 = -1;
  k.I64 = std::numeric_limits<int64_t>::min();
  // This value has no exact double: a decoder that went through one would round it up to 2^64.
  k.U64 = std::numeric_limits<uint64_t>::max();
  k.F32 = 1.5f;
  k.F64 = -1e-300;
  k.Str = "s";
  k.Bin = {0, 255};
  k.OptBin = Bytes{};
  k.Arr = {1, 2, 3, 4};
  k.List = {5};
  k.OptList = std::vector<int>{};
  k.Map = {{"z", 1}, {"a", 2}};
  k.OptInt = 0;
  k.Ptr = std::make_shared<const Hostinfo>(Hostinfo{"os", "h", {}, true});
  k.Dur = hours(-3);
  k.Secs = seconds(77);
  k.Raw = RawMessage(R"({"x":[1,2]})");
  k.Rec.OS = "r";
  k.Key = TestKey{{4, 3, 2, 1}};
  std::string text;
  Kinds b = RoundTrip(k, &text);
  auto again = json::Marshal(b);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, text);
  EXPECT_EQ(*b.Ptr, *k.Ptr);
  // Equal text alone would not show a value that the first Marshal had already dropped, so these
  // fields are compared directly.
  EXPECT_EQ(b.OptBin, k.OptBin);
  EXPECT_EQ(b.OptList, k.OptList);
  EXPECT_EQ(b.Dur, k.Dur);

  Maps m;
  // JSON object names are strings, so the integer keys, the negative one included, have to be
  // written as text and parsed back.
  m.ByID = {{-5, "a"}, {5, "b"}, {50, "c"}};
  m.ByKey = {{TestKey{{1, 0, 0, 0}}, 1}, {TestKey{}, 0}};
  m.Unordered = {{"q", 1}, {"p", 2}};
  // The entry must come back as a present key without a value, not vanish from the map.
  m.Nullable = {{"n", std::nullopt}};
  Maps mb = RoundTrip(m);
  EXPECT_EQ(mb.ByID, m.ByID);
  EXPECT_EQ(mb.ByKey, m.ByKey);
  EXPECT_EQ(mb.Unordered, m.Unordered);
  EXPECT_EQ(mb.Nullable, m.Nullable);
}

}  // namespace
}  // namespace hollin::jsontest
