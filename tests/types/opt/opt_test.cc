#include "types/opt/opt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json/json.h"

namespace hollin::opt {
namespace {

TEST(BoolTest, GetEqualBoolAndNormalized) {
  struct Case {
    std::string text;
    bool value, ok;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {"", false, false, ""},         {"true", true, true, "true"},
      {"false", false, true, "false"}, {"unset", false, false, ""},
      {"1", false, false, "1"},       {"True", false, false, "True"},
      {"yes", false, false, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bool b(c.text);
    EXPECT_EQ(b.Get(), std::make_pair(c.value, c.ok));
    EXPECT_EQ(b.EqualBool(true), c.ok && c.value);
    EXPECT_EQ(b.EqualBool(false), c.ok && !c.value);
    EXPECT_EQ(b.Normalized().String(), c.normalized);
    EXPECT_EQ(Sprintf("%v", b), c.text);  // logs show the raw content
  }
  EXPECT_EQ(NewBool(true).String(), "true");
  EXPECT_EQ(NewBool(false).String(), "false");
  Bool b = NewBool(true);
  b.Clear();
  EXPECT_EQ(b, Bool());
  EXPECT_EQ(Sprintf("%T", b), "opt.Bool");
}

TEST(BoolTest, JSONWrite) {
  struct Case {
    std::string text;
    const char* want;  // null: an error
  };
  const std::vector<Case> cases = {
      {"", "null"}, {"unset", "null"}, {"true", "true"}, {"false", "false"},
      {"yes", nullptr}, {"True", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    Error err = Bool(c.text).MarshalJSON(out);
    auto viaEngine = json::Marshal(Bool(c.text));
    if (c.want == nullptr) {
      EXPECT_EQ(err.Message(), "invalid opt.Bool value \"" + c.text + "\"");
      EXPECT_EQ(out, "");
      EXPECT_FALSE(viaEngine.ok());
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(out, c.want);
      ASSERT_TRUE(viaEngine.ok()) << viaEngine.err().Message();
      EXPECT_EQ(*viaEngine, c.want);
    }
  }
}

TEST(BoolTest, JSONReadTakesOnlyTheBareLiterals) {
  struct Case {
    std::string input;
    const char* want;  // the stored text; null: an error
  };
  const std::vector<Case> cases = {
      {"null", "unset"},  {"true", "true"}, {"false", "false"}, {"\"true\"", nullptr},
      {"1", nullptr},     {"True", nullptr}, {"\"\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Bool b = NewBool(false);
    Error err = b.UnmarshalJSON(c.input);
    if (c.want == nullptr) {
      EXPECT_EQ(err.Message(), Sprintf("invalid opt.Bool value %q", c.input));
      EXPECT_EQ(b.String(), "false");  // unchanged
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(b.String(), c.want);
    }
  }
  // Through the engine the hook's error is the cause.
  Bool b;
  Error err = json::Unmarshal("\"true\"", b);
  EXPECT_EQ(err.Message(), "invalid opt.Bool value \"\\\"true\\\"\"");
}

struct Hostinfo {
  Bool ShieldsUp;
  Bool WireIngress;
  HOLLIN_RECORD(Hostinfo, "vellcfg.Hostinfo", HOLLIN_FIELD(ShieldsUp, json::OmitEmpty),
                HOLLIN_FIELD(WireIngress))
};

TEST(BoolTest, OmitEmptyLeavesOutOnlyTheEmptyText) {
  struct Case {
    std::string shieldsUp;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"", "{\"WireIngress\":null}"},
      {"unset", "{\"ShieldsUp\":null,\"WireIngress\":null}"},
      {"true", "{\"ShieldsUp\":true,\"WireIngress\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shieldsUp);
    Hostinfo h{Bool(c.shieldsUp), Bool()};
    auto out = json::Marshal(h);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.json);
  }

  // "unset" written and read back: the raw texts stay as they were, the normalized ones match.
  Hostinfo h{Bool("unset"), Bool("")};
  Hostinfo back;
  ASSERT_FALSE(json::Unmarshal(*json::Marshal(h), back));
  EXPECT_EQ(back.ShieldsUp.String(), "unset");
  EXPECT_EQ(back.WireIngress.String(), "unset");
  EXPECT_NE(back.WireIngress, h.WireIngress);
  EXPECT_EQ(back.WireIngress.Normalized(), h.WireIngress.Normalized());
  EXPECT_EQ(back.ShieldsUp.Normalized(), Bool());

  Hostinfo bad{Bool("yes"), Bool()};
  EXPECT_FALSE(json::Marshal(bad).ok());
}

struct Origin {
  std::string Name;
  bool Equal(const Origin& o) const { return Name == o.Name; }  // case matters, nothing else
  HOLLIN_RECORD(Origin, "setting.Origin", HOLLIN_FIELD(Name))
};
struct NoEquality {
  int x = 0;
};

TEST(ValueTest, EqualityByState) {
  Value<int> cleared = ValueOf(3);
  cleared.Clear();
  EXPECT_TRUE(cleared.Equal(Value<int>()));
  EXPECT_EQ(cleared.GetOk(), std::make_pair(0, false));
  EXPECT_FALSE(ValueOf(0).Equal(Value<int>()));
  EXPECT_TRUE(ValueOf(0).Equal(ValueOf(0)));
  EXPECT_FALSE(ValueOf(1).Equal(ValueOf(2)));
  EXPECT_TRUE(ValueOf(Origin{"a"}).Equal(ValueOf(Origin{"a"})));
  EXPECT_FALSE(ValueOf(Origin{"a"}).Equal(ValueOf(Origin{"A"})));
  EXPECT_FALSE(ValueOf(NoEquality{}).Equal(ValueOf(NoEquality{})));
  EXPECT_TRUE(Value<NoEquality>().Equal(Value<NoEquality>()));
}

TEST(ValueTest, TextForms) {
  EXPECT_EQ(Value<int>().String(), "(empty[int])");
  EXPECT_EQ(Value<int64_t>().String(), "(empty[int64])");
  EXPECT_EQ(Value<std::string>().String(), "(empty[string])");
  EXPECT_EQ(Value<Origin>().String(), "(empty[setting.Origin])");
  EXPECT_EQ(ValueOf(42).String(), "42");
  EXPECT_EQ(Sprintf("%v", ValueOf(std::string("user"))), "user");
}

struct Policy {
  Value<int64_t> Max;
  Value<Origin> Origin_;
  HOLLIN_RECORD(Policy, "setting.Policy", HOLLIN_FIELD(Max, json::OmitEmpty),
                HOLLIN_FIELD(Origin_, json::Key("Origin")))
};

TEST(ValueTest, JSONReadAndWrite) {
  struct Case {
    const char* name;
    Value<int64_t> start;
    std::string input;
    bool wantErr;
    std::pair<int64_t, bool> want;
  };
  const std::vector<Case> cases = {
      {"number", {}, "5", false, {5, true}},
      {"null after a value resets", ValueOf<int64_t>(9), "null", false, {0, false}},
      {"object into an integer is set anyway", {}, "{\"a\":1}", true, {0, true}},
      {"string into an integer", ValueOf<int64_t>(2), "\"x\"", true, {2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value<int64_t> v = c.start;
    Error err = v.UnmarshalJSON(c.input);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Message();
    EXPECT_EQ(v.GetOk(), c.want);
  }

  EXPECT_EQ(*json::Marshal(Policy{}), "{\"Origin\":null}");
  EXPECT_EQ(*json::Marshal(Policy{ValueOf<int64_t>(0), ValueOf(Origin{"<dev>"})}),
            "{\"Max\":0,\"Origin\":{\"Name\":\"\\u003cdev\\u003e\"}}");
  Policy p;
  ASSERT_FALSE(json::Unmarshal("{\"Max\":null,\"Origin\":{\"Name\":\"x\"}}", p));
  EXPECT_FALSE(p.Max.GetOk().second);
  EXPECT_EQ(p.Origin_.GetOk().first.Name, "x");
}

}  // namespace
}  // namespace hollin::opt
