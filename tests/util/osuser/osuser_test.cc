/*
 * Tests a user lookup that combines a platform user database with the getent program, from input
 * checks and output parsing to fallback errors and the running of child processes. FakeGetent
 * installs itself as the command runner and Platform builds a database in memory, so the lookup
 * tests other than RealSystem do not depend on the machine's users. The fixture supplies the
 * distro name, which decides whether getent is used at all. The fake runner and the distro hook
 * put back what they replaced when they end.
 */
#include "util/osuser/osuser.h"

#include <errno.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/sync.h"
#include "envknob/envknob.h"
#include "support/emulation.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::osuser {
namespace {

const std::string kRootLine = "root:x:0:0:root:/root:/bin/bash\n";

// Stands in for getent: answers the "--" probe like the real one, and other calls from a script.
class FakeGetent {
 public:
  struct Answer {
    std::string out;
    Error err;
  };
  // The installed lambda keeps a pointer to this object, so the fake must stay where it was built
  // until its destructor has put the previous runner back.
  FakeGetent() {
    prev_ = SetCommandRunner([this](const Context&, const std::vector<std::string>& args) {
      return Run(args);
    });
  }
  ~FakeGetent() { SetCommandRunner(prev_); }

  // Scripting a name again replaces its answer. Scripting "root" also ends the special treatment
  // of the probe in Run.
  void Script(std::string name, Answer a) {
    MutexLock l(mu_);
    answers_[std::move(name)] = std::move(a);
  }
  // The argument vectors of the calls other than the probe.
  std::vector<std::vector<std::string>> Calls() {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  Result<std::string> Run(const std::vector<std::string>& args) {
    MutexLock l(mu_);
    // The name looked up is the last argument, with or without "--" before it, so the argument
    // vector must not be empty.
    const std::string& key = args.back();
    // Matches both {"passwd", "root"} and {"passwd", "--", "root"}. These return before the call
    // is recorded, so Calls stays free of probes, and of ordinary lookups of root in the same
    // form.
    if (key == "root" && (args.size() == 2 || args[1] == "--") && !answers_.count("root")) {
      return kRootLine;
    }
    calls_.push_back(args);
    auto it = answers_.find(key);
    // A name without a script gets exit status 2, getent's answer for a key it cannot find.
    if (it == answers_.end()) return Error(std::make_shared<ExitError>(2, 0));
    if (it->second.err) return it->second.err;
    return it->second.out;
  }

  CommandRunner prev_;
  Mutex mu_;
  std::map<std::string, Answer> answers_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> calls_ HOLLIN_GUARDED_BY(mu_);
};

// A platform user database holding the given users.
PlatformLookup Platform(std::map<std::string, User> users, Error failure = {}) {
  // The lookup owns its copy of the users. The failure is returned just for names missing from the
  // map, so a known user is still found when a failure is set; without one, a missing name gives
  // UnknownUserError.
  return [users = std::move(users), failure](std::string_view name) -> Result<User> {
    auto it = users.find(std::string(name));
    if (it != users.end()) return it->second;
    if (failure) return failure;
    return Error(std::make_shared<UnknownUserError>(std::string(name)));
  };
}

// Captures the standard logger's lines for one scope.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds a pointer to this object, so the destructor has to detach it before the
    // lines and the mutex go away.
    stdlog::SetOutput([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { stdlog::SetOutput(nullptr); }
  std::string All() {
    MutexLock l(mu_);
    std::string s;
    for (auto& x : lines_) s += x;
    return s;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HOLLIN_GUARDED_BY(mu_);
};

// The hook reads distro_ at each call, so a test can change the distro after SetUp and before its
// lookup. The default keeps tests on the path that uses getent.
class OsUserTest : public ::testing::Test {
 protected:
  void SetUp() override { prevDistro_ = SetDistroForTest([this] { return distro_; }); }
  void TearDown() override { SetDistroForTest(prevDistro_); }

  std::string distro_ = "debian";
  std::function<std::string()> prevDistro_;
};

// The length limit is inclusive: 256 characters pass and 257 fail. A dash is refused just at the
// front, where a program could read it as an option. U+FFFD is refused even when it is validly
// encoded, as are control characters.
TEST(CheckGetentInputTest, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"alice", true},
      {"1000", true},
      {"d\u00e9sir\u00e9e", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"-alice", false},
      {"al-ice", true},
      {"al\tice", false},
      {"al\nice", false},
      {"al\x7f" "ice", false},
      {"al\xff" "ice", false},      // invalid UTF-8
      {"al\uFFFDice", false},
  };
  for (const Case& c : cases) {
    Error err = checkGetentInput(c.name);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), "invalid username or UID");
    }
  }
}

