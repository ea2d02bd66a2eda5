#include "envknob/envknob.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/environ.h"
#include "base/sync.h"
#include "types/logger/stdlog/stdlog.h"
#include "version/version.h"

namespace hollin::envknob {
namespace {

// Declared the way packages declare their knobs: constant-initialised, registered later.
constinit BoolKnob lateKnob("HOLLIN_TEST_CONSTINIT_BOOL");

// Captures the standard log, where the registry reports malformed values.
class EnvknobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldFlags_ = stdlog::Flags();
    stdlog::SetFlags(0);
    stdlog::SetOutput([this](std::string_view line) {
      MutexLock l(mu_);
      errs_.emplace_back(line);
    });
  }
  void TearDown() override {
    stdlog::SetOutput(nullptr);
    stdlog::SetFlags(oldFlags_);
  }

  std::vector<std::string> TakeErrors() {
    MutexLock l(mu_);
    std::vector<std::string> out;
    out.swap(errs_);
    return out;
  }

  // The lines LogCurrent writes.
  static std::vector<std::string> Current() {
    std::vector<std::string> lines;
    LogCurrent(LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
    return lines;
  }
  // LogCurrent's line for name, or empty.
  static std::string CurrentLine(std::string_view name) {
    std::string prefix = "envknob: " + std::string(name) + "=";
    for (const std::string& l : Current()) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }

  int oldFlags_ = 0;
  Mutex mu_;
  std::vector<std::string> errs_;
};

TEST_F(EnvknobTest, BooleanTexts) {
  struct Case {
    std::string text;
    bool set;   // parses
    bool value;
  };
  std::vector<Case> cases = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},
      {"TRUE", true, true},  {"true", true, true},   {"True", true, true},
      {"0", true, false},    {"f", true, false},     {"F", true, false},
      {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"yes", false, false}, {"on", false, false},   {"tRUE", false, false},
      {" 1", false, false},
  };
  const std::string name = "HOLLIN_TEST_BOOL_TEXTS";
  BoolKnob cell = RegisterBool(name);
  OptBoolKnob opt = RegisterOptBool(name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Setenv(name, c.text);
    std::vector<std::string> errs = TakeErrors();
    std::string want = "invalid boolean environment variable " + name + " value \"" + c.text + "\"\n";
    if (c.set) {
      EXPECT_TRUE(errs.empty());
      EXPECT_EQ(cell(), c.value);
      EXPECT_EQ(opt(), opt::NewBool(c.value));
    } else {
      // One line for the operation even though two cells of the name parse it.
      EXPECT_EQ(errs, std::vector<std::string>{want});
      EXPECT_FALSE(cell());
      EXPECT_EQ(opt(), opt::Bool());
    }

    EXPECT_EQ(Bool(name), c.value);
    EXPECT_EQ(BoolDefaultTrue(name), c.set ? c.value : true);
    EXPECT_EQ(LookupBool(name), std::make_pair(c.value, c.set));
    errs = TakeErrors();
    if (c.set) {
      EXPECT_TRUE(errs.empty());
    } else {
      EXPECT_EQ(errs, (std::vector<std::string>{want, want, want})) << "one line per lookup";
    }
  }
}

TEST_F(EnvknobTest, EmptyIsUnset) {
  const std::string name = "HOLLIN_TEST_EMPTY";
  Setenv(name, "1");
  BoolKnob b = RegisterBool(name);
  OptBoolKnob o = RegisterOptBool(name);
  DurationKnob d = RegisterDuration(name);
  IntKnob i = RegisterInt(name);
  StringKnob s = RegisterString(name);
  EXPECT_TRUE(b());
  EXPECT_EQ(o(), opt::NewBool(true));
  Setenv(name, "");
  EXPECT_FALSE(b());
  EXPECT_EQ(o(), opt::Bool());
  EXPECT_EQ(d(), Duration(0));
  EXPECT_EQ(i(), 0);
  EXPECT_EQ(s(), "");
  EXPECT_FALSE(Bool(name));
  EXPECT_TRUE(BoolDefaultTrue(name));
  EXPECT_EQ(LookupBool(name), std::make_pair(false, false));
  EXPECT_EQ(LookupInt(name), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(CurrentLine(name), "") << "an empty value removes the note";
  // The "1" read by the duration registration has no unit.
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{
                              "invalid duration environment variable " + name + " value \"1\"\n"});
}

