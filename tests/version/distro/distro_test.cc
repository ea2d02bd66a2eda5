/*
 * Checks how a distribution is recognized from marker files and how the DSM major version is
 * found. Most tests build a throwaway tree with FakeRoot and pass its path to a Detector, which
 * then looks there instead of at the machine's own root; an empty result means nothing was
 * recognized. A Detector keeps its first answer, so a changed tree needs a new one. DSMVersion
 * also depends on an environment setting shared by the whole process, which its test has to clear
 * at the end. The last test looks at the real host.
 */
#include "version/distro/distro.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "envknob/envknob.h"

namespace hollin::distro {
namespace {

// A fake file tree standing in for the host's root.
class FakeRoot {
 public:
  FakeRoot() {
    const char* tmp = getenv("HOLLIN_TEST_TMP");
    std::string base = tmp != nullptr ? tmp : "/tmp";
    // mkdtemp creates just the last directory of its path, so the base has to exist first.
    std::system(("mkdir -p '" + base + "'").c_str());
    std::string tmpl = base + "/distro.XXXXXX";
    // mkdtemp replaces the X's inside tmpl's own buffer, so the name is copied after the call. On
    // failure root_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~FakeRoot() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  const std::string& root() const { return root_; }

  // A path ending in "/" is made a directory; anything else a file with content.
  void Add(const std::string& path, const std::string& content = "") {
    // The path is appended as it is, so it must begin with "/".
    std::string full = root_ + path;
    // An ofstream creates no directories; without this step the file would silently not be
    // written.
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    if (!path.empty() && path.back() == '/') {
      std::system(("mkdir -p '" + full + "'").c_str());
      return;
    }
    std::ofstream(full) << content;
  }

 private:
  std::string root_;
};

TEST(DistroTest, MarkerFiles) {
  struct Case {
    std::vector<std::string> paths;
    Distro want;
  };
  // The order of paths within a row has no effect; what counts is the detector's own order of
  // tests. The kind of entry counts too: /gokrazy matches as a directory but not as a file.
  std::vector<Case> cases = {
      {{"/usr/syno/"}, Synology},
      {{"/usr/syno"}, ""},  // a plain file is not the directory
      {{"/usr/local/bin/freenas-debug"}, TrueNAS},
      {{"/usr/bin/ubnt-device-info"}, Ubiquiti},
      {{"/opt/google/cros-containers/bin/garcon"}, Crostini},
      {{"/etc/debian_version"}, Debian},
      {{"/etc/arch-release"}, Arch},
      {{"/etc/openwrt_version"}, OpenWrt},
      {{"/run/current-system/sw/bin/nixos-version"}, NixOS},
      {{"/etc/config/uLinux.conf"}, QNAP},
      {{"/gokrazy/"}, Gokrazy},
      {{"/gokrazy"}, ""},
      {{"/usr/local/wdmcserver/bin/wdmc.xml"}, WDMyCloud},
      {{"/usr/sbin/wd_crontab.sh"}, WDMyCloud},
      {{"/etc/unraid-version"}, Unraid},
      {{"/etc/alpine-release"}, Alpine},
      {{"/etc/alpine-release", "/etc/debian_version"}, Debian},  // the earlier test wins
      {{"/usr/syno/", "/etc/debian_version"}, Synology},
      {{"/etc/os-release"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakeRoot fs;
    // This must come before Add: with an empty root the markers would be created under the host's
    // real root.
    ASSERT_FALSE(fs.root().empty());
    std::string trace;
    for (const std::string& p : c.paths) {
      fs.Add(p);
      trace += p + " ";
    }
    SCOPED_TRACE(trace);
    Detector d(fs.root());
    EXPECT_EQ(d.Get(), c.want);
  }
}

TEST(DistroTest, SymlinksAreFollowed) {
  {
    FakeRoot fs;
    fs.Add("/real/");
    // The link target is resolved against the host, so it has to include the fake root.
    ASSERT_EQ(::symlink((fs.root() + "/real").c_str(), (fs.root() + "/gokrazy").c_str()), 0);
    EXPECT_EQ(Detector(fs.root()).Get(), Gokrazy) << "a link to a directory is a directory";
  }
  {
    FakeRoot fs;
    fs.Add("/etc/alpine-release");
    ASSERT_EQ(::symlink((fs.root() + "/missing").c_str(),
                        (fs.root() + "/etc/debian_version").c_str()),
              0);
    EXPECT_EQ(Detector(fs.root()).Get(), Alpine) << "a dangling link is absent";
  }
}

// An empty answer is kept just like a found one.
TEST(DistroTest, DetectedOnce) {
  FakeRoot fs;
  Detector d(fs.root());
  EXPECT_EQ(d.Get(), "");
  fs.Add("/etc/alpine-release");
  EXPECT_EQ(d.Get(), "") << "a marker created after the first answer changes nothing";
  EXPECT_EQ(Detector(fs.root()).Get(), Alpine);
}

// Without the Synology marker the version is 0 whatever else is set. Otherwise a usable number in
// the environment wins, and "seven" or "0" falls through to /etc/VERSION. There the line must read
// majorversion="6" or "7" exactly, apart from white space around it.
TEST(DistroTest, DSMVersion) {
  struct Case {
    std::string name;
    bool synology;
    std::string env;
    std::string versionFile;  // empty: no file
    int want;
  };
  std::vector<Case> cases = {
      {"env wins", true, "7", "majorversion=\"6\"\n", 7},
      {"malformed env, file", true, "seven", "buildnumber=\"1\"\nmajorversion=\"6\"\n", 6},
      {"zero env, file", true, "0", "  majorversion=\"7\"\t\n", 7},
      {"spaces around =", true, "", "majorversion = \"7\"\n", 0},
      {"no quotes", true, "", "majorversion=7\n", 0},
      {"other major", true, "", "majorversion=\"5\"\n", 0},
      {"no file", true, "", "", 0},
      {"first match wins", true, "", "majorversion=\"6\"\nmajorversion=\"7\"\n", 6},
      {"not synology", false, "7", "majorversion=\"7\"\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot fs;
    if (c.synology) fs.Add("/usr/syno/");
    if (!c.versionFile.empty()) fs.Add("/etc/VERSION", c.versionFile);
    // Set for each row, even to empty text, because the value of the previous row would otherwise
    // still be there.
    envknob::Setenv("SYNOPKG_DSM_VERSION_MAJOR", c.env);
    Detector d(fs.root());
    EXPECT_EQ(d.DSMVersion(), c.want);
    // Changing the setting after the first call shows that the result is stored: the row that
    // found 6 must not turn into 7.
    envknob::Setenv("SYNOPKG_DSM_VERSION_MAJOR", "7");
    EXPECT_EQ(d.DSMVersion(), c.want) << "computed once";
  }
  envknob::Setenv("SYNOPKG_DSM_VERSION_MAJOR", "");
}

TEST(DistroTest, ThisHost) {
  struct stat st;
  if (::stat("/etc/debian_version", &st) != 0) GTEST_SKIP() << "not a Debian host";
  EXPECT_EQ(Get(), Debian);
  EXPECT_EQ(DSMVersion(), 0);
}

}  // namespace
}  // namespace hollin::distro