// The fields are name, password, uid, gid, full name, home and shell, while the expected record
// starts with the uid. So bob's line gives uid "1001", name "bob" and shell "/bin/sh". The shell
// may be empty or left out with its colon, as in the six-field "short" line. The twelve-field line
// is reported as having 10, because counting stops there.
TEST(ParseGetentUserTest, Table) {
  struct Case {
    std::string out;
    std::string err;  // empty: parses
    UserAndShell want;
  };
  const std::vector<Case> cases = {
      {kRootLine, "", {{"0", "0", "root", "root", "/root"}, "/bin/bash"}},
      {"  bob:x:1001:1001:Bob B,,,:/home/bob:/bin/sh  \n", "",
       {{"1001", "1001", "bob", "Bob B,,,", "/home/bob"}, "/bin/sh"}},
      {"svc:x:998:998::/var/lib/svc:", "", {{"998", "998", "svc", "", "/var/lib/svc"}, ""}},
      {"short:x:5:5::/home/short", "", {{"5", "5", "short", "", "/home/short"}, ""}},
      {"a:x:1:1::/a:/bin/sh\nb:x:2:2::/b:/bin/sh", "getent passwd output is not a single line", {}},
      {"a:x:1:1::/a:/bin/sh:extra", "getent passwd output has 8 fields, want 7", {}},
      {"a:b:c:d:e:f:g:h:i:j:k:l", "getent passwd output has 10 fields, want 7", {}},
      {":x:1:1::/a:/bin/sh", "missing mandatory field \"Username\"", {}},
      {"a:x::1::/a:/bin/sh", "missing mandatory field \"Uid\"", {}},
      {"a:x:1:::/a:/bin/sh", "missing mandatory field \"Gid\"", {}},
      {"a:x:1:1:::/bin/sh", "missing mandatory field \"HomeDir\"", {}},
      {"-a:x:1:1::/a:/bin/sh", "invalid username field \"-a\"", {}},
      {"a\u0085b:x:1:1::/a:/bin/sh", "invalid username field \"a\\u0085b\"", {}},
      {"a:x:1:1::/a:-sh", "invalid shell field \"-sh\"", {}},
      {"a:x:1:1::/a:/bin/\x01sh", "invalid shell field \"/bin/\\x01sh\"", {}},
  };
  // ASSERT rather than EXPECT guards each branch, since reading the value of a failed result or
  // the error of a good one makes no sense.
  for (const Case& c : cases) {
    Result<UserAndShell> r = parseGetentUser(c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.out << ": " << r.err().Message();
      EXPECT_EQ(*r, c.want) << c.out;
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.err().Message(), c.err) << c.out;
    }
  }
}

TEST_F(OsUserTest, PlatformFirstGetentAsFallback) {
  FakeGetent getent;
  getent.Script("carol", {"carol:x:1002:1002:Carol:/home/carol:/bin/zsh\n", {}});
  const User alice{"1000", "1000", "alice", "Alice", "/home/alice"};
  // Knows alice but not carol, so the two lookups below take different paths with the same shell
  // setting.
  PlatformLookup platform = Platform({{"alice", alice}});

  // Known to the platform: getent is not asked.
  Result<UserAndShell> r = lookup("alice", platform, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UserAndShell{alice, ""}));
  EXPECT_TRUE(getent.Calls().empty());

  // Unknown to the platform: getent answers, with the shell, "--" before the name.
  r = lookup("carol", platform, false);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->user.Username, "carol");
  EXPECT_EQ(r->shell, "/bin/zsh");
  // One call, because the fake leaves the "--" probe out of its record.
  ASSERT_EQ(getent.Calls().size(), 1u);
  EXPECT_EQ(getent.Calls()[0], (std::vector<std::string>{"passwd", "--", "carol"}));

  // The shell wanted: getent even for a platform user.
  getent.Script("alice", {"alice:x:1000:1000:Alice:/home/alice:/bin/fish\n", {}});
  r = lookup("alice", platform, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->shell, "/bin/fish");
}