TEST_F(EnvknobTest, RegisteredKnobsSeeSetenvButNotTheRawEnvironment) {
  const std::string name = "HOLLIN_TEST_TWICE";
  env::Set(name, "true");
  BoolKnob first = RegisterBool(name);
  env::Set(name, "false");  // behind the registry's back
  BoolKnob second = RegisterBool(name);
  EXPECT_TRUE(first());
  EXPECT_TRUE(second()) << "the second registration must not read the variable again";

  Setenv(name, "0");
  EXPECT_FALSE(first());
  EXPECT_FALSE(second());
  EXPECT_EQ(Getenv(name), "0");
  BoolKnob copy = first;
  Setenv(name, "1");
  EXPECT_TRUE(copy());

  // Names are case-sensitive: another cell.
  EXPECT_FALSE(RegisterBool("hollin_test_twice")());
}

TEST_F(EnvknobTest, ConstinitHandleRegistersOnce) {
  env::Set("HOLLIN_TEST_CONSTINIT_BOOL", "1");
  lateKnob.Register();
  env::Set("HOLLIN_TEST_CONSTINIT_BOOL", "0");
  EXPECT_TRUE(lateKnob());
  EXPECT_TRUE(RegisterBool("HOLLIN_TEST_CONSTINIT_BOOL")()) << "one cell for the name";
  Setenv("HOLLIN_TEST_CONSTINIT_BOOL", "false");
  EXPECT_FALSE(lateKnob());
  EXPECT_EQ(lateKnob.name(), "HOLLIN_TEST_CONSTINIT_BOOL");

  // A handle read before anyone registered it registers itself.
  static constinit IntKnob unregistered("HOLLIN_TEST_CONSTINIT_INT");
  env::Set("HOLLIN_TEST_CONSTINIT_INT", "17");
  EXPECT_EQ(unregistered(), 17);
}

TEST_F(EnvknobTest, KindsAreIndependent) {
  // The same name as an opt-bool cell and an on-demand boolean.
  const std::string name = "HOLLIN_TEST_KINDS";
  Setenv(name, "true");
  OptBoolKnob o = RegisterOptBool(name);
  StringKnob s = RegisterString(name);
  env::Set(name, "false");
  EXPECT_FALSE(Bool(name));
  EXPECT_EQ(o(), opt::NewBool(true));
  EXPECT_EQ(s(), "true");
}

TEST_F(EnvknobTest, DurationsAndIntegers) {
  struct Case {
    std::string text;
    Duration dur;
    bool durOK;
    int64_t num;
    bool numOK;
  };
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  std::vector<Case> cases = {
      {"300ms", milliseconds(300), true, 0, false},
      {"1h30m", hours(1) + minutes(30), true, 0, false},
      {"-1.5h", -minutes(90), true, 0, false},
      {"0", Duration(0), true, 0, true},
      {"5", Duration(0), false, 5, true},
      {"-42", Duration(0), false, -42, true},
      {"1x", Duration(0), false, 0, false},
      {"9223372036854775808", Duration(0), false, 0, false},  // past 64 bits
      {"1_000", Duration(0), false, 0, false},
  };
  const std::string name = "HOLLIN_TEST_NUMBERS";
  DurationKnob d = RegisterDuration(name);
  IntKnob n = RegisterInt(name);
  TakeErrors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Setenv(name, c.text);
    EXPECT_EQ(d(), c.dur);
    EXPECT_EQ(n(), c.num);
    std::vector<std::string> errs = TakeErrors();
    if (!c.durOK) {
      ASSERT_EQ(errs.size(), 1u) << "one line even when two kinds reject the value";
      EXPECT_EQ(errs[0], "invalid duration environment variable " + name + " value \"" + c.text +
                             "\"\n");
    } else if (!c.numOK) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0], "invalid int environment variable " + name + " value \"" + c.text + "\"\n");
    } else {
      EXPECT_TRUE(errs.empty());
    }
    // The raw text stays noted even when malformed.
    EXPECT_EQ(CurrentLine(name), "envknob: " + name + "=\"" + c.text + "\"");
  }
}

