/*
 * Checks the text and JSON forms of the two option types and how a preference combines with the
 * user's own choice. Both text parsers succeed on unknown words and fall back to a default. The
 * tests therefore start from a value other than that default, which proves that parsing really
 * overwrites it.
 */
#include "util/syspolicy/ptype/ptype.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json/json.h"

namespace hollin::ptype {
namespace {

TEST(PreferenceOptionTest, TextForms) {
  struct Case {
    uint8_t v;
    const char* text;
  };
  // A number outside the known ones prints like the default: 7 gives "user-decides", just as 0
  // does.
  for (const Case& tc : std::vector<Case>{{0, "user-decides"}, {1, "never"}, {2, "always"},
                                          {7, "user-decides"}}) {
    EXPECT_EQ(PreferenceOption(tc.v).String(), tc.text);
  }
  struct Parse {
    const char* text;
    PreferenceOption want;
  };
  // Matching is case-sensitive, so "Always" is an unknown word and ends as UserDecides with no
  // error.
  for (const Parse& tc : std::vector<Parse>{{"never", NeverByPolicy},
                                            {"always", AlwaysByPolicy},
                                            {"Always", UserDecides},
                                            {"user-decides", UserDecides},
                                            {"", UserDecides}}) {
    PreferenceOption p = NeverByPolicy;
    EXPECT_FALSE(p.UnmarshalText(tc.text));
    EXPECT_EQ(p, tc.want) << tc.text;
  }
  EXPECT_EQ(*json::Marshal(AlwaysByPolicy), R"("always")");
  EXPECT_EQ(*json::Unmarshal<PreferenceOption>(R"("never")"), NeverByPolicy);
}

TEST(PreferenceOptionTest, ShouldEnable) {
  // The argument is the user's own choice; it counts only when the policy leaves the decision
  // open.
  EXPECT_TRUE(AlwaysByPolicy.ShouldEnable(false));
  EXPECT_FALSE(NeverByPolicy.ShouldEnable(true));
  EXPECT_TRUE(UserDecides.ShouldEnable(true));
  EXPECT_FALSE(UserDecides.ShouldEnable(false));
}

TEST(VisibilityTest, TextForms) {
  EXPECT_EQ(Visibility().String(), "show");
  EXPECT_EQ(VisibleByPolicy.String(), "show");
  EXPECT_EQ(HiddenByPolicy.String(), "hide");
  // "HIDE" in capitals is unknown text, so it shows the item rather than hiding it.
  for (const char* text : {"HIDE", "show", ""}) {
    Visibility v = HiddenByPolicy;
    EXPECT_FALSE(v.UnmarshalText(text));
    EXPECT_EQ(v, VisibleByPolicy) << text;
  }
  Visibility v;
  EXPECT_FALSE(v.UnmarshalText("hide"));
  EXPECT_EQ(v, HiddenByPolicy);
  EXPECT_EQ(*json::Marshal(HiddenByPolicy), R"("hide")");
}

}  // namespace
}  // namespace hollin::ptype
