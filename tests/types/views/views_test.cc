#include "types/views/views.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/time.h"

namespace hollin::views {
namespace {

struct Share {
  std::string Name;
  std::vector<std::string> Tags;
  std::optional<std::vector<int64_t>> Ports;
  int64_t Access = 0;
  HOLLIN_RECORD(Share, "drive.Share", HOLLIN_FIELD(Name), HOLLIN_FIELD(Tags, json::OmitEmpty),
                HOLLIN_FIELD(Ports), HOLLIN_FIELD(Access, json::Key("access")))
  bool operator==(const Share&) const = default;
};

class ShareView : public RecordView<Share> {
 public:
  using RecordView::RecordView;
  const std::string& Name() const { return Deref().Name; }
  Slice<std::string> Tags() const { return SliceOver(Ptr(), Deref().Tags); }
  Slice<int64_t> Ports() const { return SliceOver(Ptr(), Deref().Ports); }
};

// A record that keeps views as fields, as the network map and notifications do.
struct Holder {
  ShareView Share;
  Slice<int64_t> Nums;
  Slice<int64_t> Extra;
  Map<std::string, bool> Flags;
  HOLLIN_RECORD(Holder, "views.Holder", HOLLIN_FIELD(Share), HOLLIN_FIELD(Nums),
                HOLLIN_FIELD(Extra, json::OmitZero), HOLLIN_FIELD(Flags))
};

// The same record with the plain values the views stand for.
struct PlainHolder {
  std::shared_ptr<views::Share> Share;
  std::optional<std::vector<int64_t>> Nums;
  std::optional<std::vector<int64_t>> Extra;
  std::optional<std::map<std::string, bool>> Flags;
  HOLLIN_RECORD(PlainHolder, "views.PlainHolder", HOLLIN_FIELD(Share), HOLLIN_FIELD(Nums),
                HOLLIN_FIELD(Extra, json::OmitZero), HOLLIN_FIELD(Flags))
};

template <class V>
std::string JSONOf(const V& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : "<error>";
}

TEST(SliceTest, NullEmptyAndFilledStayDistinctWhereDataLeaves) {
  struct Case {
    const char* name;
    Slice<int64_t> v;
    size_t len;
    const char* json;
    std::optional<std::vector<int64_t>> copy;
  };
  const std::vector<Case> cases = {
      {"null", Slice<int64_t>(), 0, "null", std::nullopt},
      {"empty", SliceOf(std::vector<int64_t>{}), 0, "[]", std::vector<int64_t>{}},
      {"filled", SliceOf(std::vector<int64_t>{1, 2}), 2, "[1,2]", std::vector<int64_t>{1, 2}},
      {"optional null", SliceOf(std::optional<std::vector<int64_t>>()), 0, "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.Len(), c.len);
    EXPECT_EQ(JSONOf(c.v), c.json);
    EXPECT_EQ(c.v.AsSlice(), c.copy);
    size_t visited = 0;
    c.v.All([&](size_t i, const int64_t& e) {
      EXPECT_EQ(e, c.v.At(i));
      ++visited;
    });
    EXPECT_EQ(visited, c.len);
    std::vector<int64_t> iterated(c.v.begin(), c.v.end());
    EXPECT_EQ(iterated.size(), c.len);
    EXPECT_EQ(c.v.Span().size(), c.len);
  }
}

TEST(SliceTest, AllStopsWhenTheConsumerStops) {
  auto v = SliceOf(std::vector<std::string>{"a", "b", "c"});
  std::vector<std::string> seen;
  v.All([&](size_t, const std::string& s) {
    seen.push_back(s);
    return s != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(v.ContainsFunc([](const std::string& s) { return s == "c"; }));
  EXPECT_FALSE(v.ContainsFunc([](const std::string& s) { return s.empty(); }));
  EXPECT_TRUE(SliceContains(v, "a"));
  EXPECT_FALSE(SliceContains(v, "d"));
  EXPECT_EQ(v.AppendTo({"x"}), (std::vector<std::string>{"x", "a", "b", "c"}));
}

TEST(SliceTest, CopiesAreIndependentOfTheView) {
  auto v = SliceOf(std::vector<int64_t>{1, 2, 3});
  auto copy = *v.AsSlice();
  copy[0] = 99;
  copy.push_back(4);
  EXPECT_EQ(v.Len(), 3u);
  EXPECT_EQ(v.At(0), 1);
  auto appended = v.AppendTo({});
  appended[1] = 42;
  EXPECT_EQ(v.At(1), 2);
}

TEST(SliceTest, UnmarshalFillsOnlyANullView) {
  struct Case {
    const char* name;
    Slice<int64_t> start;
    std::string input;
    bool alreadyInitialized;
    const char* jsonAfter;
  };
  const std::vector<Case> cases = {
      {"numbers into null", Slice<int64_t>(), "[1,2]", false, "[1,2]"},
      {"empty list into null", Slice<int64_t>(), "[]", false, "[]"},
      {"null into null stays null", Slice<int64_t>(), "null", false, "null"},
      {"empty text leaves null", Slice<int64_t>(), "", false, "null"},
      {"into filled", SliceOf(std::vector<int64_t>{7}), "[1,2]", true, "[7]"},
      {"into empty non-null", SliceOf(std::vector<int64_t>{}), "[1,2]", true, "[]"},
      {"empty text into empty non-null", SliceOf(std::vector<int64_t>{}), "", true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slice<int64_t> v = c.start;
    Error err = v.UnmarshalJSON(c.input);
    if (c.alreadyInitialized) {
      EXPECT_TRUE(Is(err, ErrAlreadyInitialized()));
      EXPECT_EQ(err.Message(), "already initialized");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(JSONOf(v), c.jsonAfter);
  }

  // The second read into the same view fails.
  Slice<int64_t> v;
  ASSERT_FALSE(v.UnmarshalJSON("[1,2]"));
  EXPECT_EQ(v.UnmarshalJSON("[3]").Message(), "already initialized");
  EXPECT_EQ(JSONOf(v), "[1,2]");

  // A decoding error is returned.
  Slice<int64_t> bad;
  Error err = bad.UnmarshalJSON("[\"x\"]");
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrAlreadyInitialized()));
}

TEST(SliceTest, EqualityTreatsNullAsEmptyAndMindsOrder) {
  struct Case {
    const char* name;
    Slice<std::string> a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"null and empty", Slice<std::string>(), SliceOf(std::vector<std::string>{}), true},
      {"null and null", Slice<std::string>(), Slice<std::string>(), true},
      {"same order", SliceOf(std::vector<std::string>{"a", "b"}),
       SliceOf(std::vector<std::string>{"a", "b"}), true},
      {"swapped", SliceOf(std::vector<std::string>{"a", "b"}),
       SliceOf(std::vector<std::string>{"b", "a"}), false},
      {"prefix", SliceOf(std::vector<std::string>{"a"}),
       SliceOf(std::vector<std::string>{"a", "b"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SliceEqual(c.a, c.b), c.want);
    EXPECT_EQ(SliceEqual(c.b, c.a), c.want);
  }
}

TEST(SliceTest, ViewOfAFieldSharesTheRecordAndKeepsItAlive) {
  auto rec = std::make_shared<const Share>(Share{"docs", {"a", "b"}, std::vector<int64_t>{}, 1});
  ShareView view(rec);
  Slice<std::string> tags = view.Tags();
  EXPECT_EQ(&tags.At(0), &rec->Tags[0]);  // no copy
  // An empty optional list stays present; an empty plain list is null, as its JSON is.
  EXPECT_EQ(JSONOf(view.Ports()), "[]");
  auto noTags = std::make_shared<const Share>(Share{"x", {}, std::nullopt, 0});
  EXPECT_EQ(JSONOf(ShareView(noTags).Tags()), "null");
  EXPECT_EQ(JSONOf(ShareView(noTags).Ports()), "null");

  std::weak_ptr<const Share> weak = rec;
  rec.reset();
  view = ShareView();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(tags.At(1), "b");
  tags = Slice<std::string>();
  EXPECT_TRUE(weak.expired());
}

TEST(MapTest, ReadsAndJSON) {
  Map<std::string, bool> null;
  auto empty = MapOf(std::map<std::string, bool>{});
  auto m = MapOf(std::map<std::string, bool>{{"b", true}, {"a", false}});
  EXPECT_EQ(JSONOf(null), "null");
  EXPECT_EQ(JSONOf(empty), "{}");
  EXPECT_EQ(JSONOf(m), "{\"a\":false,\"b\":true}");
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.GetOk("b"), std::make_pair(true, true));
  EXPECT_EQ(m.GetOk("a"), std::make_pair(false, true));
  EXPECT_EQ(m.GetOk("zz"), std::make_pair(false, false));
  EXPECT_FALSE(null.Get("a"));
  EXPECT_EQ(null.Len(), 0u);
  EXPECT_FALSE(null.AsMap().has_value());
  EXPECT_TRUE(empty.AsMap().has_value());
  EXPECT_EQ(Sprintf("%v", m), "map[a:false b:true]");
}

TEST(MapTest, UnmarshalFillsOnlyANullViewAndEmptyTextIsInvalidJSON) {
  struct Case {
    const char* name;
    Map<std::string, int64_t> start;
    std::string input;
    enum { Ok, Already, Syntax } want;
    const char* jsonAfter;
  };
  const std::vector<Case> cases = {
      {"object into null", {}, "{\"x\":1}", Case::Ok, "{\"x\":1}"},
      {"empty object into null", {}, "{}", Case::Ok, "{}"},
      {"null into null stays null", {}, "null", Case::Ok, "null"},
      {"empty text is a syntax error", {}, "", Case::Syntax, "null"},
      {"into empty non-null", MapOf(std::map<std::string, int64_t>{}), "{\"x\":1}", Case::Already,
       "{}"},
      {"into filled", MapOf(std::map<std::string, int64_t>{{"y", 2}}), "{\"x\":1}",
       Case::Already, "{\"y\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = c.start;
    Error err = v.UnmarshalJSON(c.input);
    switch (c.want) {
      case Case::Ok:
        EXPECT_FALSE(err) << err.Message();
        break;
      case Case::Already:
        EXPECT_TRUE(Is(err, ErrAlreadyInitialized()));
        break;
      case Case::Syntax:
        EXPECT_NE(As<json::SyntaxError>(err), nullptr) << err.Message();
        break;
    }
    EXPECT_EQ(JSONOf(v), c.jsonAfter);
  }
}

TEST(MapSliceTest, ListsAsViewsAndCopiesKeepNullLists) {
  using Lists = std::map<std::string, std::optional<std::vector<std::string>>>;
  auto m = MapSliceOf<std::string>(Lists{{"cap/a", std::nullopt},
                                         {"cap/b", std::vector<std::string>{}},
                                         {"cap/c", std::vector<std::string>{"1", "2"}}});
  EXPECT_EQ(JSONOf(m), "{\"cap/a\":null,\"cap/b\":[],\"cap/c\":[\"1\",\"2\"]}");

  auto [c, okC] = m.GetOk("cap/c");
  EXPECT_TRUE(okC);
  EXPECT_EQ(c.AsSlice(), (std::vector<std::string>{"1", "2"}));
  auto [a, okA] = m.GetOk("cap/a");
  EXPECT_TRUE(okA);
  EXPECT_FALSE(a.AsSlice().has_value());
  auto [missing, okMissing] = m.GetOk("cap/zz");
  EXPECT_FALSE(okMissing);
  EXPECT_FALSE(missing.AsSlice().has_value());
  EXPECT_TRUE(m.Contains("cap/b"));
  EXPECT_FALSE(m.Contains("cap/zz"));

  auto copy = m.AsMap();
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->count("cap/a"), 1u);
  EXPECT_FALSE((*copy)["cap/a"].has_value());
  ASSERT_TRUE((*copy)["cap/b"].has_value());
  EXPECT_TRUE((*copy)["cap/b"]->empty());
  (*copy)["cap/c"]->push_back("3");
  EXPECT_EQ(m.GetOk("cap/c").first.Len(), 2u);

  MapSlice<std::string, std::string, Lists> null;
  EXPECT_FALSE(null.AsMap().has_value());
  EXPECT_EQ(JSONOf(null), "null");
  EXPECT_TRUE(null.UnmarshalJSON("").operator bool());
  EXPECT_FALSE(null.UnmarshalJSON("{\"k\":null}"));
  EXPECT_EQ(JSONOf(null), "{\"k\":null}");
  EXPECT_TRUE(Is(null.UnmarshalJSON("{}"), ErrAlreadyInitialized()));

  int visited = 0;
  m.All([&](const std::string&, Slice<std::string>) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
}

TEST(MapFnTest, AbsentKeyGivesTheInvalidView) {
  using Handlers = std::map<std::string, std::shared_ptr<Share>>;
  auto shared = std::make_shared<Share>(Share{"web", {}, std::nullopt, 2});
  auto m = MapFnOf<ShareView>(Handlers{{"/", shared}, {"/nil", nullptr}});
  auto [v, ok] = m.GetOk("/");
  EXPECT_TRUE(ok);
  ASSERT_TRUE(v.Valid());
  EXPECT_EQ(&v.Deref(), shared.get());
  auto [absent, okAbsent] = m.GetOk("/missing");
  EXPECT_FALSE(okAbsent);
  EXPECT_FALSE(absent.Valid());
  auto [nil, okNil] = m.GetOk("/nil");
  EXPECT_TRUE(okNil);
  EXPECT_FALSE(nil.Valid());
  EXPECT_TRUE(m.Has("/nil"));
  EXPECT_FALSE(m.Contains("/missing"));

  // An element function of one's own.
  auto names = MapFnOf<std::string>(
      Handlers{{"/", shared}}, +[](const std::shared_ptr<Share>& s) {
        return s ? s->Name : std::string("<none>");
      });
  EXPECT_EQ(names.GetOk("/").first, "web");
  EXPECT_EQ(names.GetOk("/x"), std::make_pair(std::string("<none>"), false));
}

TEST(ValuePointerTest, AbsentGivesTheEmptyValue) {
  EXPECT_EQ(ValuePointer<bool>().Get(), false);
  EXPECT_EQ(ValuePointer<uint16_t>().Get(), 0);
  EXPECT_TRUE(ValuePointer<Time>().Get().IsZero());
  EXPECT_EQ(ValuePointer<int64_t>().GetOk(), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(ValuePointer<int64_t>().Valid());

  auto owner = std::make_shared<const std::optional<bool>>(false);
  auto p = ValuePointerOver(owner, *owner);
  EXPECT_TRUE(p.Valid());
  EXPECT_EQ(p.GetOk(), std::make_pair(false, true));
  EXPECT_EQ(Sprintf("%v", p), "false");
  EXPECT_EQ(Sprintf("%v", ValuePointer<bool>()), "<nil>");
}

TEST(ByteSliceTest, EqualityCopiesAndJSON) {
  ByteSlice<> null;
  auto empty = ByteSliceOf(Bytes{});
  auto b = ByteSliceOf(Bytes{1, 2, 3});
  EXPECT_TRUE(null.Equal(Bytes{}));
  EXPECT_TRUE(empty.Equal(null));
  EXPECT_TRUE(b.Equal(Bytes{1, 2, 3}));
  EXPECT_FALSE(b.Equal(Bytes{1, 2}));
  EXPECT_FALSE(b.Equal(Bytes{1, 2, 4}));
  EXPECT_FALSE(null.AsSlice().has_value());
  EXPECT_TRUE(empty.AsSlice().has_value());
  EXPECT_EQ(b.AppendTo(Bytes{9}), (Bytes{9, 1, 2, 3}));
  EXPECT_EQ(JSONOf(null), "null");
  EXPECT_EQ(JSONOf(empty), "\"\"");
  EXPECT_EQ(JSONOf(b), "\"AQID\"");
  EXPECT_EQ(Sprintf("%x", b), "010203");
  EXPECT_EQ(Sprintf("%v", null), "[]");

  ByteSlice<> read;
  ASSERT_FALSE(read.UnmarshalJSON("\"AQID\""));
  EXPECT_TRUE(read.Equal(b));
  EXPECT_TRUE(Is(read.UnmarshalJSON("\"AQID\""), ErrAlreadyInitialized()));
}

TEST(SliceViewTest, ElementsAsViewsByValueAndByPointer) {
  auto byValue = SliceViewOf<ShareView>(std::vector<Share>{{"a", {}, std::nullopt, 1},
                                                           {"b", {"t"}, std::nullopt, 2}});
  ASSERT_EQ(byValue.Len(), 2u);
  EXPECT_EQ(byValue.At(1).Name(), "b");
  EXPECT_EQ(byValue.At(1).Tags().At(0), "t");
  EXPECT_EQ(&byValue.At(0).Deref(), &byValue.At(0).Deref());  // points into the list

  auto shared = std::make_shared<Share>(Share{"p", {}, std::nullopt, 0});
  auto byPointer = SliceViewOf<ShareView>(std::vector<std::shared_ptr<Share>>{shared, nullptr});
  EXPECT_EQ(&byPointer.At(0).Deref(), shared.get());
  EXPECT_FALSE(byPointer.At(1).Valid());
  EXPECT_EQ(JSONOf(byPointer),
            "[{\"Name\":\"p\",\"Ports\":null,\"access\":0},null]");

  EXPECT_EQ(Sprintf("%v", byValue), "[{a [] <nil> 1} {b [t] <nil> 2}]");
  std::vector<std::string> names;
  byValue.All([&](size_t, ShareView v) { names.push_back(v.Name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  SliceView<std::shared_ptr<Share>, ShareView> read;
  ASSERT_FALSE(read.UnmarshalJSON("[{\"Name\":\"q\"},null]"));
  ASSERT_EQ(read.Len(), 2u);
  EXPECT_EQ(read.At(0).Name(), "q");
  EXPECT_FALSE(read.At(1).Valid());
  EXPECT_TRUE(Is(read.UnmarshalJSON("[]"), ErrAlreadyInitialized()));
  SliceView<Share, ShareView> emptyText;
  EXPECT_FALSE(emptyText.UnmarshalJSON(""));
  EXPECT_EQ(JSONOf(emptyText), "null");
}

TEST(RecordViewTest, JSONOfInvalidAndMalformedInput) {
  ShareView invalid;
  EXPECT_FALSE(invalid.Valid());
  EXPECT_EQ(JSONOf(invalid), "null");
  EXPECT_EQ(invalid.AsStruct(), nullptr);
  EXPECT_EQ(Sprintf("%v", invalid), "<nil>");

  struct Case {
    const char* name;
    std::string input;
    bool wantErr;
    bool wantValid;
  };
  const std::vector<Case> cases = {
      {"malformed", "{\"Name\":", true, false},
      {"wrong type", "{\"Name\":5}", true, false},
      {"empty text", "", false, false},
      // What an invalid view writes reads back as an invalid view.
      {"null", "null", false, false},
      {"record", "{\"Name\":\"docs\",\"access\":2}", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareView v;
    Error err = v.UnmarshalJSON(c.input);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Message();
    EXPECT_FALSE(Is(err, ErrAlreadyInitialized()));
    EXPECT_EQ(v.Valid(), c.wantValid);
  }

  ShareView v;
  ASSERT_FALSE(v.UnmarshalJSON("{\"Name\":\"docs\",\"access\":2}"));
  EXPECT_EQ(v.Name(), "docs");
  EXPECT_EQ(v.Deref().Access, 2);
  EXPECT_TRUE(Is(v.UnmarshalJSON("{\"Name\":\"other\"}"), ErrAlreadyInitialized()));
  EXPECT_EQ(v.Name(), "docs");
}

TEST(RecordViewTest, AsStructIsADeepCopyAndEqualUsesTheRecords) {
  auto rec = std::make_shared<const Share>(Share{"docs", {"a"}, std::vector<int64_t>{1}, 1});
  ShareView v(rec);
  auto copy = v.AsStruct();
  ASSERT_NE(copy, nullptr);
  copy->Tags.push_back("b");
  copy->Name = "changed";
  EXPECT_EQ(v.Name(), "docs");
  EXPECT_EQ(v.Tags().Len(), 1u);

  ShareView same(std::make_shared<const Share>(*rec));
  ShareView other(copy);
  EXPECT_TRUE(v.Equal(same));
  EXPECT_FALSE(v.Equal(other));
  EXPECT_FALSE(v.Equal(ShareView()));
  EXPECT_TRUE(ShareView().Equal(ShareView()));
}

TEST(RecordViewTest, RecordsHoldingViewsWriteWhatThePlainValuesWrite) {
  struct Case {
    const char* name;
    Holder h;
    PlainHolder p;
  };
  auto share = std::make_shared<Share>(Share{"docs", {"<a&b>"}, std::nullopt, 1});
  const std::vector<Case> cases = {
      {"all null", Holder{}, PlainHolder{}},
      {"all present",
       Holder{ShareView(share), SliceOf(std::vector<int64_t>{}), SliceOf(std::vector<int64_t>{3}),
              MapOf(std::map<std::string, bool>{})},
       PlainHolder{share, std::vector<int64_t>{}, std::vector<int64_t>{3},
                   std::map<std::string, bool>{}}},
      {"empty omit-zero list is written",
       Holder{ShareView(), Slice<int64_t>(), SliceOf(std::vector<int64_t>{}), {}},
       PlainHolder{nullptr, std::nullopt, std::vector<int64_t>{}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = JSONOf(c.p);
    EXPECT_EQ(JSONOf(c.h), want);
    auto indented = json::MarshalIndent(c.h, "", "  ");
    ASSERT_TRUE(indented.ok());
    EXPECT_EQ(*indented, *json::MarshalIndent(c.p, "", "  "));

    // Reading it back fills the views of a fresh record with the same data.
    Holder back;
    ASSERT_FALSE(json::Unmarshal(want, back));
    EXPECT_EQ(JSONOf(back), want);
  }
}

TEST(RecordViewTest, DecodingIntoARecordWhoseViewsHoldDataFails) {
  Holder h;
  ASSERT_FALSE(json::Unmarshal("{\"Nums\":[1],\"Share\":{\"Name\":\"a\"}}", h));
  Error err = json::Unmarshal("{\"Nums\":[2]}", h);
  EXPECT_TRUE(Is(err, ErrAlreadyInitialized())) << err.Message();
  EXPECT_EQ(JSONOf(h.Nums), "[1]");
  // A view left null may still be filled.
  EXPECT_FALSE(json::Unmarshal("{\"Extra\":[5]}", h));
  EXPECT_EQ(JSONOf(h.Extra), "[5]");
}

}  // namespace
}  // namespace hollin::views