TEST_F(EnvknobTest, IntKnobFollowsSetenv) {
  // An integer knob set after load must hold what LogCurrent shows.
  const std::string name = "HOLLIN_TEST_INT_SETENV";
  env::Set(name, "3");
  IntKnob n = RegisterInt(name);
  EXPECT_EQ(n(), 3);
  Setenv(name, "4096");
  EXPECT_EQ(n(), 4096);
  EXPECT_EQ(CurrentLine(name), "envknob: " + name + "=\"4096\"");
}

TEST_F(EnvknobTest, Lookups) {
  const std::string name = "HOLLIN_TEST_LOOKUPS";
  env::Set(name, "1");
  Setenv(name, "");  // drop any note
  env::Set(name, "1");
  EXPECT_EQ(LookupBool(name), std::make_pair(true, true));
  EXPECT_EQ(CurrentLine(name), "") << "LookupBool notes nothing";
  EXPECT_TRUE(Bool(name));
  EXPECT_EQ(CurrentLine(name), "envknob: " + name + "=\"true\"") << "noted in canonical form";

  env::Set(name, "42");
  EXPECT_EQ(LookupInt(name), std::make_pair(int64_t{42}, true));
  EXPECT_EQ(CurrentLine(name), "envknob: " + name + "=\"42\"");

  struct UintCase {
    std::string text;
    int base, bits;
    uint64_t want;
    bool ok;
  };
  std::vector<UintCase> ucases = {
      {"0x10", 0, 64, 16, true},
      {"0x10", 10, 64, 0, false},
      {"255", 10, 8, 255, true},
      {"256", 10, 8, 0, false},
      {"-1", 10, 64, 0, false},
      {"ff", 16, 16, 255, true},
  };
  for (const UintCase& c : ucases) {
    SCOPED_TRACE(c.text);
    env::Set(name, c.text);
    EXPECT_EQ(LookupUintSized(name, c.base, c.bits), std::make_pair(c.want, c.ok));
    std::vector<std::string> errs = TakeErrors();
    if (c.ok) {
      EXPECT_TRUE(errs.empty());
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].rfind("invalid unsigned integer environment variable " + name + ": ", 0),
                0u)
          << errs[0];
    }
  }

  env::Set(name, "4x");
  EXPECT_EQ(LookupInt(name), std::make_pair(int64_t{0}, false));
  std::vector<std::string> errs = TakeErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "invalid integer environment variable " + name +
                         ": strconv.ParseInt: parsing \"4x\": invalid syntax\n");

  env::Set(name, "some text");
  EXPECT_EQ(String(name), "some text");
  EXPECT_EQ(CurrentLine(name), "envknob: " + name + "=\"some text\"");
  env::Set(name, "");
  EXPECT_EQ(String(name), "");
  EXPECT_EQ(CurrentLine(name), "") << "an empty String lookup removes the note";
}

TEST_F(EnvknobTest, NoteOfSetenvReplacedByCanonicalBool) {
  Setenv("CV_NO_LOGS_NO_SUPPORT", "1");
  EXPECT_EQ(CurrentLine("CV_NO_LOGS_NO_SUPPORT"), "envknob: CV_NO_LOGS_NO_SUPPORT=\"1\"");
  EXPECT_TRUE(NoLogsNoSupport());
  EXPECT_EQ(CurrentLine("CV_NO_LOGS_NO_SUPPORT"), "envknob: CV_NO_LOGS_NO_SUPPORT=\"true\"");
  Setenv("CV_NO_LOGS_NO_SUPPORT", "");
  EXPECT_FALSE(NoLogsNoSupport());
  SetNoLogsNoSupport();
  EXPECT_EQ(Getenv("CV_NO_LOGS_NO_SUPPORT"), "true");
  EXPECT_TRUE(NoLogsNoSupport());
  Setenv("CV_NO_LOGS_NO_SUPPORT", "");
}