// Covers the ways getent can fail: unusable output, no such key, no program, and any other exit
// status. The platform is asked after each of them, and the kind of failure decides which errors
// the caller sees if that fails too.
TEST_F(OsUserTest, FallbackAfterGetentFailures) {
  FakeGetent getent;
  const Error platformDown = NewError("nss: backend unavailable");
  const User dave{"1003", "1003", "dave", "Dave", "/home/dave"};
  getent.Script("twolines", {"a:x:1:1::/a:/bin/sh\nb:x:2:2::/b:/bin/sh\n", {}});
  getent.Script("missing", {"", Error(std::make_shared<ExitError>(2, 0))});
  getent.Script("notinstalled", {"", ErrnoErr(ENOENT, "exec /usr/bin/getent")});
  getent.Script("broken", {"", Error(std::make_shared<ExitError>(1, 0))});
  getent.Script("dave", {"", Error(std::make_shared<ExitError>(1, 0))});

  LogCapture logs;
  // Bad output, then the platform knows nothing either: the platform's error after the log line.
  Result<UserAndShell> r = lookup("twolines", Platform({}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(),
            "getent lookup failed: getent passwd output is not a single line (os/user fallback: "
            "user: unknown user twolines)");
  EXPECT_NE(logs.All().find("getent for user \"twolines\" returned invalid output "
                            "\"a:x:1:1::/a:/bin/sh\\nb:x:2:2::/b:/bin/sh\\n\": getent passwd "
                            "output is not a single line"),
            std::string::npos)
      << logs.All();

  // Exit status 2 (no such key) or no getent at all: the platform lookup's error alone.
  r = lookup("missing", Platform({}, platformDown), false);
  ASSERT_FALSE(r.ok());
  // Equality shows that the platform's error comes back as it is, with nothing from getent wrapped
  // around it.
  EXPECT_EQ(r.err(), platformDown);
  r = lookup("notinstalled", Platform({}, platformDown), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), platformDown);
  EXPECT_NE(logs.All().find("error calling getent for user \"missing\": exit status 2"),
            std::string::npos);

  // Another failure: both errors, the getent one wrapped.
  const Error getentErr = Error(std::make_shared<ExitError>(1, 0));
  // Calls the fallback directly so that the Is check below can look for this very error inside the
  // combined one.
  r = getentFallback(getentErr, "broken", Platform({}, platformDown));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(),
            "getent lookup failed: exit status 1 (os/user fallback: nss: backend unavailable)");
  EXPECT_TRUE(Is(r.err(), getentErr));

  // The fallback finding the user: its record, no shell.
  r = lookup("dave", Platform({{"dave", dave}}), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UserAndShell{dave, ""}));
}

TEST_F(OsUserTest, InvalidNamesNeverReachGetent) {
  FakeGetent getent;
  // The shell is requested and the platform knows nobody, so a name that passed the check would
  // reach getent and show up in Calls.
  for (const std::string& name : std::vector<std::string>{"-x", "a\tb", std::string(257, 'a')}) {
    Result<UserAndShell> r = lookup(name, Platform({}), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "invalid username or UID");
  }
  EXPECT_TRUE(getent.Calls().empty());
  // The longest name allowed does get through. The fake has no script for it, so just the number
  // of calls matters here.
  Result<UserAndShell> ok = lookup(std::string(256, 'a'), Platform({}), true);
  EXPECT_EQ(getent.Calls().size(), 1u);
}

// On this distro the shell is a fixed path, returned when it is wanted and left empty otherwise.
// getent is never run, which the last check confirms for all three lookups.
TEST_F(OsUserTest, Gokrazy) {
  distro_ = "gokrazy";
  FakeGetent getent;
  const User u{"1000", "1000", "app", "App", "/perm/app"};
  PlatformLookup platform = Platform({{"app", u}});

  Result<UserAndShell> r = lookup("app", platform, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UserAndShell{u, "/tmp/serial-busybox/ash"}));

  // Root, which gokrazy's empty user database lacks, is the fixed root user.
  r = lookup("root", platform, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (UserAndShell{{"0", "0", "root", "Gokrazy", "/"}, ""}));

  // Any other unknown name is not turned into root.
  r = lookup("mallory", platform, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), ErrUserNotFound());
  EXPECT_EQ(r.err().Message(), "user not found");
  EXPECT_TRUE(getent.Calls().empty());
}

