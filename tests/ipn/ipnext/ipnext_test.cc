/*
 * Fills the extension registry, lists it in registration order and builds an extension from each
 * definition against a fake backend. Construction may give an extension, a skip error or a name
 * mismatch, and the test tells these apart by position in the list. Misuse that aborts the process
 * is checked in death tests, and the hooks are checked on their own.
 */
#include "ipn/ipnext/ipnext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::ipnext {
namespace {

using ::testing::ElementsAre;

// Sys may be null here because the factories in these tests ignore the backend they are given.
class FakeBackend final : public SafeBackend {
 public:
  hollin::Clock& Clock() override { return clock_; }
  cvd::System* Sys() override { return nullptr; }
  std::string CorvaneVarRoot() override { return {}; }

 private:
  FakeClock clock_;
};

class NamedExtension final : public Extension {
 public:
  explicit NamedExtension(std::string name) : name_(std::move(name)) {}
  Error Init(Host&) override { return {}; }
  std::string Name() const override { return name_; }
  Error Shutdown() override { return {}; }

 private:
  std::string name_;
};

// The name given here is what the built extension reports. It can differ from the name it is
// registered under, which is how the mismatch case is made.
NewExtensionFn Named(std::string name) {
  return [name](Logf, SafeBackend&) -> Result<std::shared_ptr<Extension>> {
    return std::shared_ptr<Extension>(std::make_shared<NamedExtension>(name));
  };
}

// The name is added before the count is compared, so stopAfter 1 yields one name. Returning false
// ends the walk.
std::vector<std::string> Names(size_t stopAfter) {
  std::vector<std::string> out;
  Extensions([&](const Definition& d) {
    out.push_back(d.Name());
    return out.size() < stopAfter;
  });
  return out;
}

// The registry is process-wide and append-only, so one test fills it.
TEST(ExtensionsTest, RegistryAndConstruction) {
  RegisterExtension("one", Named("one"));
  RegisterExtension("two", Named("two"));
  RegisterExtension("three", [](Logf, SafeBackend&) -> Result<std::shared_ptr<Extension>> {
    return Errorf("three: %w", ErrExtensionSkipped());
  });
  // Registration accepts this pair, and the mismatch shows up only in MakeExtension, once the
  // built extension can be asked its name.
  RegisterExtension("a", Named("b"));
  RegisterExtension("skipped", [](Logf, SafeBackend&) -> Result<std::shared_ptr<Extension>> {
    return ErrExtensionSkipped();
  });
  EXPECT_THAT(Names(100), ElementsAre("one", "two", "three", "a", "skipped"));
  EXPECT_THAT(Names(1), ElementsAre("one"));

  FakeBackend sb;
  std::vector<Result<std::shared_ptr<Extension>>> made;
  Extensions([&](const Definition& d) {
    made.push_back(d.MakeExtension(Discard(), sb));
    return true;
  });
  ASSERT_EQ(made.size(), 5u);
  ASSERT_TRUE(made[0].ok());
  EXPECT_EQ((*made[0])->Name(), "one");
  ASSERT_FALSE(made[2].ok());
  EXPECT_TRUE(Is(made[2].err(), ErrExtensionSkipped()));
  ASSERT_FALSE(made[3].ok());
  EXPECT_EQ(made[3].err().Message(), R"(extension name mismatch: registered "a"; actual "b")");
  ASSERT_FALSE(made[4].ok());
  EXPECT_EQ(made[4].err(), ErrExtensionSkipped());  // the very error, unchanged
  EXPECT_EQ(ErrExtensionSkipped().Message(), "skipping extension");
}

TEST(ExtensionsDeathTest, MisuseAborts) {
  // The threadsafe style runs each death test in a freshly started process, so "x" never enters
  // this process's registry and the names from the test above aren't there to collide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RegisterExtension("x", nullptr), R"(ipnext: newExt is nil: "x")");
  EXPECT_DEATH(
      {
        RegisterExtension("x", Named("x"));
        RegisterExtension("x", Named("y"));
      },
      R"(ipnext: duplicate extension name "x")");
}

TEST(ExtensionsTest, HostHooksStartEmpty) {
  Hooks h;
  EXPECT_EQ(h.BackendStateChange.size(), 0u);
  EXPECT_FALSE(h.ShouldUploadServices.IsSet());
  h.BackendStateChange.Add([](ipn::State) {});
  EXPECT_EQ(h.BackendStateChange.size(), 1u);
}

}  // namespace
}  // namespace hollin::ipnext
