/*
 * Pins down how the JSON reader fills records, containers, scalars and generic values, and the
 * text, path and offset of the errors it gives. Many tests are tables: each row is decoded into a
 * fresh target and the error, turned into text, is compared with the row. Where a row gives only
 * the start of a message, the comparison is cut to that length. Tests of merging decode into a
 * prefilled record and compare it with a second copy edited by hand, so an unwanted change to
 * another field shows too. The last tests cover nesting depth, the two validators and hooks that
 * decode again.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/records.h"

namespace hollin::jsontest {
namespace {

// Name and NAME differ only in case, which lets the tests tell an exact match from a folded one.
// ID is declared under another key to show that the member name plays no part in matching.
struct CaseFields {
  std::string Name;
  std::string NAME;
  std::string Kind;
  int64_t ID = 0;
  HOLLIN_RECORD(CaseFields, "jsontest.CaseFields",
                HOLLIN_FIELD(Name), HOLLIN_FIELD(NAME), HOLLIN_FIELD(Kind),
                HOLLIN_FIELD(ID, json::Key("node_id")))
};

// Holds one member for each integer width and sign, both float sizes, a bool and an enum, so that
// each limit can be tried on its own.
struct Narrow {
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool B = false;
  EndpointType Type = EndpointType::Unknown;
  HOLLIN_RECORD(Narrow, "jsontest.Narrow",
                HOLLIN_FIELD(I8), HOLLIN_FIELD(U8), HOLLIN_FIELD(I16), HOLLIN_FIELD(U16),
                HOLLIN_FIELD(I32), HOLLIN_FIELD(U32), HOLLIN_FIELD(I64), HOLLIN_FIELD(U64),
                HOLLIN_FIELD(F32), HOLLIN_FIELD(F64), HOLLIN_FIELD(B), HOLLIN_FIELD(Type))
};

// Success becomes "<nil>", so a table can hold good and bad inputs in one column.
std::string ErrText(const Error& err) { return err ? err.Message() : "<nil>"; }

TEST(JSONDecode, KeyMatching) {
  struct Case {
    std::string in;
    std::string name, upper, kind;
    int64_t id;
  };
  std::vector<Case> cases = {
      {R"({"Name":"a"})", "a", "", "", 0},
      {R"({"NAME":"b"})", "", "b", "", 0},            // exact match beats folding
      {R"({"name":"c"})", "c", "", "", 0},            // folded: the first field that matches
      {R"({"nAmE":"d","NAME":"e"})", "d", "e", "", 0},
      {"{\"\xe2\x84\xaaind\":\"kelvin\"}", "", "", "kelvin", 0},  // U+212A folds to k
      {R"({"node_id":7})", "", "", "", 7},            // the declared key, not the member name
      {R"({"NODE_ID":8})", "", "", "", 8},
      {R"({"ID":9})", "", "", "", 0},                 // the member name is not a key
      {R"({"N\u0041ME":"esc"})", "", "esc", "", 0},   // keys are compared unescaped
  };
  for (const Case& c : cases) {
    // A fresh record for each row matters: members the input did not name must still be empty,
    // which proves that a key went to one field and no other. For {"nAmE":"d","NAME":"e"} the
    // first key equals neither name and folds to Name, while the second matches NAME exactly, so
    // neither overwrites the other.
    CaseFields v;
    ASSERT_EQ(ErrText(json::Unmarshal(c.in, v)), "<nil>") << c.in;
    EXPECT_EQ(v.Name, c.name) << c.in;
    EXPECT_EQ(v.NAME, c.upper) << c.in;
    EXPECT_EQ(v.Kind, c.kind) << c.in;
    EXPECT_EQ(v.ID, c.id) << c.in;
  }
}

TEST(JSONDecode, UnknownKeysAndStrict) {
  struct Case {
    std::string in;
    std::string lax;     // error when unknown keys are ignored
    std::string strict;  // error of a strict reader
  };
  std::vector<Case> cases = {
      {R"({"ID":1,"Bogus":{"deep":[1,{"x":null}]},"Name":"n"})", "<nil>",
       R"(json: unknown field "Bogus")"},
      {R"({"Hostinfo":{"OS":"x","Nope":1}})", "<nil>", R"(json: unknown field "Nope")"},
      {R"({"computedHostIfDifferent":"x"})", "<nil>",
       R"(json: unknown field "computedHostIfDifferent")"},
      {R"({"ID":1})", "<nil>", "<nil>"},
      // What is ignored is still checked.
      {R"({"Bogus":[1,,2]})", "invalid character ',' looking for beginning of value",
       "invalid character ','"},
      {R"({"Bogus":tru})", "json: syntax error", "json: syntax error"},
      {R"({"Bogus":01})", "json: syntax error", "json: syntax error"},
      {R"({"Bogus":"\x"})", "json: syntax error", "json: syntax error"},
      {R"({"Bogus":[}]})", "invalid character '}' looking for beginning of value",
       "invalid character '}'"},
  };
  json::DecodeOptions strict;
  strict.strict = true;
  for (const Case& c : cases) {
    Node lax;
    std::string got = ErrText(json::Unmarshal(c.in, lax));
    // Only the start of the message is compared, as long as the expected text. In strict mode
    // {"Bogus":[1,,2]} is pinned just to "invalid character ','", which leaves the rest of the
    // wording open.
    EXPECT_EQ(got.substr(0, c.lax.size()), c.lax) << c.in << " -> " << got;
    Node st;
    got = ErrText(json::Unmarshal(c.in, st, strict));
    EXPECT_EQ(got.substr(0, c.strict.size()), c.strict) << c.in << " -> " << got;
  }
  Node n;
  // Skipping an unknown value has to stop exactly at its end. Name comes after the nested Bogus
  // object, so it would be lost or misread if the skip miscounted brackets.
  ASSERT_FALSE(json::Unmarshal(R"({"ID":1,"Bogus":{"a":[1,2]},"Name":"n"})", n));
  EXPECT_EQ(n.ID, 1);
  EXPECT_EQ(n.Name, "n");
}

TEST(JSONDecode, SyntaxAndTrailingData) {
  struct Case {
    std::string in;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n\t ", "unexpected end of JSON input"},
      {R"({"ID":1)", "unexpected end of JSON input"},
      {R"({"Name":"abc)", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{},", "invalid character ',' after top-level value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"ID":})", "invalid character '}' looking for beginning of value"},
      {" {\"ID\":1} \n", "<nil>"},
  };
  for (const Case& c : cases) {
    Node n;
    EXPECT_EQ(ErrText(json::Unmarshal(c.in, n)), c.err) << c.in;
  }
  struct Scalar {
    std::string in;
    std::string err;
  };
  std::vector<Scalar> scalars = {
      {"1 2", "invalid character '2' after top-level value"},
      {"5", "<nil>"},
      {" 5 ", "<nil>"},
      {"5]", "invalid character ']' after top-level value"},
      {"-", "json: syntax error"},
      {"1.", "json: syntax error"},
      {"nul", "json: syntax error"},
  };
  for (const Scalar& c : scalars) {
    int64_t v = 0;
    std::string got = ErrText(json::Unmarshal(c.in, v));
    EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.in << " -> " << got;
  }
  Node node;
  Error synErr = json::Unmarshal("{} x", node);
  auto* syn = As<json::SyntaxError>(synErr);
  ASSERT_NE(syn, nullptr);
  // Offsets count bytes from zero: in "{} x" the braces are 0 and 1, the space 2 and the x 3.
  EXPECT_EQ(syn->offset(), 3u);
}

// Where a value may not start or end, the reference reader's texts and offsets.
TEST(JSONDecode, StructureErrors) {
  struct Case {
    std::string in;
    std::string err;
    size_t offset;
  };
  std::vector<Case> cases = {
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"[\"a\"\x01]", "invalid character '\\x01' after array element", 4},
      {R"({"a":)", "unexpected end of JSON input", 5},
      {"[", "unexpected end of JSON input", 1},
  };
  for (const Case& c : cases) {
    json::Value v;
    Error err = json::Unmarshal(c.in, v);
    EXPECT_EQ(ErrText(err), c.err) << c.in;
    auto* syn = As<json::SyntaxError>(err);
    ASSERT_NE(syn, nullptr) << c.in;
    // The offset is that of the offending byte: in {"a":1,} the closing brace is byte 7. When the
    // input just stops, it is the length of the input, so "[" gives 1 and {"a": gives 5.
    EXPECT_EQ(syn->offset(), c.offset) << c.in;
  }
}

// Every kind of string content at every position relative to an eight-byte word.
TEST(JSONDecode, StringContentAtEveryAlignment) {
  struct Piece {
    std::string raw;   // as written inside the quotes
    std::string want;  // decoded; empty with ok=false for an error
    bool ok;
  };
  std::vector<Piece> pieces = {
      {"", "", true},
      {"\\n", "\n", true},
      {"\\\"", "\"", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"\x80", "\xef\xbf\xbd", true},  // a continuation byte with nothing before it
      {"\x9f\x9f", "\xef\xbf\xbd\xef\xbf\xbd", true},
      {"\xc3", "\xef\xbf\xbd", true},  // a sequence cut short by the closing quote
      {"\x01", "", false},
      {"\x1f", "", false},
      {"\\x", "", false},
  };
  // Eighteen prefix lengths move the piece through every position of an eight-byte word at least
  // twice. The opening quote takes a byte, so with before at 7 the piece starts at offset 8.
  for (size_t before = 0; before < 18; ++before) {
    for (const Piece& p : pieces) {
      std::string tail(before % 5, 'b');
      std::string in = "\"" + std::string(before, 'a') + p.raw + tail + "\"";
      auto r = json::Unmarshal<std::string>(in);
      if (!p.ok) {
        EXPECT_FALSE(r.ok()) << in;
        continue;
      }
      ASSERT_TRUE(r.ok()) << in << ": " << r.err().Message();
      EXPECT_EQ(*r, std::string(before, 'a') + p.want + tail) << in;
    }
    // Cut off before its closing quote.
    std::string open = "\"" + std::string(before, 'a');
    EXPECT_EQ(ErrText(json::Unmarshal<std::string>(open).err()), "unexpected end of JSON input")
        << open;
    // A backslash as the last byte must count as input cut short, since the character it escapes
    // never came.
    EXPECT_EQ(ErrText(json::Unmarshal<std::string>(open + "\\").err()),
              "unexpected end of JSON input");
  }
  EXPECT_FALSE(json::ValidStrict("\"abcdefghij\xff\""));  // strict readers refuse bad UTF-8
}

TEST(JSONDecode, UnicodeEscapes) {
  struct Case {
    std::string in;
    std::string want;  // "<err>" for an error
  };
  // A valid pair is joined into one code point: d83d and de42 give 0x10000 + 0x3d * 0x400 + 0x242
  // = 0x1f642, four bytes in UTF-8. In the row with two high surrogates, the first becomes U+FFFD
  // and the second must still be free to pair with dc00, giving U+10000. Too few or bad hex digits
  // are an error, even after a lone surrogate.
  std::vector<Case> cases = {
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\ud83d\ude42")", "\xf0\x9f\x99\x82"},
      {R"("\ud800")", "\xef\xbf\xbd"},             // a lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbd" "x"},        // a lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},   // not a pair: the second stands alone
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u12")", "<err>"},
      {R"("\u12g4")", "<err>"},
      {R"("\ud800\u12")", "<err>"},
  };
  for (const Case& c : cases) {
    auto r = json::Unmarshal<std::string>(c.in);
    EXPECT_EQ(r.ok() ? *r : "<err>", c.want) << c.in;
  }
}

// Lists of large records are counted before they are filled, so they are allocated once. The
// count must not be fooled by brackets and commas inside strings or nested values.
TEST(JSONDecode, LargeRecordListsAllocateOnce) {
  static_assert(sizeof(Node) >= 128);
  std::vector<Node> nodes;
  // The text holds five top-level elements, the null among them. The commas, brackets and escaped
  // quote inside the first Name, and the nested lists and maps of the second element, would upset
  // a count that merely looked for separators.
  ASSERT_FALSE(json::Unmarshal(
      R"([{"Name":"a,]}\"[,"},{"Addresses":["x","y"],"CapMap":{"k":[[1,2],{"a":[3]}]}},)"
      R"( {} , null ,{"Tags":[]}])",
      nodes));
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[0].Name, "a,]}\"[,");
  // Equal capacity and size show an exact reservation; a vector that doubled as it grew would hold
  // room for 8.
  EXPECT_EQ(nodes.capacity(), nodes.size());
  ASSERT_FALSE(json::Unmarshal("[ ]", nodes));
  EXPECT_TRUE(nodes.empty());
  // An array of anything else still fails on its first element, having reserved little.
  EXPECT_TRUE(json::Unmarshal("[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]", nodes));
  // The array has more elements than this bound, so a reservation for the full count would exceed
  // it.
  EXPECT_LE(nodes.capacity(), 20u);
}

TEST(JSONDecode, WrongTypesNameTheField) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Paths start at the record's name and add .Field for a member, [1] for a list index and [d] for
  // a map key. In the CapMap row the mixed list under c is accepted, because its elements are kept
  // as raw JSON, and only the bare 5 under d is refused.
  std::vector<Case> cases = {
      {R"({"ID":"x"})", "json: cannot unmarshal string into field Node.ID of type int64"},
      {R"({"Name":5})", "json: cannot unmarshal number 5 into field Node.Name of type string"},
      {R"({"DERP":true})",
       "json: cannot unmarshal bool into field Node.DERP of type string"},
      {R"({"Addresses":{}})",
       "json: cannot unmarshal object into field Node.Addresses of type []string"},
      {R"({"Addresses":["a",1]})",
       "json: cannot unmarshal number 1 into field Node.Addresses[1] of type string"},
      {R"({"Hostinfo":[]})",
       "json: cannot unmarshal array into field Node.Hostinfo of type vellcfg.Hostinfo"},
      {R"({"Hostinfo":{"ShieldsUp":"yes"}})",
       "json: cannot unmarshal string into field Node.Hostinfo.ShieldsUp of type bool"},
      {R"({"CapMap":{"c":[1,{"x":1},"s"],"d":5}})",
       "json: cannot unmarshal number 5 into field Node.CapMap[d] of type []json.RawMessage"},
      {R"({"Key":5})", "json: cannot unmarshal number 5 into field Node.Key of type text"},
      {R"({"Key":"nope"})", "json: field Node.Key: key: missing tk: prefix"},
      {R"({"KeySignature":"!!"})", "json: field Node.KeySignature: "},
      {R"({"KeyExpiry":"yesterday"})", "json: field Node.KeyExpiry: "},
  };
  for (const Case& c : cases) {
    Node n;
    std::string got = ErrText(json::Unmarshal(c.in, n));
    EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.in << " -> " << got;
  }
  // The path runs from the outermost record through lists and maps.
  MapResponse m;
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Peers":[{},{"Hostinfo":{"OS":1}}]})", m)),
            "json: cannot unmarshal number 1 into field MapResponse.Peers[1].Hostinfo.OS of type "
            "string");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Node":{"User":"u"}})", m)),
            "json: cannot unmarshal string into field MapResponse.Node.User of type int64");
  // Map keys are strings in JSON, so a key that does not parse as int64 is reported as a number
  // with the key's own text, and the path ends in that key. Key 7 is read without complaint before
  // it.
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"OnlineChange":{"7":true,"x":false}})", m)),
            "json: cannot unmarshal number x into field MapResponse.OnlineChange[x] of type "
            "int64");
  // Outside any record there is no field to name.
  EXPECT_EQ(ErrText(json::Unmarshal<std::vector<int>>(R"([1,"2"])").err()),
            "json: cannot unmarshal string into value of type int32");
  Node node;
  Error typeErr = json::Unmarshal(R"({"ID":[]})", node);
  auto* te = As<json::UnmarshalTypeError>(typeErr);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->field(), "Node.ID");
  EXPECT_EQ(te->value(), "array");
  EXPECT_EQ(te->type(), "int64");
}

TEST(JSONDecode, NumbersFitTheirType) {
  struct Case {
    std::string in;
    std::string err;  // prefix; "<nil>" for success
  };
  // Numbers are judged by how they are written as well as by value: 1e2 is refused for an integer
  // though it equals 100, and -0 is refused for an unsigned field but accepted for a signed one.
  // For floats, overflow such as 1e400 is an error, while 1e-400, too small for a double, is
  // accepted.
  std::vector<Case> cases = {
      {R"({"I8":-128,"U8":255,"I16":32767,"U16":65535,"I32":-2147483648,"U32":4294967295})",
       "<nil>"},
      {R"({"I64":-9223372036854775808,"U64":18446744073709551615})", "<nil>"},
      {R"({"I8":128})", "json: cannot unmarshal number 128 into field Narrow.I8 of type int8"},
      {R"({"I8":-129})", "json: cannot unmarshal number -129 into field Narrow.I8 of type int8"},
      {R"({"U8":-1})", "json: cannot unmarshal number -1 into field Narrow.U8 of type uint8"},
      {R"({"U16":65536})", "json: cannot unmarshal number 65536 into field Narrow.U16"},
      {R"({"I32":2147483648})", "json: cannot unmarshal number 2147483648 into field Narrow.I32"},
      {R"({"U32":4294967296})", "json: cannot unmarshal number 4294967296 into field Narrow.U32"},
      {R"({"I64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Narrow.I64 of type int64"},
      {R"({"U64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Narrow.U64 of type uint64"},
      {R"({"U64":-0})", "json: cannot unmarshal number -0 into field Narrow.U64"},
      {R"({"I64":1.5})", "json: cannot unmarshal number 1.5 into field Narrow.I64 of type int64"},
      {R"({"I64":1e2})", "json: cannot unmarshal number 1e2 into field Narrow.I64"},
      {R"({"I64":-0})", "<nil>"},
      {R"({"F32":1e39})", "json: cannot unmarshal number 1e39 into field Narrow.F32 of type float32"},
      {R"({"F64":1e400})",
       "json: cannot unmarshal number 1e400 into field Narrow.F64 of type float64"},
      {R"({"F64":1e-400})", "<nil>"},
      {R"({"B":1})", "json: cannot unmarshal number 1 into field Narrow.B of type bool"},
      {R"({"Type":2})", "<nil>"},
      {R"({"Type":"2"})", "json: cannot unmarshal string into field Narrow.Type of type int32"},
  };
  for (const Case& c : cases) {
    Narrow n;
    std::string got = ErrText(json::Unmarshal(c.in, n));
    EXPECT_EQ(got.substr(0, c.err.size()), c.err) << c.in << " -> " << got;
  }
  auto n = json::Unmarshal<Narrow>(
      R"({"I8":-128,"U64":18446744073709551615,"F32":0.1,"F64":2.5e-3,"Type":2})");
  ASSERT_TRUE(n.ok()) << n.err().Message();
  EXPECT_EQ(n->I8, -128);
  EXPECT_EQ(n->U64, std::numeric_limits<uint64_t>::max());
  // 0.1 has no exact binary form, so this holds only if the decoder arrives at the same float as
  // the compiler does for 0.1f.
  EXPECT_EQ(n->F32, 0.1f);
  EXPECT_EQ(n->F64, 2.5e-3);
  EXPECT_EQ(n->Type, EndpointType::STUN);
}

// Gives many members a value other than their default, so that both a wrongly cleared field and a
// wrongly kept one can be seen. Each call builds a new record, which lets a test decode into one
// and edit another as the expected result.
Node Prefilled() {
  Node n;
  n.ID = 1;
  n.Name = "old";
  n.Key = TestKey{{1, 1, 1, 1}};
  n.KeyExpiry = Time::Unix(1000, 0).UTC();
  n.Addresses = {"100.64.0.1/32"};
  n.AllowedIPs = std::vector<std::string>{"10.0.0.0/8"};
  n.Hostinfo = Hostinfo{"linux", "box", {"tag:x"}, true};
  n.Online = true;
  n.CapMap = {{"a", {RawMessage("1")}}, {"b", {RawMessage("2")}}};
  n.KeySignature = {1, 2};
  return n;
}

TEST(JSONDecode, OnlyPresentFieldsChange) {
  Node n = Prefilled();
  ASSERT_FALSE(json::Unmarshal(R"({"Name":"new","Hostinfo":{"OS":"mac"},"CapMap":{"b":[3],"c":[]}})",
                               n));
  Node want = Prefilled();
  want.Name = "new";
  want.Hostinfo->OS = "mac";  // decoded into the held record: its other fields stay
  want.CapMap["b"] = {RawMessage("3")};  // a map is merged into, an entry replaced whole
  want.CapMap["c"] = {};
  // Comparing whole records also covers what the input left out, such as ID, Online and the CapMap
  // entry a.
  EXPECT_EQ(n, want);

  // A list is replaced, not merged.
  ASSERT_FALSE(json::Unmarshal(R"({"Addresses":["a","b"]})", n));
  EXPECT_EQ(n.Addresses, (std::vector<std::string>{"a", "b"}));

  // A later duplicate key wins.
  ASSERT_FALSE(json::Unmarshal(R"({"Name":"x","Name":"y"})", n));
  EXPECT_EQ(n.Name, "y");
}

TEST(JSONDecode, Null) {
  struct Case {
    std::string in;
    std::function<void(Node&)> want;  // applied to Prefilled()
  };
  // What null does depends on the member. Scalars and text types keep their value, lists and maps
  // become empty, and optionals become absent. An optional list therefore tells null from []: the
  // first resets AllowedIPs, the second leaves it present and empty. Inside CapMap, null for entry
  // a empties its list but keeps the key, while [null] stores one raw null.
  std::vector<Case> cases = {
      {R"({"Name":null,"ID":null,"Online":true})", [](Node&) {}},   // scalars stay
      {R"({"Key":null,"KeyExpiry":null})", [](Node&) {}},           // text types stay
      {R"({"Addresses":null})", [](Node& n) { n.Addresses.clear(); }},
      {R"({"KeySignature":null})", [](Node& n) { n.KeySignature.clear(); }},
      {R"({"CapMap":null})", [](Node& n) { n.CapMap.clear(); }},
      {R"({"AllowedIPs":null})", [](Node& n) { n.AllowedIPs.reset(); }},
      {R"({"AllowedIPs":[]})", [](Node& n) { n.AllowedIPs = std::vector<std::string>{}; }},
      {R"({"Hostinfo":null})", [](Node& n) { n.Hostinfo.reset(); }},
      {R"({"Online":null})", [](Node& n) { n.Online.reset(); }},
      {R"({"Hostinfo":{"ShieldsUp":null}})", [](Node& n) { n.Hostinfo->ShieldsUp.reset(); }},
      {R"({"CapMap":{"a":null}})", [](Node& n) { n.CapMap["a"].clear(); }},
      {R"({"CapMap":{"a":[null]}})", [](Node& n) { n.CapMap["a"] = {RawMessage("null")}; }},
  };
  for (const Case& c : cases) {
    Node n = Prefilled();
    ASSERT_EQ(ErrText(json::Unmarshal(c.in, n)), "<nil>") << c.in;
    Node want = Prefilled();
    // The row's function makes the expected edit on a second prefilled record; an empty function
    // means that nothing may change.
    c.want(want);
    EXPECT_EQ(n, want) << c.in;
  }
  MapResponse m;
  m.Node = std::make_shared<const Node>(Prefilled());
  ASSERT_FALSE(json::Unmarshal(R"({"Node":null})", m));
  EXPECT_EQ(m.Node, nullptr);
}

TEST(JSONDecode, SharedRecordsAreNotWrittenThrough) {
  // held plays the part of another owner of the same record. The pointer is to const, so the
  // decoder has to build a copy, merge the input into that and put the new pointer in the field.
  auto held = std::make_shared<const Node>(Prefilled());
  MapResponse m;
  m.Node = held;
  ASSERT_FALSE(json::Unmarshal(R"({"Node":{"Name":"changed"}})", m));
  EXPECT_EQ(held->Name, "old");
  ASSERT_NE(m.Node, held);
  EXPECT_EQ(m.Node->Name, "changed");
  EXPECT_EQ(m.Node->Addresses, held->Addresses);  // merged onto a copy
}

TEST(JSONDecode, HooksSeeNull) {
  Basket b;
  // A is a plain member, so its hook is called even for null; the optional around Maybe handles
  // null itself.
  ASSERT_FALSE(json::Unmarshal(R"({"A":null,"Maybe":null})", b));
  EXPECT_TRUE(b.A.sawNull);
  EXPECT_FALSE(b.Maybe.has_value());  // a missing optional is set to missing, not handed null

  Basket c;
  ASSERT_FALSE(json::Unmarshal(R"({"A":[ "x" , 7 ],"Maybe":["y",8]})", c));
  EXPECT_EQ(c.A.n, 7);
  ASSERT_TRUE(c.Maybe.has_value());
  EXPECT_EQ(c.Maybe->n, 8);

  // Inside a record the hook's own message gets the path of its member put in front, here "json:
  // field Basket.A: ".
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"A":[1]})", c)),
            "json: field Basket.A: apples: want [name, n]");
  // A hook's error outside records comes back as it is.
  Apples a;
  EXPECT_EQ(ErrText(json::Unmarshal("{}", a)), "apples: want [name, n]");
}

TEST(JSONDecode, RawValuesKeptVerbatim) {
  struct Case {
    std::string value;
  };
  std::vector<std::string> values = {
      R"([ 1 ,  {"a" : "<"} ])", R"("x\u0041\n")", "1e400", "-0.0", "true", "null", "{}",
      R"({"deep":[[[]]],"s":"]}"})", "123456789012345678901234567890",
  };
  for (const std::string& v : values) {
    Kinds k;
    // The extra spaces around the value must not become part of it, while the spaces inside it
    // must stay. Bool comes afterwards to show that reading went on at the right byte.
    ASSERT_EQ(ErrText(json::Unmarshal("{\"Raw\":  " + v + "  ,\"Bool\":true}", k)), "<nil>") << v;
    EXPECT_EQ(k.Raw.str(), v);
    EXPECT_TRUE(k.Bool) << v;
    RawMessage top;
    ASSERT_FALSE(json::Unmarshal(" " + v + "\n", top)) << v;
    EXPECT_EQ(top.str(), v);
  }
  RawMessage bad;
  // Keeping the text verbatim does not skip the syntax check: a bad list and trailing data are
  // both refused.
  EXPECT_TRUE(json::Unmarshal("[1,]", bad));
  EXPECT_TRUE(json::Unmarshal("[1] 2", bad));
}

TEST(JSONDecode, BytesArraysDurations) {
  Kinds k;
  ASSERT_EQ(ErrText(json::Unmarshal(
                R"({"Bin":"AAEC/w==","OptBin":"","Arr":[1,2],"Dur":5400000000000,"Secs":5000000000,"List":[3],"OptList":[]})",
                k)),
            "<nil>");
  // Byte strings are read from base64, so AAEC/w== gives 00 01 02 ff.
  EXPECT_EQ(k.Bin, (Bytes{0, 1, 2, 0xff}));
  ASSERT_TRUE(k.OptBin.has_value());
  EXPECT_TRUE(k.OptBin->empty());
  EXPECT_EQ(k.Arr, (std::array<uint8_t, 4>{1, 2, 0, 0}));  // missing elements are zeroed
  // Durations are numbers of nanoseconds: 5400000000000 is 5400 seconds, or 90 minutes.
  EXPECT_EQ(k.Dur, minutes(90));
  EXPECT_EQ(k.Secs, seconds(5));
  ASSERT_TRUE(k.OptList.has_value());
  EXPECT_TRUE(k.OptList->empty());

  ASSERT_FALSE(json::Unmarshal(R"({"Arr":[9,8,7,6,5,4],"Bin":[1,2,255]})", k));
  EXPECT_EQ(k.Arr, (std::array<uint8_t, 4>{9, 8, 7, 6}));  // extra elements are dropped
  EXPECT_EQ(k.Bin, (Bytes{1, 2, 255}));

  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Bin":[256]})", k)),
            "json: cannot unmarshal number 256 into field Kinds.Bin[0] of type uint8");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Arr":[1,-1]})", k)),
            "json: cannot unmarshal number -1 into field Kinds.Arr[1] of type uint8");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Dur":"1s"})", k)),
            "json: cannot unmarshal string into field Kinds.Dur of type time.Duration");
}

TEST(JSONDecode, QuotedFields) {
  Quoted q;
  ASSERT_EQ(ErrText(json::Unmarshal(
                R"({"N":"-42","Port":"8080","B":"true","F":"1.5","S":"\"a\\\"b\\u003c\""})", q)),
            "<nil>");
  EXPECT_EQ(q, (Quoted{-42, 8080, true, 1.5, "a\"b<"}));
  ASSERT_FALSE(json::Unmarshal(R"({"N":null,"B":"null"})", q));  // null leaves them
  EXPECT_EQ(q.N, -42);
  EXPECT_TRUE(q.B);
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"N":"abc"})", q)),
            R"(json: cannot unmarshal quoted value "abc" into field Quoted.N of type int64)");
  // The range check applies to the quoted text as well: 70000 is past the uint16 limit of 65535.
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Port":"70000"})", q)),
            R"(json: cannot unmarshal quoted value "70000" into field Quoted.Port of type uint16)");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"N":5})", q)),
            "json: cannot unmarshal number 5 into field Quoted.N of type int64");
}

TEST(JSONDecode, EmbeddedFieldsReadFlat) {
  Outer o;
  ASSERT_FALSE(json::Unmarshal(
      R"({"ID":1,"name":"n","Version":"v","Note":"x","Shared":"nobody","Last":true})", o));
  // Shared is left unset here: the key matches no field, so the lax reader drops its value and the
  // strict one below reports it.
  Outer want;
  want.ID = 1;
  want.base.Name = "n";
  want.Version = "v";
  want.extra.Note = "x";
  want.Last = true;
  EXPECT_EQ(o, want);
  json::DecodeOptions strict;
  strict.strict = true;
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Shared":"x"})", o, strict)),
            R"(json: unknown field "Shared")");
}

TEST(JSONDecode, MapKeys) {
  // Keys arrive as strings and are converted to the map's key type: "-1" to an int64, "443" to a
  // uint16, and "tk:01020304" to the four bytes of a TestKey.
  Maps m;
  ASSERT_EQ(ErrText(json::Unmarshal(
                R"({"ByID":{"-1":"neg","10":"ten"},"ByPort":{"443":true},"ByKey":{"tk:01020304":1},"Unordered":{"b":2},"Nullable":{"x":null,"y":{"OS":"os"}}})",
                m)),
            "<nil>");
  EXPECT_EQ(m.ByID, (std::map<int64_t, std::string>{{-1, "neg"}, {10, "ten"}}));
  EXPECT_EQ(m.ByPort, (std::map<uint16_t, bool>{{443, true}}));
  EXPECT_EQ(m.ByKey, (std::map<TestKey, int>{{TestKey{{1, 2, 3, 4}}, 1}}));
  EXPECT_EQ(m.Unordered.at("b"), 2);
  ASSERT_EQ(m.Nullable.size(), 2u);
  // null keeps the key and stores an empty optional; the entry is not dropped.
  EXPECT_FALSE(m.Nullable.at("x").has_value());
  EXPECT_EQ(m.Nullable.at("y")->OS, "os");

  // A key out of range is refused like a value: 65536 is one past the uint16 limit, and the path
  // shows it in brackets.
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"ByPort":{"65536":true}})", m)),
            "json: cannot unmarshal number 65536 into field Maps.ByPort[65536] of type uint16");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"ByKey":{"zz":1}})", m)),
            "json: field Maps.ByKey[zz]: key: missing tk: prefix");
  EXPECT_EQ(ErrText(json::Unmarshal(R"({"Nullable":{"q":{"OS":[]}}})", m)),
            "json: cannot unmarshal array into field Maps.Nullable[q].OS of type string");
}

TEST(JSONDecode, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\u003c\u00e9\ud83d\ude42\n\t\"\\\/")", "<é🙂\n\t\"\\/"},
      {"\"bad\xff\xfe\"", "bad\uFFFD\uFFFD"},  // invalid UTF-8 becomes U+FFFD per byte
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
  };
  // The cut-off sequence e2 82 in the last row has two bytes and so gives two replacement
  // characters, not one for the whole sequence.
  for (const Case& c : cases) {
    auto r = json::Unmarshal<std::string>(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(json::Unmarshal<std::string>("\"a\x01\"").err());  // raw control character
}

TEST(JSONDecode, GenericValues) {
  auto v = json::Unmarshal<json::Value>(
      R"({"n":1.50,"big":123456789012345678901234567890,"huge":1e400,"s":"x","a":[true,null,{}],"n":2})");
  ASSERT_TRUE(v.ok()) << v.err().Message();
  ASSERT_TRUE(v->IsObject());
  // n appears twice, at both ends of the object, which makes six members from five distinct keys.
  ASSERT_EQ(v->Members().size(), 6u);  // in order, duplicates kept
  EXPECT_EQ(v->Members()[0].key, "n");
  EXPECT_EQ(v->Members()[0].value.NumberText(), "1.50");
  EXPECT_EQ(v->Find("n")->NumberText(), "2");  // the last one, as a map would keep
  EXPECT_EQ(v->Find("big")->NumberText(), "123456789012345678901234567890");
  EXPECT_EQ(v->Find("huge")->NumberText(), "1e400");
  EXPECT_EQ(v->Find("s")->AsString(), "x");
  const auto& a = v->Find("a")->Elements();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].AsBool());
  EXPECT_TRUE(a[1].IsNull());
  EXPECT_TRUE(a[2].IsObject());
  // Numbers are held as their source text, so 1.50 keeps its zero and 1e400, beyond a double's
  // range, survives the round trip.
  auto again = json::Marshal(*v);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again,
            R"({"n":1.50,"big":123456789012345678901234567890,"huge":1e400,"s":"x","a":[true,null,{}],"n":2})");
}

TEST(JSONDecode, DeepNestingFailsCleanly) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  // The brackets balance, so depth alone is the reason for refusal, and the validator must agree
  // with the decoder. A depth of 100 has to work; the test leaves open where between the two the
  // limit lies.
  EXPECT_TRUE(json::Unmarshal<json::Value>(deep).err());
  EXPECT_FALSE(json::Valid(deep));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_FALSE(json::Unmarshal<json::Value>(ok).err());
}

TEST(JSONValid, Table) {
  struct Case {
    std::string in;
    bool valid;
    bool strict;
  };
  std::vector<Case> cases = {
      {"{}", true, true},
      {" [1, 2.5e3, -0, \"x\", true, false, null] ", true, true},
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":1,"\u0061":2})", true, false},
      {R"({"a":{"b":1},"c":{"b":2}})", true, true},
      {"[{\"k\":1,\"k\":1}]", true, false},
      {"\"\xff\"", true, false},  // invalid UTF-8 inside a string
      {"1e400", true, true},
      {"", false, false},
      {"{} {}", false, false},
      {"[1,]", false, false},
      {"[01]", false, false},
      {"{\"a\" 1}", false, false},
      {"[tru]", false, false},
      {"\"\\q\"", false, false},
      {"[1e]", false, false},
      {"nan", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Valid(c.in), c.valid) << c.in;
    EXPECT_EQ(json::ValidStrict(c.in), c.strict) << c.in;
  }
}

TEST(JSONDecode, NestedDecodesFromHooks) {
  // A hook that decodes again (Apples does) while the outer document is open, at several depths.
  std::vector<Basket> baskets;
  std::string in = "[";
  // Each element makes its hooks decode twice while the outer list is still open. The numbers
  // differ per element, i for A and 2i for Maybe, so state mixed up between the inner and outer
  // reads would show in the values.
  for (int i = 0; i < 50; ++i) {
    if (i) in += ",";
    in += R"({"A":["a",)" + std::to_string(i) + R"(],"Maybe":["b",)" + std::to_string(i * 2) + "]}";
  }
  in += "]";
  ASSERT_FALSE(json::Unmarshal(in, baskets));
  ASSERT_EQ(baskets.size(), 50u);
  EXPECT_EQ(baskets[49].A.n, 49);
  EXPECT_EQ(baskets[49].Maybe->n, 98);
}

}  // namespace
}  // namespace hollin::jsontest
