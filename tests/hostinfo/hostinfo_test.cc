#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/clock.h"
#include "support/python_cases.h"

namespace hollin::hostinfo {
namespace {

namespace fs = std::filesystem;

class FakeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("HOLLIN_TEST_TMP");
    fs::path r = base ? base : fs::temp_directory_path();
    fs::create_directories(r);
    std::string t = (r / "hostinfo-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& p, std::string_view content) {
    fs::path full = root_ + p;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  Prober Make(std::map<std::string, std::string> vars = {}, std::string distro = "-") {
    ProbeEnv e;
    e.root = root_;
    e.distro = distro;
    e.getenv = [vars](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    };
    return Prober(e);
  }
  std::string root_;
};

TEST_F(FakeTree, EnvType) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"PORT", "1"}, {"DYNO", "x"}}, "hr"},
      {{{"K_REVISION", "1"}, {"K_CONFIGURATION", "1"}, {"K_SERVICE", "1"}, {"PORT", "1"}, {"DYNO", "x"}}, "kn"},
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, "fg"},
      {{{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}}, "k8s"},
      {{{"HASSIO_TOKEN", "t"}}, "haao"},
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.vars).EnvType(), c.want);
}

TEST_F(FakeTree, VersionMeta) {
  struct Case {
    std::string osRelease, debianVersion, want;
  };
  std::vector<Case> cases = {
      {"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "12.5\n", "debian|12.5|bookworm"},
      {"ID=debian\n", "trixie/sid\n", "debian||trixie/sid"},
      {"PRETTY_NAME='Debian GNU/Linux trixie/sid'\n", "", "-||"},
      {"ID=alpine\nPRETTY_NAME=\"Alpine Linux v3.19\"\n", "", "alpine|Alpine Linux v3.19|"},
  };
  for (const auto& c : cases) {
    Put("/etc/os-release", c.osRelease);
    if (!c.debianVersion.empty()) Put("/etc/debian_version", c.debianVersion);
    else fs::remove(root_ + "/etc/debian_version");
    VersionMeta m = Make().Version();
    EXPECT_EQ(m.DistroName + "|" + m.DistroVersion + "|" + m.DistroCodeName, c.want) << c.osRelease;
  }
}

TEST_F(FakeTree, ContainerAndDeviceModel) {
  EXPECT_EQ(Make().Container(), "false");
  EXPECT_EQ(Make().DeviceModel(), "");
  Put("/proc/1/cgroup", "0::/system.slice\n12:cpu:/docker/abc\n");
  EXPECT_EQ(Make().Container(), "true");
  fs::remove(root_ + "/proc/1/cgroup");
  Put("/proc/mounts", "lxcfs /proc/cpuinfo fuse.lxcfs rw 0 0\n");
  EXPECT_EQ(Make().Container(), "true");
  fs::remove(root_ + "/proc/mounts");
  Put("/.dockerenv", "");
  EXPECT_EQ(Make().Container(), "true");
  Put("/sys/firmware/devicetree/base/model", std::string("Board X\0\n", 9));
  EXPECT_EQ(Make().DeviceModel(), "Board X");
}

TEST_F(FakeTree, NATLabGuestVM) {
  struct Case {
    const char* name;
    std::string distro;
    std::optional<std::string> cmdline;
    bool want;
  } cases[] = {
      {"gokrazy lab guest", "gokrazy", "console=ttyS0 corvane-tta=1 quiet\n", true},
      {"gokrazy without the flag", "gokrazy", "console=ttyS0 corvane-tta=0\n", false},
      {"gokrazy without a command line", "gokrazy", std::nullopt, false},
      {"another distribution with the flag", "debian", "corvane-tta=1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ + "/proc/cmdline");
    if (c.cmdline) Put("/proc/cmdline", *c.cmdline);
    EXPECT_EQ(Make({}, c.distro).IsNATLabGuestVM(), c.want);
  }
}

// Decided by the first answer: a model file that changes later does not flip it.
TEST_F(FakeTree, InVM86ComputedOnce) {
  EXPECT_FALSE(Make().IsInVM86());
  Put("/sys/firmware/devicetree/base/model", "copy-v86\n");
  Prober p = Make();
  EXPECT_TRUE(p.IsInVM86());
  Put("/sys/firmware/devicetree/base/model", "Board X\n");
  EXPECT_TRUE(p.IsInVM86());
  EXPECT_EQ(FirewallMode(), "");
}

TEST_F(FakeTree, AptSourceRereadAfterChange) {
  Prober p = Make();
  EXPECT_FALSE(p.DisabledEtcAptSource());
  const std::string f = "/etc/apt/sources.list.d/corvane.list";
  Put(f, "# deb https://pkgs/ stable main # disabled on upgrade\n# other\n");
  EXPECT_TRUE(p.DisabledEtcAptSource());
  Put(f, "# disabled on upgrade\ndeb https://pkgs/ stable main\n");
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (root_ + f).c_str(), ts, 0);
  EXPECT_FALSE(p.DisabledEtcAptSource());
}

TEST_F(FakeTree, SELinuxFromCommand) {
  Put("/bin/getenforce", "");
  ::chmod((root_ + "/bin/getenforce").c_str(), 0755);
  for (auto [out, want] : {std::pair{"Enforcing\n", true}, {"Permissive\n", false}}) {
    ProbeEnv e;
    e.root = root_;
    e.getenv = [this](std::string_view k) { return k == "PATH" ? root_ + "/bin" : std::string(); };
    std::string got = out;
    e.run = [got](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
      return got;
    };
    EXPECT_EQ(Prober(e).IsSELinuxEnforcing(), want);
  }
  ProbeEnv none;
  none.getenv = [](std::string_view) { return std::string("/nonexistent"); };
  EXPECT_FALSE(Prober(none).IsSELinuxEnforcing());
}

TEST_F(FakeTree, DesktopFromLoginctl) {
  Put("/bin/loginctl", "");
  ::chmod((root_ + "/bin/loginctl").c_str(), 0755);
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;  // first argument -> output; missing: failure
    std::string want;
  };
  std::vector<Case> cases = {
      {"wayland", {{"list-sessions", R"([{"session":"1"},{"session":"2"}])"}, {"show-session 1", "tty\n"}, {"show-session 2", " Wayland\n"}}, "true"},
      {"tty-only", {{"list-sessions", R"([{"session":"1"}])"}, {"show-session 1", "tty\n"}}, "false"},
      {"hangs", {}, "false"},
      {"bad-json", {{"list-sessions", "nope"}}, "false"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ProbeEnv e;
    e.root = root_;
    e.clock = &clock;
    e.getenv = [this](std::string_view k) { return k == "PATH" ? root_ + "/bin" : std::string(); };
    auto replies = c.replies;
    e.run = [replies](const Context& ctx, const std::string&, const std::vector<std::string>& args) -> Result<std::string> {
      std::string key = args[0] == "show-session" ? args[0] + " " + args[1] : args[0];
      auto it = replies.find(key);
      if (it == replies.end()) return NewError("signal: killed");  // what a timed-out run returns
      (void)ctx;
      return it->second;
    };
    EXPECT_EQ(Prober(e).Desktop(), c.want) << c.name;
  }
}

TEST_F(FakeTree, DesktopCachedOnlyAfterAMinute) {
  FakeClock clock;
  ProbeEnv e;
  e.root = root_;
  e.clock = &clock;
  e.getenv = [](std::string_view) { return std::string(); };
  Prober p(e);
  EXPECT_EQ(p.Desktop(), "false");
  Put("/proc/net/unix", "0000: 00000002 0 /tmp/.X11-unix/X0\n");
  EXPECT_EQ(p.Desktop(), "true");  // not kept during the first minute
  clock.Advance(std::chrono::seconds(61));
  fs::remove(root_ + "/proc/net/unix");
  EXPECT_EQ(p.Desktop(), "false");
  Put("/proc/net/unix", "@/tmp/.X11-unix/X0\n");
  EXPECT_EQ(p.Desktop(), "false");  // the first answer after a minute sticks
}

TEST(Hostinfo, NewOnThisHost) {
  auto hi = New();
  struct utsname u;
  ::uname(&u);
  EXPECT_EQ(hi.OS, "linux");
  EXPECT_EQ(hi.OSVersion, u.release);
  EXPECT_EQ(hi.Machine, u.machine);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string first(host);
  EXPECT_EQ(hi.Hostname, first.substr(0, first.find('.')));
  EXPECT_EQ(hi.Cloud, "");  // a default build never probes the metadata service
  if (std::ifstream("/etc/debian_version")) {
    EXPECT_EQ(hi.Distro, "debian");
    bool ok = false;
    auto lines = testsupport::PythonLines("tests/hostinfo/os_release.py", &ok);
    ASSERT_TRUE(ok && lines.size() == 1);
    EXPECT_EQ(hi.DistroCodeName, lines[0]);
  }
  SetPackage("cvnet");
  EXPECT_EQ(New().Package, "cvnet");
}

}  // namespace
}  // namespace hollin::hostinfo
