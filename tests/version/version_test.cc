/*
 * Checks the version texts, the values of the running binary and the generator that records build
 * information. The text tests pass hand-made settings through InfoFromSettings and give the
 * result, a base number and overrides to MakeShort and MakeLong, so they do not depend on how this
 * binary was built. ThisBuild reads the real values instead. The GeneratorTest cases run the CMake
 * script as a separate process and search the source text it writes; they are skipped unless
 * HOLLIN_SOURCE_DIR is set.
 */
#include "version/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hollin::version {
namespace {

using detail::InfoFromSettings;
using detail::MakeLong;
using detail::MakeShort;
using detail::Overrides;

// An empty argument leaves its setting out instead of adding an empty one, which lets a row drop
// the commit, the time or the flag. The vcs and arch entries are present in every result.
std::vector<BuildSetting> Vcs(std::string rev, std::string time, std::string modified) {
  std::vector<BuildSetting> s{{"vcs", "git"}};
  if (!rev.empty()) s.push_back({"vcs.revision", rev});
  if (!time.empty()) s.push_back({"vcs.time", time});
  if (!modified.empty()) s.push_back({"vcs.modified", modified});
  s.push_back({"arch", "arm64"});
  return s;
}

TEST(VersionTest, TextsFromBuildInformation) {
  struct Case {
    std::string name;
    bool hasRecord;
    std::string mainModule;
    std::vector<BuildSetting> settings;
    std::string wantShort;
    std::string wantLong;
  };
  // The long text uses the first nine characters, "012345678"; a shorter commit such as "abc12" is
  // used whole.
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // The date comes from the commit time: "2026-12-10T08:30:00Z" gives "dev20261210". The letter
  // before the commit is "t" if the main module is NodeModulePath and "g" for the module "hollin".
  // Without a record, a commit or a date, both texts end in "ERR-BuildInfo".
  std::vector<Case> cases = {
      {"clean", true, "hollin", Vcs(rev, "2026-12-10T08:30:00Z", "false"), "1.104.4-dev20261210",
       "1.104.4-dev20261210-g012345678"},
      {"dirty", true, "hollin", Vcs(rev, "2026-12-10T08:30:00Z", "true"), "1.104.4-dev20261210",
       "1.104.4-dev20261210-g012345678-dirty"},
      // Only the exact text "true" marks the tree modified.
      {"modified not exactly true", true, "hollin", Vcs(rev, "2026-12-10T08:30:00Z", "True"),
       "1.104.4-dev20261210", "1.104.4-dev20261210-g012345678"},
      {"node's own module", true, std::string(NodeModulePath),
       Vcs(rev, "2026-12-10T08:30:00Z", ""), "1.104.4-dev20261210",
       "1.104.4-dev20261210-t012345678"},
      {"short commit used whole", true, "hollin", Vcs("abc12", "2026-01-02T00:00:00Z", ""),
       "1.104.4-dev20260102", "1.104.4-dev20260102-gabc12"},
      {"no build record", false, "", {}, "1.104.4-ERR-BuildInfo", "1.104.4-ERR-BuildInfo"},
      {"outside a checkout", true, "hollin", {{"arch", "arm64"}}, "1.104.4-ERR-BuildInfo",
       "1.104.4-ERR-BuildInfo"},
      {"no commit", true, "hollin", Vcs("", "2026-12-10T08:30:00Z", "true"),
       "1.104.4-ERR-BuildInfo", "1.104.4-ERR-BuildInfo"},
      // Nine characters of time cannot hold a date: no date, so no valid information.
      {"time too short", true, "hollin", Vcs(rev, "2026-12-1", "true"), "1.104.4-ERR-BuildInfo",
       "1.104.4-ERR-BuildInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddedInfo info = InfoFromSettings(c.hasRecord, c.mainModule, c.settings);
    EXPECT_EQ(MakeShort("1.104.4", info, {}), c.wantShort);
    EXPECT_EQ(MakeLong("1.104.4", info, {}), c.wantLong);
    // The "time too short" row supplies a commit and a modified flag, and both must be dropped
    // with the date. Code that reads a field without looking at valid then sees zero values, not
    // half a record.
    if (!info.valid) {
      EXPECT_EQ(info, EmbeddedInfo{}) << "invalid information must be all zero";
    }
  }
}

// An overriding text replaces the whole result, base number included. The dirty override just adds
// the "-dirty" ending, here to information that does not mark the tree modified.
TEST(VersionTest, OverridesWin) {
  EmbeddedInfo info = InfoFromSettings(true, "hollin", Vcs("abcdef0123456", "2026-12-10T00:00:00Z", ""));
  Overrides o;
  o.shortVersion = "9.9.9";
  o.longVersion = "9.9.9-long";
  EXPECT_EQ(MakeShort("1.104.4", info, o), "9.9.9");
  EXPECT_EQ(MakeLong("1.104.4", info, o), "9.9.9-long");
  Overrides d;
  d.dirty = true;
  EXPECT_EQ(MakeLong("1.104.4", info, d), "1.104.4-dev20261210-gabcdef012-dirty");
}

// An odd second number means unstable: 105 is, 104 is not. The number must be followed by another
// dot, so "1.105" is not unstable, and text that does not parse counts as stable.
TEST(VersionTest, UnstableBuilds) {
  struct Case {
    std::string v;
    bool want;
  };
  std::vector<Case> cases = {
      {"1.104.4", false},
      {"1.105.0", true},
      {"1.105.0-dev20261210", true},
      {"1.104.4-ERR-BuildInfo", false},
      {"1.105", false},  // no second dot
      {"1", false},
      {"1.x.3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::IsUnstable(c.v), c.want) << c.v;
  }
}

TEST(VersionTest, ThisBuild) {
  // This literal has to follow each change of the base version.
  EXPECT_EQ(BaseVersion(), "1.104.4");
  EXPECT_EQ(OS(), "linux");
  EXPECT_FALSE(IsSandboxedMacOS() || IsMacSys() || IsMacAppStore() || IsAppleTV() ||
               IsWindowsGUI());
  // The long version starts with the short one and is stable across calls.
  EXPECT_EQ(Long().rfind(Short(), 0), 0u) << Long() << " vs " << Short();
  // Equal addresses mean that Short returns a reference to one stored text and does not build a
  // new one per call.
  EXPECT_EQ(&Short(), &Short());
  // Follows from the even 104 in the base version; an odd number there would turn this around.
  EXPECT_FALSE(IsUnstableBuild());
#if defined(__x86_64__)
  EXPECT_EQ(Arch(), "amd64");
  // The digits after the "v" depend on the processor level compiled for, so just the letter is
  // checked.
  EXPECT_EQ(BuildSettingValue("arch.variant.AMD64").substr(0, 1), "v");
#elif defined(__aarch64__)
  EXPECT_EQ(Arch(), "arm64");
  EXPECT_EQ(BuildSettingValue("arch.variant.ARM64"), "v8.0");
#endif
  EXPECT_FALSE(Toolchain().empty());
}

// The generator of the build information, run the way the build runs it.
class GeneratorTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on src_
  // and dir_ being set.
  void SetUp() override {
    const char* src = getenv("HOLLIN_SOURCE_DIR");
    if (src == nullptr) GTEST_SKIP() << "HOLLIN_SOURCE_DIR not set";
    src_ = src;
    // Not under the build tree, which may sit inside the checkout.
    std::string tmpl = "/tmp/versiongen.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped, when dir_ is still empty.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs the generator over checkout and returns what it wrote.
  std::string Generate(const std::string& checkout) {
    std::string out = dir_ + "/build_info.cc";
    // The command goes through a shell, which finds git by itself; the quotes around the TOOLCHAIN
    // argument keep "GNU 12" in one piece.
    std::string cmd = "cmake -DOUT='" + out + "' -DSRC='" + checkout +
                      "' -DGIT=$(command -v git) -DARCH=arm64 '-DTOOLCHAIN=GNU 12' "
                      "-DMAIN_MODULE=hollin -P '" + src_ + "/cmake/version.cmake' 2>&1";
    // A failing script is recorded but does not stop the function; if no file was written, the
    // returned text is empty.
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Returns standard output without its final newlines. The exit status is not reported, so a
  // caller sees a failed command as empty or partial text.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // Output lines longer than the buffer arrive in pieces and are joined again by the loop.
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string src_;
  std::string dir_;
};

// The fresh temporary directory serves as the checkout, as it holds no repository. The arch and
// toolchain entries must be written all the same.
TEST_F(GeneratorTest, OutsideACheckout) {
  std::string text = Generate(dir_);
  EXPECT_EQ(text.find("vcs.revision"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"arch\", \"arm64\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"toolchain\", \"GNU 12\"}"), std::string::npos) << text;
}

TEST_F(GeneratorTest, InThisCheckout) {
  // Error output is discarded, so empty text is the sign that the source is not a checkout.
  std::string head = Run("git -C '" + src_ + "' rev-parse HEAD 2>/dev/null");
  if (head.empty()) GTEST_SKIP() << "source is not a git checkout";
  std::string text = Generate(src_);
  EXPECT_NE(text.find("{\"vcs.revision\", \"" + head + "\"}"), std::string::npos) << text;
  // Commit time in UTC, the form the version texts cut the date from.
  std::string t = Run("TZ=UTC git -C '" + src_ +
                      "' show -s --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD");
  // The Z in the format is a literal character; it is correct because format-local follows TZ,
  // which the command sets to UTC.
  EXPECT_NE(text.find("{\"vcs.time\", \"" + t + "\"}"), std::string::npos) << text;
  // Just the presence is checked, since the value depends on whether the working tree has changes
  // at the time.
  EXPECT_NE(text.find("vcs.modified"), std::string::npos) << text;
}

}  // namespace
}  // namespace hollin::version
