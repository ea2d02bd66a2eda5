// The node-state records against goldens of the reference encoder (tools/vellcfggolden): decoding
// a golden and writing it again gives the same bytes, and so does decoding the varied input it
// was made from (key case, unknown keys). Goldens without an input are written by hand.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "drive/drive.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "types/persist/persist.h"

namespace hollin::ipn {
namespace {

// Without HOLLIN_SOURCE_DIR the directory is cut from __FILE__, which is the path the compiler was
// given. If that path is relative, it resolves against the directory the test runs in, and the
// variable is the way round that.
std::string TestdataDir() {
  if (const char* src = std::getenv("HOLLIN_SOURCE_DIR")) {
    return std::string(src) + "/tests/ipn/testdata/";
  }
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/";
}

// Returns nullopt when the file can't be opened, which RoundTrip uses to tell a golden that has no
// input. Just one trailing newline is dropped, because the rest is compared byte for byte with
// encoder output that ends without one.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Decodes into a value-initialized T, so what the text leaves out keeps T's own defaults. A decode
// error is returned in the Result and doesn't reach Marshal.
template <class T>
Result<std::string> Rewrite(std::string_view text) {
  T v{};
  if (Error err = json::Unmarshal(text, v)) return err;
  return json::Marshal(v);
}

// Stored preferences are read onto NewPrefs and written with ToBytes.
Result<std::string> RewritePrefsBytes(std::string_view text) {
  // Prefs can't go through Rewrite, since that would start from Prefs{} and not from NewPrefs.
  Prefs p = NewPrefs();
  if (Error err = PrefsFromBytes(text, p)) return err;
  return p.ToBytes();
}

// Where two texts first differ, for failure messages of one-line goldens.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // If one text is a prefix of the other, i stops at the shorter length. The window start never
  // passes i, so substr can't throw.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  // Backs up 40 bytes for context: a difference at byte 100 prints bytes 60 to 179 of each text.
  size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + ": got ..." + got.substr(from, 120) + "\n want ..." +
         want.substr(from, 120);
}

struct Case {
  // Names the golden, testdata/<name>.json, and the optional input, testdata/in/<name>.json.
  std::string name;
  Result<std::string> (*rewrite)(std::string_view);
};

TEST(Golden, RoundTrip) {
  const std::vector<Case> cases = {
      {"prefsbytes_new", &RewritePrefsBytes},
      {"prefsbytes_full", &RewritePrefsBytes},
      {"maskedprefs_1", &Rewrite<MaskedPrefs>},
      {"maskedprefs_all", &Rewrite<MaskedPrefs>},
      {"maskedprefs_none", &Rewrite<MaskedPrefs>},
      {"options_1", &Rewrite<Options>},
      {"options_min", &Rewrite<Options>},
      {"loginprofile_1", &Rewrite<LoginProfile>},
      {"loginprofile_min", &Rewrite<LoginProfile>},
      {"share_1", &Rewrite<drive::Share>},
      {"serveconfig_full", &Rewrite<ServeConfig>},
      {"serveconfig_empty", &Rewrite<ServeConfig>},
      {"persist_empty", &Rewrite<persist::Persist>},
      {"persist_full", &Rewrite<persist::Persist>},
      {"enginestatus_1", &Rewrite<EngineStatus>},
      {"status_empty", &Rewrite<ipnstate::Status>},
      {"status_full", &Rewrite<ipnstate::Status>},
      {"notify_version", &Rewrite<Notify>},
      {"notify_emptypatch", &Rewrite<Notify>},
      {"notify_full", &Rewrite<Notify>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto golden = ReadFile(TestdataDir() + c.name + ".json");
    // A missing golden ends the whole test, so the cases after it don't run. A missing input below
    // just skips that half of the case.
    ASSERT_TRUE(golden) << "missing golden";
    auto again = c.rewrite(*golden);
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_TRUE(*again == *golden) << FirstDifference(*again, *golden);
    if (auto in = ReadFile(TestdataDir() + "in/" + c.name + ".json")) {
      auto fromInput = c.rewrite(*in);
      ASSERT_TRUE(fromInput.ok()) << fromInput.err().Message();
      EXPECT_TRUE(*fromInput == *golden)
          << "from the generator's input " << FirstDifference(*fromInput, *golden);
    }
  }
}

// Starts from values built in code, where RoundTrip starts from text, so it catches a changed
// default that a round trip would carry through unnoticed. A file that can't be read gives
// nullopt, which equals no string, so the comparison fails.
TEST(Golden, Defaults) {
  EXPECT_EQ(NewPrefs().ToBytes(), ReadFile(TestdataDir() + "prefsbytes_new.json"));
  Notify n;
  n.Version = "v";
  EXPECT_EQ(*json::Marshal(n), ReadFile(TestdataDir() + "notify_version.json"));
  EXPECT_EQ(*json::Marshal(ServeConfig{}), "{}");
  EXPECT_EQ(*json::Marshal(persist::Persist{}), ReadFile(TestdataDir() + "persist_empty.json"));
  EXPECT_EQ(*json::Marshal(ipnstate::Status{}), ReadFile(TestdataDir() + "status_empty.json"));
  EXPECT_EQ(*json::Marshal(MaskedPrefs{}), ReadFile(TestdataDir() + "maskedprefs_none.json"));
}

}  // namespace
}  // namespace hollin::ipn