TEST_F(EnvknobTest, LogCurrentSortedQuotedAndRedacted) {
  // Start from no notes at all.
  for (const std::string& l : Current()) {
    std::string name = l.substr(9, l.find('=') - 9);
    Setenv(name, "");
  }
  EXPECT_TRUE(Current().empty()) << "no notes, no lines";

  Setenv("HOLLIN_TEST_Z", "last");
  Setenv("HOLLIN_TEST_A", "tab\there \"q\" \\");
  Setenv("HOLLIN_TEST_B", "\x01");
  Setenv("CV_AUTHKEY", "cvkey-auth-0123456789");
  Setenv("CV_CLIENT_SECRET", "s3cr3t");
  Setenv("HOLLIN_TEST_api_token", "t");
  Setenv("HOLLIN_TEST_PASSWORD_FILE", "/x");
  Setenv("HOLLIN_TEST_PRIVATE_KEY", "privkey:00");
  Setenv("HOLLIN_TEST_AUTH_KEY", "k");
  Setenv("HOLLIN_TEST_a", "lower sorts after upper");
  std::vector<std::string> want = {
      "envknob: CV_AUTHKEY=\"[REDACTED]\"",
      "envknob: CV_CLIENT_SECRET=\"[REDACTED]\"",
      "envknob: HOLLIN_TEST_A=\"tab\\there \\\"q\\\" \\\\\"",
      "envknob: HOLLIN_TEST_AUTH_KEY=\"[REDACTED]\"",
      "envknob: HOLLIN_TEST_B=\"\\x01\"",
      "envknob: HOLLIN_TEST_PASSWORD_FILE=\"[REDACTED]\"",
      "envknob: HOLLIN_TEST_PRIVATE_KEY=\"[REDACTED]\"",
      "envknob: HOLLIN_TEST_Z=\"last\"",
      "envknob: HOLLIN_TEST_a=\"lower sorts after upper\"",
      "envknob: HOLLIN_TEST_api_token=\"[REDACTED]\"",
  };
  EXPECT_EQ(Current(), want);
  EXPECT_FALSE(IsSecretName("CV_DEBUG_DERP"));
  EXPECT_FALSE(IsSecretName("CV_AUTH"));

  // The log function may use the registry itself.
  int n = 0;
  LogCurrent(LineLogf([&](std::string_view) {
    n++;
    (void)String("HOLLIN_TEST_REENTRY");
  }));
  EXPECT_EQ(n, static_cast<int>(want.size()));

  for (const char* name : {"HOLLIN_TEST_Z", "HOLLIN_TEST_A", "HOLLIN_TEST_B", "CV_AUTHKEY",
                           "CV_CLIENT_SECRET", "HOLLIN_TEST_api_token", "HOLLIN_TEST_PASSWORD_FILE",
                           "HOLLIN_TEST_PRIVATE_KEY", "HOLLIN_TEST_AUTH_KEY", "HOLLIN_TEST_a"}) {
    Setenv(name, "");
  }
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

TEST_F(EnvknobTest, ProcessEnvironmentReadOnceNeverWritten) {
  Init();
  const std::vector<std::string> before = ProcessEnviron();
  // What the process had at load is what the registry holds (ctest sets this one).
  const char* src = ::getenv("HOLLIN_SOURCE_DIR");
  EXPECT_EQ(Getenv("HOLLIN_SOURCE_DIR"), src != nullptr ? src : "");

  const std::string name = "HOLLIN_TEST_NEVER_IN_ENVIRON";
  Setenv(name, "1");
  BoolKnob k = RegisterBool(name);
  EXPECT_TRUE(k());
  EXPECT_EQ(Getenv(name), "1");
  EXPECT_EQ(InitialValue(name), "");
  EXPECT_EQ(::getenv(name.c_str()), nullptr);
  Setenv("CV_AUTHKEY", "cvkey-secret");
  std::vector<std::string> child = ChildEnviron();
  EXPECT_NE(std::find(child.begin(), child.end(), name + "=1"), child.end());
  for (const std::string& kv : child) EXPECT_EQ(kv.find("CV_AUTHKEY"), std::string::npos) << kv;
  Setenv("CV_AUTHKEY", "");
  Setenv(name, "");
  EXPECT_EQ(ProcessEnviron(), before);
}

TEST_F(EnvknobTest, RegistryKnobsAndAccessors) {
  Init();
  Init();
  EXPECT_EQ(CrashOnUnexpected(), version::IsUnstableBuild());
  Setenv("CV_DEBUG_CRASH_ON_UNEXPECTED", "true");
  EXPECT_TRUE(CrashOnUnexpected());
  Setenv("CV_DEBUG_CRASH_ON_UNEXPECTED", "F");
  EXPECT_FALSE(CrashOnUnexpected());
  Setenv("CV_DEBUG_CRASH_ON_UNEXPECTED", "");
  EXPECT_EQ(CrashOnUnexpected(), version::IsUnstableBuild());

  EXPECT_FALSE(AllowsRemoteUpdate());
  Setenv("CV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE", "1");
  EXPECT_TRUE(AllowsRemoteUpdate());
  Setenv("CV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE", "");

  struct Case {
    std::string name, value;
    std::function<bool()> check;
  };
  std::vector<Case> cases = {
      {"CV_DEBUG_FAKE_IPC_VERSION", "", [] { return IPCVersion() == version::Long(); }},
      {"CV_DEBUG_FAKE_IPC_VERSION", "1.2.3", [] { return IPCVersion() == "1.2.3"; }},
      {"CV_DEBUG_FAKE_OS", "", [] { return TargetOS() == "linux"; }},
      {"CV_DEBUG_FAKE_OS", "iOS", [] { return TargetOS() == "iOS"; }},
      {"CV_CERT_SHARE_MODE", "ro", [] { return IsCertShareReadOnlyMode(); }},
      {"CV_CERT_SHARE_MODE", "rw", [] { return !IsCertShareReadOnlyMode(); }},
      {"CV_DISABLE_SSH_SERVER", "", [] { return CanSSHD(); }},
      {"CV_DISABLE_SSH_SERVER", "true", [] { return !CanSSHD(); }},
      {"CORVANE_USE_WIP_CODE", "1", [] { return UseWIPCode(); }},
      {"CV_DEBUG_SSH_POLICY_FILE", "/p", [] { return SSHPolicyFile() == "/p"; }},
      {"CV_DEBUG_SSH_IGNORE_VELLNET_POLICY", "t", [] { return SSHIgnoreVellnetPolicy(); }},
      {"CV_UNSAFE_SKIP_NKS_VERIFICATION", "T", [] { return VKASkipSignatureCheck(); }},
      {"CV_ASSUME_NETWORK_UP_FOR_TEST", "1", [] { return AssumeNetworkUp(); }},
  };
  for (const Case& c : cases) {
    Setenv(c.name, c.value);
    EXPECT_TRUE(c.check()) << c.name << "=" << c.value;
    Setenv(c.name, "");
  }
}

TEST_F(EnvknobTest, ReadersNeverSeeAMix) {
  // Getters read while Setenv replaces the value, and on-demand lookups read the environment
  // while Setenv grows it.
  const std::string name = "HOLLIN_TEST_RACE";
  const std::string a(100, 'a'), b(100, 'b');
  Setenv(name, a);
  StringKnob s = RegisterString(name);
  BoolKnob flag = RegisterBool(name + "_FLAG");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = s();
        if (v != a && v != b) bad++;
        std::string e = String(name);
        if (e != a && e != b) bad++;
        (void)flag();
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    Setenv(name, i % 2 == 0 ? b : a);
    Setenv(name + "_FLAG", i % 2 == 0 ? "1" : "0");
    if (i % 20 == 0) Setenv("HOLLIN_TEST_RACE_GROW_" + std::to_string(i), "x");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 0; i < 2000; i += 20) Setenv("HOLLIN_TEST_RACE_GROW_" + std::to_string(i), "");
}

}  // namespace
}  // namespace hollin::envknob
