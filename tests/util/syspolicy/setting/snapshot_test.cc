/*
 * Covers building, printing, comparing, merging and serializing snapshots. RawItemWith joins a
 * value, an error and an origin into an item; an ItemMap of these goes to NewSnapshot with an
 * optional summary. JSON is checked by reading it back into a Snapshot and by a Python script that
 * shares no code with the writer. Equal takes the summary into account, while EqualItems looks at
 * the items alone.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "support/python_cases.h"

namespace hollin::setting {
namespace {

// Takes the name first, the reverse of the Origin constructor.
auto OriginOf(std::string name, PolicyScope s) { return std::make_shared<const Origin>(std::move(s), std::move(name)); }

TEST(Snapshot, TextForms) {
  EXPECT_EQ(NewSnapshot(nullptr)->String(), "{Empty}");
  // The cast selects the snapshot overload; a null snapshot prints like an empty one.
  EXPECT_EQ(String(static_cast<const Snapshot*>(nullptr)), "{Empty}");
  EXPECT_EQ(NewSnapshot(nullptr, PolicyScope::Device())->String(), "{Empty, Device}");
  ItemMap m{{"a", RawItemWith(std::string("x"), {}, nullptr)},
            {"b", RawItemWith(uint64_t{7}, {}, nullptr)}};
  // The summary gets a line of its own in braces. Without a summary that line is dropped.
  EXPECT_EQ(NewSnapshot(&m, PolicyScope::Device())->String(), "{Device}\na = x\nb = 7");
  EXPECT_EQ(NewSnapshot(&m)->String(), "a = x\nb = 7");
  // An item with an error prints the error in place of its value.
  RawItem failed = RawItemWith(RawValue(), NewError("boom"), OriginOf("gp", PolicyScope::Device()));
  EXPECT_EQ(failed.String(), "Error{\"boom\"} - {gp (Device)}");
  EXPECT_EQ(RawItemWith(true, {}, OriginOf("", PolicyScope::User("u"))).String(), "true - {User(u)}");
}

TEST(Snapshot, JSON) {
  // Empty parts are left out, so a snapshot with neither summary nor items becomes "{}".
  EXPECT_EQ(*json::Marshal(*NewSnapshot(nullptr, PolicyScope::Device())), R"({"Summary":{"Scope":"Device"}})");
  EXPECT_EQ(*json::Marshal(*NewSnapshot(nullptr)), "{}");
  // One item for each special form: 90 minutes is written as "1h30m0s", an error comes with a null
  // value, a list becomes an array, and a preference is written as its word.
  ItemMap m{{"d", RawItemWith(Duration(std::chrono::minutes(90)), {}, OriginOf("gp", PolicyScope::Device()))},
            {"e", RawItemWith(RawValue(), NewError("bad"), nullptr)},
            {"l", RawItemWith(std::vector<std::string>{"a", "b"}, {}, nullptr)},
            {"p", RawItemWith(ptype::AlwaysByPolicy, {}, nullptr)}};
  auto snap = NewSnapshot(&m, PolicyScope::User("u"));
  std::string text = *json::Marshal(*snap);
  EXPECT_EQ(text,
            R"j({"Summary":{"Scope":"User(u)"},"Settings":{"d":{"Value":"1h30m0s","Origin":{"Name":"gp","Scope":"Device"}},)j"
            R"j("e":{"Value":null,"Error":"bad"},"l":{"Value":["a","b"]},"p":{"Value":"always"}}})j");
  auto back = json::Unmarshal<Snapshot>(text);
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(back->Len(), 4u);
  EXPECT_EQ(back->GetSummary().Scope(), PolicyScope::User("u"));
  // JSON does not carry the value's type, so the duration comes back as a plain string. Writing
  // the snapshot again still gives identical text, as the last check shows.
  EXPECT_EQ(*GetErr(&*back, "d").first.As<std::string>(), "1h30m0s");
  EXPECT_EQ(GetErr(&*back, "e").second.Message(), "bad");
  EXPECT_EQ(*json::Marshal(*back), text);
}

// An independent reader, Python's json module, reads both snapshot forms as the same values.
TEST(Snapshot, JSONReadByPython) {
  ItemMap m{{"d", RawItemWith(Duration(std::chrono::minutes(90)), {}, OriginOf("gp", PolicyScope::Device()))},
            {"e", RawItemWith(RawValue(), NewError("bad <x>"), nullptr)},
            {"l", RawItemWith(std::vector<std::string>{"a", "\u2028"}, {}, nullptr)}};
  // The directory comes from the environment if set, otherwise from the system. The process ID in
  // the file name keeps parallel runs apart.
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::filesystem::path dir = tmp != nullptr ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  const std::string path = (dir / ("snapshot-" + std::to_string(getpid()) + ".jsonl")).string();
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file.
    std::ofstream f(path);
    f << *json::Marshal(*NewSnapshot(nullptr, PolicyScope::Device())) << "\n"
      << *json::Marshal(*NewSnapshot(&m, PolicyScope::User("u"))) << "\n";
  }
  bool ok = false;
  std::vector<std::string> lines =
      testsupport::PythonLines("tests/util/syspolicy/setting/snapshot_read.py " + path, &ok);
  // Removed before the assertions, since a failed ASSERT returns at once and would leave the file
  // behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"Summary":{"Scope":"Device"}})");
  EXPECT_EQ(lines[1],
            R"j({"Settings":{"d":{"Origin":{"Name":"gp","Scope":"Device"},"Value":"1h30m0s"},)j"
            R"j("e":{"Error":"bad <x>","Value":null},"l":{"Value":["a","\u2028"]}},"Summary":{"Scope":"User(u)"}})j");
}

TEST(RawValue, Reading) {
  // Numbers must be whole and fit 64 unsigned bits: 18446744073709551616 is 2^64, one too many,
  // and -1 and 1.5 are refused as well. A list may hold strings only, and null reads as an empty
  // list. "*" accepts any error message.
  const struct {
    std::string in;
    RawValue want;
    std::string err;  // empty: success
  } cases[] = {
      {R"("s")", RawValue::Of(std::string("s")), ""},
      {"42", RawValue::Of(uint64_t{42}), ""},
      {"-1", {}, "*"},
      {"1.5", {}, "*"},
      {"18446744073709551616", {}, "*"},
      {"true", RawValue::Of(true), ""},
      {R"(["a","b"])", RawValue::Of(std::vector<std::string>{"a", "b"}), ""},
      {R"(["a",1])", {}, "*"},
      {"null", RawValue::Of(std::vector<std::string>{}), ""},
      {R"({"a":1})", {}, "unexpected token: {"},
  };
  for (const auto& c : cases) {
    // The stale value shows that a failed read clears the target: the rows with an error expect an
    // unset value.
    RawValue v = RawValue::Of(std::string("stale"));
    Error err = v.UnmarshalJSON(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    } else {
      EXPECT_TRUE(err) << c.in;
      if (c.err != "*") {
        EXPECT_EQ(err.Message(), c.err);
      }
    }
    EXPECT_TRUE(v.Equal(c.want)) << c.in << " gives " << v.String();
  }
}

TEST(Snapshot, Equality) {
  auto dev = NewSnapshot(nullptr, PolicyScope::Device());
  auto dev2 = NewSnapshot(nullptr, PolicyScope::Device());
  auto user = NewSnapshot(nullptr, PolicyScope::User("u"));
  EXPECT_TRUE(Equal(dev.get(), dev2.get()));
  EXPECT_FALSE(Equal(dev.get(), user.get()));
  // The scopes differ, but both snapshots have no items; null counts as having none too.
  EXPECT_TRUE(EqualItems(dev.get(), user.get()));
  EXPECT_TRUE(EqualItems(dev.get(), nullptr));
  ItemMap a{{"k", RawItemWith(uint64_t{1}, {}, nullptr)}};
  ItemMap b{{"k", RawItemWith(uint64_t{2}, {}, nullptr)}};
  // The number 1 and the string "1" print alike yet are unequal, because the type is compared as
  // well.
  ItemMap s{{"k", RawItemWith(std::string("1"), {}, nullptr)}};
  EXPECT_TRUE(EqualItems(NewSnapshot(&a).get(), NewSnapshot(&a, PolicyScope::User("u")).get()));
  EXPECT_FALSE(EqualItems(NewSnapshot(&a).get(), NewSnapshot(&b).get()));
  EXPECT_FALSE(EqualItems(NewSnapshot(&a).get(), NewSnapshot(&s).get()));
  EXPECT_FALSE(EqualItems(NewSnapshot(&a).get(), dev.get()));
  // An absent key gives an unset value together with an error, so a caller can tell it from a key
  // that is set but failed.
  auto [v, err] = GetErr(NewSnapshot(&a).get(), "missing");
  EXPECT_FALSE(v.IsSet());
  EXPECT_TRUE(Is(err, ErrNotConfigured()));
}

TEST(Snapshot, Merge) {
  ItemMap one{{"k", RawItemWith(uint64_t{1}, {}, nullptr)}};
  ItemMap two{{"k", RawItemWith(uint64_t{2}, {}, nullptr)}, {"j", RawItemWith(true, {}, nullptr)}};
  // Both snapshots hold "k" and the first argument wins, so k = 1 although the second has 2. The
  // summary still takes the user scope from the second.
  auto merged = MergeSnapshots(NewSnapshot(&one, PolicyScope::Device()), NewSnapshot(&two, PolicyScope::User("u")));
  EXPECT_EQ(merged->String(), "{User(u)}\nj = true\nk = 1");

  Origin o(PolicyScope::Device(), "o");
  auto withItems = NewSnapshot(&one, o);
  // Scope and origin can come from different sides: the user scope from the first argument, the
  // origin from the second.
  merged = MergeSnapshots(NewSnapshot(nullptr, PolicyScope::User("u")), withItems);
  EXPECT_EQ(merged->GetSummary().Scope(), PolicyScope::User("u"));
  EXPECT_EQ(merged->GetSummary().Origin(), o);
  EXPECT_TRUE(EqualItems(merged.get(), withItems.get()));

  auto first = NewSnapshot(&one, PolicyScope::User("u"));
  // When the second snapshot is null or has no items, the first is returned as the same object,
  // and the scope "v" is ignored.
  EXPECT_EQ(MergeSnapshots(first, NewSnapshot(nullptr, PolicyScope::User("v"))), first);
  EXPECT_EQ(MergeSnapshots(first, nullptr), first);
}

}  // namespace
}  // namespace hollin::setting
