// Box: value semantics of an optional, and the walkers (printing, JSON) reading it as one.
#include "base/box.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/json/json.h"

namespace hollin {
namespace boxtest {

struct Inner {
  int A = 0;
  std::string B;
  HOLLIN_RECORD(Inner, "boxtest.Inner", HOLLIN_FIELD(A), HOLLIN_FIELD(B))
  bool operator==(const Inner&) const = default;
};

// Three boxes of one type that differ only in their omit option, so a single JSON input shows each
// rule side by side.
struct Holder {
  Box<Inner> Z;  // omitted when missing, as a record's rare groups are
  // OmitEmpty drops a missing box but keeps a held zero value: an input of "E":{} is written back
  // as "E":{"A":0,"B":""}.
  Box<Inner> E;
  Box<Inner> K;  // always written
  HOLLIN_RECORD(Holder, "boxtest.Holder", HOLLIN_FIELD(Z, json::OmitZero),
                HOLLIN_FIELD(E, json::OmitEmpty), HOLLIN_FIELD(K))
  bool operator==(const Holder&) const = default;
};

// Presence has to be encoded in the pointer itself; a separate flag in Box would break the build
// here.
static_assert(sizeof(Box<Inner>) == sizeof(void*));

// Each row copies src into dst by one route, then changes src to prove that dst owns a value of
// its own.
TEST(Box, CopiesAreDeep) {
  using Copy = std::function<void(Box<Inner>& dst, const Box<Inner>& src)>;
  struct Case {
    const char* name;
    Box<Inner> dst, src;
    Copy copy;
  };
  const Copy construct = [](Box<Inner>& dst, const Box<Inner>& src) {
    // The copy constructor is what this row tests; swap only carries the result out to dst.
    Box<Inner> c(src);
    dst.swap(c);
  };
  const Copy assign = [](Box<Inner>& dst, const Box<Inner>& src) { dst = src; };
  const Copy fromValue = [](Box<Inner>& dst, const Box<Inner>& src) {
    if (src) dst = *src;
  };
  const std::vector<Case> cases = {
      {"construct", {}, Inner{1, "x"}, construct},
      {"assign to missing", {}, Inner{1, "x"}, assign},
      {"assign to held", Inner{2, "y"}, Inner{1, "x"}, assign},
      {"assign missing to held", Inner{2, "y"}, {}, assign},
      {"assign value to held", Inner{2, "y"}, Inner{1, "x"}, fromValue},
  };
  // Taken by value because the body changes dst and src, while the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.copy(c.dst, c.src);
    EXPECT_EQ(c.dst, c.src);
    // For a missing source the equality above has already shown dst to be missing too, and the
    // lines below dereference both.
    if (!c.src) continue;
    ASSERT_TRUE(c.dst.has_value());
    EXPECT_NE(&*c.dst, &*c.src);
    c.src->B = "changed";
    EXPECT_EQ(c.dst->B, "x");
  }

