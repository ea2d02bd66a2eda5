#include "drive/drive.h"

#include <gtest/gtest.h>

namespace hollin::drive {
namespace {

TEST(Drive, NormalizeShareName) {
  struct Case {
    std::string in, want;  // want empty: invalid
  };
  for (const Case& c : std::vector<Case>{{"  My Docs (2)_x  ", "my docs (2)_x"},
                                         {"ABC123", "abc123"},
                                         {"with-hyphen", ""},
                                         {"caf\u00e9", ""},
                                         {"   ", ""},
                                         {"", ""}}) {
    auto r = NormalizeShareName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_TRUE(Is(r.err(), ErrInvalidShareName()));
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Drive, ParsePermissions) {
  auto raw = [](std::initializer_list<const char*> l) {
    std::vector<json::RawMessage> v;
    for (auto* s : l) v.emplace_back(s);
    return v;
  };
  for (auto grants : {raw({R"({"shares":["a"],"access":"rw"})", R"({"shares":["a","b"]})"}),
                      raw({R"({"shares":["a","b"],"access":"ro"})", R"({"Shares":["a"],"ACCESS":"rw"})"})}) {
    auto p = ParsePermissions(grants);
    ASSERT_TRUE(p.ok()) << p.err().Message();
    EXPECT_EQ((*p)["a"], PermissionReadWrite);
    EXPECT_EQ((*p)["b"], PermissionReadOnly);
  }
  auto upper = ParsePermissions(raw({R"({"shares":["a"],"access":"RW"})"}));
  EXPECT_EQ((*upper)["a"], PermissionReadOnly);
  auto bad = ParsePermissions(raw({R"({"shares":["a"],"access":"rw"})", "{nope"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message().rfind("unmarshal raw grants {nope: ", 0), 0u) << bad.err().Message();
  auto empty = ParsePermissions({});
  EXPECT_TRUE(empty.ok() && empty->empty());
}

TEST(Drive, CompareCloneAndJSON) {
  Share a{"a", "/p", "u", {1, 2}}, b{"b", "/a", "", {}};
  EXPECT_EQ(CompareShares(nullptr, nullptr), 0);
  EXPECT_EQ(CompareShares(nullptr, &a), -1);
  EXPECT_EQ(CompareShares(&a, nullptr), 1);
  EXPECT_EQ(CompareShares(&a, &b), -1);
  EXPECT_TRUE(SharesEqual(nullptr, nullptr));
  EXPECT_FALSE(SharesEqual(&a, nullptr));
  auto c = Clone(std::make_shared<const Share>(a));
  c->BookmarkData[0] = 9;
  EXPECT_EQ(a.BookmarkData[0], 1);
  EXPECT_FALSE(SharesEqual(&a, c.get()));
  EXPECT_EQ(*json::Marshal(a), R"({"name":"a","path":"/p","who":"u","bookmarkData":"AQI="})");
  EXPECT_EQ(*json::Marshal(Share{}), "{}");
}

TEST(ShareView, EqualityAndDecoding) {
  EXPECT_TRUE(ShareViewsEqual(ShareView(), ShareView()));
  auto a = std::make_shared<Share>(Share{"docs", "/d", "u", {1, 2}});
  EXPECT_FALSE(ShareViewsEqual(View(a), ShareView()));
  auto b = View(a).AsStruct();
  EXPECT_TRUE(ShareViewsEqual(View(a), View(b)));
  b->BookmarkData[1] = 3;
  EXPECT_EQ(a->BookmarkData[1], 2);
  EXPECT_FALSE(ShareViewsEqual(View(a), View(b)));
  EXPECT_TRUE(View(a).BookmarkData().Equal(Bytes{1, 2}));

  ShareView v;
  ASSERT_FALSE(v.UnmarshalJSON(R"({"NAME":"x","who":"u"})"));
  EXPECT_EQ(v.Name(), "x");
  EXPECT_EQ(v.As(), "u");
  Error err = v.UnmarshalJSON("{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "already initialized");
  EXPECT_EQ(v.Name(), "x");
}

}  // namespace
}  // namespace hollin::drive
