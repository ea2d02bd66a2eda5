/*
 * Checks scopes (parsing, printing, containment), setting definitions, origins and error texts.
 * The text form of a scope is also what an origin prints and writes to JSON, so a change to it
 * shows in both places. The definition registry is process-wide and fixed by its first read. One
 * test here uses it and expects exactly one entry, so nothing else in the same program may
 * register definitions; the others build their own.
 */
#include "util/syspolicy/setting/setting.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/json/json.h"

namespace hollin::setting {
namespace {

TEST(PolicyScope, Parse) {
  // Scope names ignore letter case, and an empty ID prints without parentheses. The text is split
  // at the slash before parentheses are examined, so "User(a/b)" fails on the piece "User(a". A
  // leading "Device/" adds nothing and disappears from the result.
  const struct {
    std::string in;
    PolicyScope want;
    std::string text;  // printed form, or the error
    bool ok = true;
  } cases[] = {
      {"Profile(p1)/User(u1)", PolicyScope::ProfileUser("p1", "u1"), "Profile(p1)/User(u1)"},
      {"device", PolicyScope::Device(), "Device"},
      {"DEVICE", PolicyScope::Device(), "Device"},
      {"Device()", PolicyScope::Device(), "Device"},
      {"profile(p)", PolicyScope::Profile("p"), "Profile(p)"},
      {"Profile(p1)/User", PolicyScope::ProfileUser("p1", ""), "Profile(p1)/User"},
      {"Device(x)", {}, "the device scope must not have an ID: Device(x)", false},
      {"User(u)/Profile(p)", {}, "invalid scope hierarchy: User(u)/Profile(p)", false},
      {"Profile(a)/Profile(b)", {}, "invalid scope hierarchy: Profile(a)/Profile(b)", false},
      {"User(u", {}, "\"User(u\" is not a valid scope string", false},
      {"User)(u", {}, "\"User)(u\" is not a valid scope string", false},
      {"User(u)x", PolicyScope::User("u"), "User(u)"},
      {"Device/User(u)", PolicyScope::User("u"), "User(u)"},
      {"Profile/User", PolicyScope::ProfileUser("", ""), "User"},
      {"", {}, "\"\" is not a valid scope", false},
      {"Group(g)", {}, "\"Group\" is not a valid scope", false},
      {"User(a/b)", {}, "\"User(a\" is not a valid scope string", false},
  };
  for (const auto& c : cases) {
    // Starts from a stale user scope to show that a failed parse resets the target to the device
    // scope instead of leaving the old value.
    PolicyScope s = PolicyScope::User("stale");
    Error err = s.UnmarshalText(c.in);
    if (!c.ok) {
      EXPECT_EQ(err.Message(), c.text) << c.in;
      EXPECT_EQ(s, PolicyScope::Device()) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(s, c.want) << c.in;
    EXPECT_EQ(s.String(), c.text) << c.in;
    // Printing and parsing must round-trip even where the text got shorter: "Profile/User" prints
    // as "User", and reading "User" must give an equal scope.
    PolicyScope again;
    EXPECT_FALSE(again.UnmarshalText(s.String()));
    EXPECT_EQ(again, s) << c.in;
  }
}

TEST(PolicyScope, Contains) {
  // A default-constructed scope is the device scope.
  PolicyScope dev, p1 = PolicyScope::Profile("p1"), p2 = PolicyScope::Profile("p2"),
                   u1 = PolicyScope::User("u1"), u2 = PolicyScope::User("u2"),
                   p1u1 = PolicyScope::ProfileUser("p1", "u1");
  // The device contains every scope in the table, and a profile contains its own users. u1 and
  // p1u1 share a user ID, so each contains the other, and as they are unequal, each does so
  // strictly. StrictlyContains therefore cannot serve as a sort order.
  const struct {
    PolicyScope a, b;
    bool contains, strictly;
  } cases[] = {
      {dev, dev, true, false},   {dev, p1, true, true},    {dev, u1, true, true},
      {p1, dev, false, false},   {p1, p1, true, false},    {p1, p2, false, false},
      {p1, p1u1, true, true},    {p2, p1u1, false, false}, {p1, u1, false, false},
      {u1, dev, false, false},   {u1, p1, false, false},   {u1, u1, true, false},
      {u1, u2, false, false},    {u1, p1u1, true, true},   {p1u1, u1, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Contains(c.b), c.contains) << c.a.String() << " " << c.b.String();
    EXPECT_EQ(c.a.StrictlyContains(c.b), c.strictly) << c.a.String() << " " << c.b.String();
  }
}

TEST(PolicyScope, ConfigurableAndDefault) {
  // A setting can be configured at its own scope or a broader one: a profile setting at device or
  // profile level, but not for a single user.
  Definition d("k", Scope::Profile, Type::Boolean);
  EXPECT_TRUE(PolicyScope::Device().IsConfigurableSetting(d));
  EXPECT_TRUE(PolicyScope::Profile("p").IsConfigurableSetting(d));
  EXPECT_FALSE(PolicyScope::User("u").IsConfigurableSetting(d));
  EXPECT_EQ(DefaultScope(), PolicyScope::Device());
}

TEST(Definitions, MapMergesPlatformsAndRefusesConflicts) {
  // The key is the same in each definition, so any two of them collide in the map.
  auto def = [](Type t, std::vector<std::string> p) {
    return std::make_shared<Definition>("k", Scope::Device, t, PlatformList(std::move(p)));
  };
  // An empty platform list stands for all platforms, so merging with one gives an empty list.
  // Otherwise the result is the union, sorted and without duplicates.
  const struct {
    std::vector<std::string> a, b, want;
  } cases[] = {
      {{"windows"}, {"android", "windows"}, {"android", "windows"}},
      {{"windows"}, {}, {}},
      {{}, {"windows"}, {}},
  };
  for (const auto& c : cases) {
    auto m = DefinitionMapOf({def(Type::String, c.a), def(Type::String, c.b)});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("k")->Platforms().names(), c.want);
  }
  // Only platforms can be merged; a different type under the same key is a conflict.
  auto bad = DefinitionMapOf({def(Type::String, {}), def(Type::Boolean, {})});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "duplicate policy definition: \"k\"");
}

TEST(Definitions, TextsAndPlatforms) {
  Definition d("AlwaysOn.Enabled", Scope::User, Type::Duration);
  EXPECT_EQ(d.String(), "User(\"AlwaysOn.Enabled\", Duration)");
  // The cast selects the overload for definition pointers, which accepts null.
  EXPECT_EQ(String(static_cast<const Definition*>(nullptr)), "(nil)");
  EXPECT_TRUE(PlatformList().HasCurrent());
  // Platform names ignore letter case. This line and the next hold only when the test runs on
  // Linux.
  EXPECT_TRUE(PlatformList({"windows", "LINUX"}).HasCurrent());
  EXPECT_FALSE(PlatformList({"windows"}).HasCurrent());
  // Platforms play no part in equality: one list is empty and the other names "ios".
  Definition same("AlwaysOn.Enabled", Scope::User, Type::Duration, PlatformList({"ios"}));
  EXPECT_TRUE(Equal(&d, &same));
  EXPECT_FALSE(Equal(&d, nullptr));
}

TEST(Definitions, RegisteredBeforeFirstRead) {
  ASSERT_FALSE(RegisterDefinition(std::make_shared<Definition>("a", Scope::Device, Type::Boolean)));
  // Registering an equal definition twice is no error and leaves one entry.
  ASSERT_FALSE(RegisterDefinition(std::make_shared<Definition>("a", Scope::Device, Type::Boolean)));
  auto defs = Definitions();
  ASSERT_TRUE(defs.ok());
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0]->GetKey(), Key("a"));
  // Definitions() has been read by now, so registration is refused and the list keeps its size.
  EXPECT_TRUE(RegisterDefinition(std::make_shared<Definition>("b", Scope::Device, Type::Boolean)));
  EXPECT_EQ(Definitions()->size(), 1u);
}