  const Inner x{1, "x"};
  Box<Inner> same = x;
  // Self-assignment through a reference: the held value must survive being both source and target.
  const Box<Inner>& alias = same;
  same = alias;
  EXPECT_EQ(same, x);
}

TEST(Box, MoveStealsTheValue) {
  Box<Inner> a = Inner{1, "x"};
  // Comparing addresses, not contents, shows that each move hands over the same object instead of
  // making a copy.
  const Inner* held = &*a;
  Box<Inner> b = std::move(a);
  EXPECT_EQ(&*b, held);
  // A moved-from Box reads as missing. std::optional differs here: it stays engaged after a move.
  EXPECT_FALSE(a.has_value());
  Box<Inner> c = Inner{2, "y"};
  c = std::move(b);
  EXPECT_EQ(&*c, held);
  // Empty braces must select an empty Box; if they were taken as a zero Inner, the box would still
  // hold a value.
  c = {};
  EXPECT_FALSE(c);
}

TEST(Box, EqualityTellsMissingFromPresent) {
  struct Case {
    Box<Inner> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, Inner{}, false},  // a held zero value is not a missing one
      {Inner{}, Inner{}, true},
      {Inner{1, "x"}, Inner{1, "x"}, true},
      {Inner{1, "x"}, Inner{1, "y"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%v vs %v", c.a, c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    // Comparison with nullopt looks at presence alone, so a box holding Inner{} is unequal to it.
    EXPECT_EQ(c.a == std::nullopt, !c.a.has_value());
    EXPECT_EQ(std::nullopt != c.a, c.a.has_value());
    if (c.b) {
      // In the second row a is missing and *c.b is a zero Inner; the two must still differ.
      EXPECT_EQ(c.a == *c.b, c.equal);
    }
  }
}

TEST(Box, ValueOfMissingIsFatal) {
  const Inner z{3, "z"};
  Box<Inner> b;
  EXPECT_EQ(b.value_or(z), z);
  // The death test runs the call in a child process and matches the text it prints, so this
  // process goes on.
  EXPECT_DEATH(b.value(), "Box::value on an empty Box");
}

TEST(Box, JSONLikeAnOptional) {
  struct Case {
    const char* in;
    bool z, e, k;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({})", false, false, false, R"({"K":null})"},
      {R"({"Z":null,"E":null,"K":null})", false, false, false, R"({"K":null})"},
      {R"({"Z":{},"E":{},"K":{}})", true, true, true,
       R"({"Z":{"A":0,"B":""},"E":{"A":0,"B":""},"K":{"A":0,"B":""}})"},
      {R"({"K":{"A":1,"B":"x"}})", false, false, true, R"({"K":{"A":1,"B":"x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = json::Unmarshal<Holder>(c.in);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    // An absent member and an explicit null both decode to a missing box, which is why the first
    // two rows give the same output.
    EXPECT_EQ(got->Z.has_value(), c.z);
    EXPECT_EQ(got->E.has_value(), c.e);
    EXPECT_EQ(got->K.has_value(), c.k);
    auto out = json::Marshal(*got);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.out);
  }

  // null drops a held value; an object fills the held one in place, as for std::optional.
  Holder h;
  h.Z = Inner{1, "x"};
  h.K = Inner{1, "x"};
  // Decoding into an existing object returns an Error that is false on success. K keeps A at 1
  // because the input names only B.
  ASSERT_FALSE(json::Unmarshal(R"({"Z":null,"K":{"B":"y"}})", h));
  EXPECT_FALSE(h.Z);
  const Inner want{1, "y"};
  EXPECT_EQ(h.K, want);

  Error err = json::Unmarshal(R"({"K":5})", h);
  ASSERT_TRUE(err);
  // The error has to name the record inside the box, by the name given in HOLLIN_RECORD.
  EXPECT_NE(err.Message().find("boxtest.Inner"), std::string::npos) << err.Message();
}

// A std::optional with the same content serves as the reference for each verb. The literal %+v
// text also catches a change that alters both printers alike.
TEST(Box, PrintsLikeAnOptional) {
  struct Case {
    std::optional<Inner> v;
    std::string plus;  // %+v
  };
  const std::vector<Case> cases = {
      {std::nullopt, "<nil>"},
      {Inner{1, "x"}, "{A:1 B:x}"},
  };
  for (const Case& c : cases) {
    Box<Inner> b;
    if (c.v) b = *c.v;
    EXPECT_EQ(Sprintf("%+v", b), c.plus);
    // With %T in the list, a Box must even print the type name of the optional.
    for (const char* verb : {"%v", "%+v", "%#v", "%T"}) {
      EXPECT_EQ(Sprintf(verb, b), Sprintf(verb, c.v)) << verb;
    }
  }
  Holder h;
  h.K = Inner{1, "x"};
  // The omit options affect JSON only; printing shows missing Z and E as <nil>.
  EXPECT_EQ(Sprintf("%+v", h), "{Z:<nil> E:<nil> K:{A:1 B:x}}");
}

}  // namespace boxtest
}  // namespace hollin