// The real getent and user database of this machine.
TEST_F(OsUserTest, RealSystem) {
  // The checks below need the real program, so the test is skipped where it cannot be executed.
  if (access(GetentPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no getent here";
  Result<User> root = LookupByUsername("root");
  ASSERT_TRUE(root.ok()) << root.err().Message();
  EXPECT_EQ(root->Uid, "0");
  EXPECT_EQ(root->Gid, "0");
  EXPECT_EQ(root->Username, "root");

  // LookupByUsername returns no shell, so the shell is checked through lookup with the platform's
  // own database.
  Result<UserAndShell> withShell = lookup("root", PlatformLookupByName, true);
  ASSERT_TRUE(withShell.ok()) << withShell.err().Message();
  EXPECT_EQ(withShell->user.Uid, "0");
  EXPECT_FALSE(withShell->shell.empty());
  EXPECT_TRUE(probeGetentDoubleDashSupport());

  Result<User> none = LookupByUsername("no-such-user-hollin");
  ASSERT_FALSE(none.ok());
  // The platform's message stands alone, the same rule as for "missing" above: a key unknown to
  // getent adds no error of its own.
  EXPECT_EQ(none.err().Message(), "user: unknown user no-such-user-hollin");
}

}  // namespace
}  // namespace hollin::osuser

namespace hollin::osuser {
namespace {

using testsupport::UnderUserEmulation;

TEST(RunCommandTest, OutputExitAndDeadline) {
  Result<std::string> out = RunCommand(Background(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(*out, "out\n");  // standard error is not part of the result

  Result<std::string> failed = RunCommand(Background(), "/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed.ok());
  // The exit code is read from the typed error, which is how a caller can tell status 2 from other
  // failures.
  const ExitError* exit = As<ExitError>(failed.err());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code(), 3);
  EXPECT_EQ(failed.err().Message(), "exit status 3");

  Result<std::string> missing = RunCommand(Background(), "/nonexistent/getent", {"passwd"});
  ASSERT_FALSE(missing.ok());
  if (UnderUserEmulation()) {
    // qemu-user runs glibc's posix_spawn without a shared address space, so the child's failed
    // exec comes back as the exit status 127 instead of ENOENT.
    const ExitError* e = As<ExitError>(missing.err());
    EXPECT_TRUE(Is(missing.err(), ErrnoErr(ENOENT)) || (e != nullptr && e->code() == 127))
        << missing.err().Message();
  } else {
    EXPECT_TRUE(Is(missing.err(), ErrnoErr(ENOENT))) << missing.err().Message();
  }

  // The argument vector goes to the program as it is: no shell sees it.
  Result<std::string> literal = RunCommand(Background(), "/bin/echo", {"$HOME; rm -rf /", "*"});
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, "$HOME; rm -rf / *\n");

  // The child would sleep for 30 seconds, so the call can return the deadline error only by giving
  // up on it after about 100 milliseconds.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  Result<std::string> slow = RunCommand(ctx, "/bin/sleep", {"30"});
  cancel();
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(Is(slow.err(), ErrDeadlineExceeded())) << slow.err().Message();
}

TEST(RunCommandTest, ChildEnvironmentFromTheKnobRegistryWithoutSecrets) {
  envknob::Setenv("HOLLIN_TEST_CHILD_KNOB", "seen");
  envknob::Setenv("CV_AUTHKEY", "cvkey-child-must-not-see");
  Result<std::string> out = RunCommand(Background(), "/usr/bin/env", {});
  // Both knobs are overwritten before the first ASSERT, because a failed ASSERT leaves the test
  // and would carry the test values into later ones.
  envknob::Setenv("CV_AUTHKEY", "");
  envknob::Setenv("HOLLIN_TEST_CHILD_KNOB", "");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  // The added leading newline lets the search match a whole line even when the variable is the
  // first one printed.
  EXPECT_NE(("\n" + *out).find("\nHOLLIN_TEST_CHILD_KNOB=seen\n"), std::string::npos) << *out;
  // The value is searched for apart from the name, so it would also be caught under another
  // variable.
  EXPECT_EQ(out->find("cvkey-child-must-not-see"), std::string::npos) << *out;
  EXPECT_EQ(out->find("CV_AUTHKEY"), std::string::npos) << *out;
}

}  // namespace
}  // namespace hollin::osuser