TEST(Origin, TextAndJSON) {
  Origin unnamed(PolicyScope::User("u"));
  EXPECT_EQ(unnamed.String(), "User(u)");
  // The expected text contains a parenthesis followed by a quote, which would end a plain raw
  // string early; hence the j delimiter. An origin without a name leaves "Name" out.
  EXPECT_EQ(*json::Marshal(unnamed), R"j({"Scope":"User(u)"})j");
  Origin named(PolicyScope::Device(), "gp");
  EXPECT_EQ(named.String(), "gp (Device)");
  EXPECT_EQ(*json::Marshal(named), R"({"Name":"gp","Scope":"Device"})");
  auto back = json::Unmarshal<Origin>(R"j({"Name":"gp","Scope":"Profile(p)/User(u)"})j");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name(), "gp");
  EXPECT_EQ(back->GetScope(), PolicyScope::ProfileUser("p", "u"));
}

TEST(Errors, MaybeErrorText) {
  EXPECT_EQ(MaybeErrorText({}), nullptr);
  // Errors that only say a setting is absent give no text, even when wrapped in another error.
  EXPECT_EQ(MaybeErrorText(Errorf("reading: %w", ErrNoSuchKey())), nullptr);
  EXPECT_EQ(MaybeErrorText(ErrNotConfigured()), nullptr);
  auto t = MaybeErrorText(NewError("boom"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Text(), "boom");
  // A text turned into an error and back must equal the one it came from, so repeated conversion
  // does not wrap it again.
  EXPECT_EQ(MaybeErrorText(AsError(t)), t);
  EXPECT_TRUE(Is(Errorf("x: %w", ErrTypeMismatch()), ErrTypeMismatch()));
  EXPECT_EQ(String(Type::PreferenceOption), "PreferenceOption");
}

}  // namespace
}  // namespace hollin::setting
