// The writer's output, byte for byte, against goldens made by the reference encoder (see
// testdata/README.md). The values here mirror tools/jsongolden/main.go.
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/records.h"

namespace hollin::jsontest {
namespace {

// Finds the testdata folder under HOLLIN_SOURCE_DIR if that is set, else beside this source file.
// A missing file is a test failure but still returns an empty string, so the caller's comparison
// can go on and name the golden.
std::string Golden(const std::string& name) {
  std::string dir;
  if (const char* src = std::getenv("HOLLIN_SOURCE_DIR")) {
    dir = std::string(src) + "/tests/base/json/testdata/";
  } else {
    std::string here = __FILE__;
    dir = here.substr(0, here.rfind('/')) + "/testdata/";
  }
  std::ifstream f(dir + name + ".json", std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing golden " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RawMessage Raw(std::string_view s) { return RawMessage(s); }

// Gives every member a value that is neither empty nor zero, so no field is left out for that
// reason; only the skipped computedHostIfDifferent stays out.
Node FullNode(int64_t id, std::string name) {
  Node n;
  n.ID = id;
  n.StableID = "nStable1";
  n.Name = std::move(name);
  n.User = 42;
  n.Sharer = 7;
  n.Key = TestKey{{1, 2, 3, 4}};
  n.KeyExpiry = Time::Unix(1709618828, 500000000).UTC();
  n.KeySignature = {0xde, 0xad, 0xbe, 0xef, 0x00};
  n.Addresses = {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"};
  n.AllowedIPs = std::vector<std::string>{"100.64.0.1/32", "10.0.0.0/8"};
  n.Endpoints = {"192.0.2.1:41641", "[2001:db8::1]:41641"};
  n.LegacyDERPString = "127.3.3.40:2";
  n.HomeDERP = 2;
  n.Hostinfo = Hostinfo{"linux", "box<1>", {"tag:a"}, false};
  n.Tags = {"tag:server", "tag:web"};
  n.LastSeen = Time::Unix(1704164645, 0).UTC();
  n.Online = true;
  n.MachineAuthorized = true;
  // The raw values carry spaces, a newline and an &, which the writer has to compact and escape.
  // The map holds its keys sorted, so a-cap comes first whatever the order here.
  n.CapMap = {{"https://example.com/cap/b", {Raw("{\"x\": 1,\n  \"y\": [true, null]}")}},
              {"a-cap", {Raw("true"), Raw(" \"s&t\" ")}}};
  n.UnsignedPeerAPIOnly = true;
  n.ComputedName = "host";
  n.computedHostIfDifferent = "ignored";
  return n;
}

// Works on Kinds, KindsOmitEmpty and KindsOmitZero alike because they share these member names;
// the extra When and OptKey of KindsOmitZero are left to the caller.
template <class K>
void FillFull(K& k) {
  k.Bool = true;
  k.I8 = -5;
  k.I64 = -1234567890123;
  k.U8 = 200;
  k.U64 = std::numeric_limits<uint64_t>::max();
  k.F32 = 0.1f;
  k.F64 = 2.5;
  k.Str = "s";
  k.Bin = {0, 1, 2, 0xff};
  // OptBin, OptList and OptInt hold an empty or zero value here, unlike in a default record, where
  // they hold nothing.
  k.OptBin = Bytes{};
  k.Arr = {9, 8, 7, 6};
  k.List = {1, 2};
  k.OptList = std::vector<int>{};
  k.Map = {{"b", 2}, {"a", 1}};
  k.OptInt = 0;
  k.Ptr = std::make_shared<const Hostinfo>(Hostinfo{"x", "", {}, std::nullopt});
  k.Dur = minutes(90);
  k.Secs = seconds(5);
  k.Raw = Raw(" [1, 2] ");
  k.Rec.Hostname = "h";
  k.Key = TestKey{{0xa, 0xb, 0xc, 0xd}};
}

// The third text needs the s suffix because it starts with a zero byte. \xe2\x82 is a three-byte
// character cut after two bytes, and \xed\xa0\x80 encodes the surrogate U+D800, which valid UTF-8
// does not allow.
Texts EscapeTexts() {
  using namespace std::string_literals;
  return Texts{{
      "<a href=\"x\">&amp;</a>",
      "line\nsep\u2028para\u2029",
      "\x00\x01\x08\x0c\x1f\x7f"s,
      "\t\r\n",
      "bad\xff\xfe end",
      "trunc\xe2\x82",
      "surrogate \xed\xa0\x80",
      "back\\slash \"quoted\"",
      "é 日本 🙂",
  }};
}

// KeepAlive stays false and is the one field not set here. CollectServices is false too, but held
// in an optional, which tells it from a value never given.
MapResponse MakeMapResponse() {
  MapResponse m;
  m.Seq = 5;
  m.Node = std::make_shared<const Node>(FullNode(1, "self.example."));
  m.Peers = {FullNode(2, "peer.example.")};
  m.PeersRemoved = {3, 4};
  m.OnlineChange = {{7, true}, {10, false}};
  m.Domain = "example.com";
  m.CollectServices = false;
  m.UserProfiles = {UserProfile{1, "a@b", "A", "https://pic/", {}}};
  m.Health = std::vector<std::string>{"h1"};
  m.ControlTime = Time::Unix(1717200000, 123000).UTC();
  m.DeprecatedDefaultAutoUpdate = true;
  return m;
}

template <class T>
std::string M(const T& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : std::string();
}

template <class T>
std::string NoHTML(const T& v) {
  json::EncodeOptions opts;
  opts.escapeHTML = false;
  auto r = json::MarshalWith(v, opts);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : std::string();
}

template <class T>
std::string Ind(const T& v, std::string_view prefix, std::string_view indent) {
  auto r = json::MarshalIndent(v, prefix, indent);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : std::string();
}

TEST(JSONGolden, Records) {
  // What allowedEmpty and min can write differs only by AllowedIPs, a held empty list against
  // none, so their goldens show how OmitZero treats the two.
  Node allowedEmpty;
  allowedEmpty.ID = 1;
  allowedEmpty.Name = "n";
  allowedEmpty.AllowedIPs = std::vector<std::string>{};
  Node min;
  min.ID = 1;
  min.Name = "n";
  min.computedHostIfDifferent = "never written";

  Kinds kindsFull;
  FillFull(kindsFull);
  KindsOmitEmpty omitEmptyFull;
  FillFull(omitEmptyFull);
  KindsOmitZero omitZeroFull;
  FillFull(omitZeroFull);
  omitZeroFull.When = Time::Unix(1709618828, 500000000).UTC();
  omitZeroFull.OptKey = TestKey{};  // held but zero: omitted
  KindsOmitZero omitZeroMixed;
  omitZeroMixed.F64 = -0.0;  // not the zero value
  omitZeroMixed.Arr = {0, 0, 0, 1};
  // Non-null, though the record it points to is empty; for a pointer the zero value is null.
  omitZeroMixed.Ptr = std::make_shared<const Hostinfo>();
  omitZeroMixed.OptKey = TestKey{{1, 0, 0, 0}};

  Outer outer;
  outer.ID = 1;
  // Outer's own Version hides the 3 in base, and the two Shared fields hide each other, so the
  // keys left are ID, Name, Version, Note and Last.
  outer.base = Base{"n", 3, "lost"};
  outer.Version = "outer wins";
  outer.extra = Extra{"lost too", "note"};
  outer.Last = true;

  Quoted quoted{-42, 8080, true, 1.5, "a\"b<"};

  Floats floats;
  // Covers both sides of the switches to exponent form, at 1e21 and below 1e-6, and the ends of
  // the range: 5e-324 is the smallest positive double.
  floats.F64 = {0,
                -0.0,
                1,
                -1.5,
                0.1,
                1e20,
                1e21,
                123456789012345680000.0,
                1e-6,
                1e-7,
                1.5e-7,
                5e-324,
                std::numeric_limits<double>::max(),
                3.141592653589793,
                100,
                1e100,
                0.000001234,
                12345.678};
  // Widened to double, 0.1f would read 0.10000000149011612, so these show whether floats are
  // written with their own shortest digits. 3.4e-39f lies below the smallest normal float.
  floats.F32 = {0.1f, 1e-7f, std::numeric_limits<float>::max(), 16777216.0f, 1.5f, 1e21f, 1e20f,
                -0.0f, 3.4e-39f};

  Maps maps;
  maps.ByName = {{"b", 2}, {"a", 1}, {"B", 3}, {"é", 4}, {"", 5}, {"<k>", 6}};
  // An unordered_map promises no iteration order, so a byte-exact golden needs the writer to sort
  // the keys.
  maps.Unordered = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  // As numbers the keys run -1, 9, 10, 100, but as text -1, 10, 100, 9; the golden settles which
  // order the writer must follow.
  maps.ByID = {{10, "ten"}, {9, "nine"}, {-1, "neg"}, {100, "hundred"}};
  maps.ByPort = {{443, true}, {80, false}, {8080, true}};
  maps.ByKey = {{TestKey{{1, 2, 3, 4}}, 1}, {TestKey{{0xff, 0, 0, 1}}, 2}, {TestKey{}, 3}};
  maps.Nullable = {{"x", std::nullopt}, {"y", Hostinfo{"os", "", {}, std::nullopt}}};

  Numbers numbers;
  numbers.I8Min = std::numeric_limits<int8_t>::min();
  numbers.I8Max = std::numeric_limits<int8_t>::max();
  numbers.I16 = std::numeric_limits<int16_t>::min();
  numbers.I32 = std::numeric_limits<int32_t>::max();
  numbers.I64Min = std::numeric_limits<int64_t>::min();
  numbers.I64Max = std::numeric_limits<int64_t>::max();
  numbers.U32 = std::numeric_limits<uint32_t>::max();
  numbers.U64Max = std::numeric_limits<uint64_t>::max();
  numbers.Type = EndpointType::STUN;
  numbers.Types = {EndpointType::Local, EndpointType::STUN, EndpointType::Unknown};

  Basket basket;
  basket.A.n = 3;
  basket.Maybe = Apples{};

  // Empty containers stay on one line when indented, while c has elements and is split over lines
  // with its empty children inside.
  json::Value empties = json::Value::MakeObject();
  empties.Set("a", json::Value::MakeArray());
  empties.Set("b", json::Value::MakeObject());
  empties.Set("c", json::Value::MakeArray({json::Value::MakeObject(), json::Value::MakeArray()}));

  struct Case {
    std::string golden;
    std::string got;
  };
  std::vector<Case> cases = {
      {"node_full", M(FullNode(123456789, "host.example.ts.net."))},
      {"node_min", M(min)},
      {"node_min_allowed_empty", M(allowedEmpty)},
      {"kinds_zero", M(Kinds{})},
      {"kinds_full", M(kindsFull)},
      {"kinds_omitempty_zero", M(KindsOmitEmpty{})},
      {"kinds_omitempty_full", M(omitEmptyFull)},
      {"kinds_omitzero_zero", M(KindsOmitZero{})},
      {"kinds_omitzero_full", M(omitZeroFull)},
      {"kinds_omitzero_mixed", M(omitZeroMixed)},
      {"escapes", M(EscapeTexts())},
      {"escapes_nohtml", NoHTML(EscapeTexts())},
      {"floats", M(floats)},
      {"maps", M(maps)},
      {"numbers", M(numbers)},
      {"embed", M(outer)},
      {"quoted", M(quoted)},
      {"quoted_nohtml", NoHTML(quoted)},
      {"hooks", M(basket)},
      {"map_response", M(MakeMapResponse())},
      {"map_response_tab", Ind(MakeMapResponse(), "", "\t")},
      {"map_response_prefix", Ind(MakeMapResponse(), "//", "  ")},
      {"empty_containers_indent", Ind(empties, "", "  ")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, Golden(c.golden)) << "golden " << c.golden;
  }
}

}  // namespace
}  // namespace hollin::jsontest
