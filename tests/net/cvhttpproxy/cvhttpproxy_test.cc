#include "net/cvhttpproxy/cvhttpproxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "envknob/envknob.h"

namespace hollin::cvhttpproxy {
namespace {

TEST(SetSelfProxy, Table) {
  struct Case {
    std::string proxy, self;
    bool removed;
  } cases[] = {
      {"127.0.0.1:8080", "localhost:8080", true},
      {"127.0.0.1:8080", "127.0.0.2:8080", true},
      {"localhost:8080", "[::1]:8080", true},
      {"10.0.0.1:8080", "10.0.0.1:8081", false},
      {"10.0.0.1:8080", "localhost:8080", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    envknob::Setenv("HTTP_PROXY", c.proxy);
    ResetForTest();
    SetSelfProxy({c.self});
    EXPECT_EQ(CurrentEnvConfig().HTTPProxy.empty(), c.removed) << c.proxy << " / " << c.self;
  }
  envknob::Setenv("HTTP_PROXY", "");
  ResetForTest();
}

TEST(GetAuthHeader, Credentials) {
  auto u = *http::URL::Parse("http://Aladdin:open%20sesame@proxy.test:3128");
  EXPECT_EQ(*GetAuthHeader(u), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(*GetAuthHeader(*http::URL::Parse("http://user@proxy.test:3128")), "");
  envknob::Setenv("CV_DEBUG_FAKE_PROXY_AUTH", "Bearer x");
  EXPECT_EQ(*GetAuthHeader(u), "Bearer x");
  envknob::Setenv("CV_DEBUG_FAKE_PROXY_AUTH", "");
  EXPECT_EQ(RedactedAuth("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "[redacted: 34 bytes]");
  EXPECT_EQ(RedactedAuth(""), "");
  EXPECT_TRUE(envknob::IsSecretName("CV_DEBUG_FAKE_PROXY_AUTH"));
}

TEST(Synology, Config) {
  struct Case {
    std::string file, http, https, err;
  } cases[] = {
      {"proxy_enabled=yes\nhttp_host=10.0.0.1\nhttp_port=3128\nhttps_host=10.0.0.2\nhttps_port=3129\n",
       "http://10.0.0.1:3128", "http://10.0.0.2:3129", ""},
      {"proxy_enabled=yes\nhttp_host=\nhttps_host=fd00::1\nhttps_port=3129\n", "", "http://[fd00::1]:3129", ""},
      {"proxy_enabled=yes\nauth_enabled=yes\nproxy_user=u\nproxy_pwd=p\nhttp_host=h\n", "http://u:p@h", "", ""},
      {"proxy_enabled=no\nhttp_host=h\n", "", "", ""},
      {"proxy_enabled=yes\nbroken line\n", "", "", "missing \"=\" in proxy.conf line: \"broken line\""},
  };
  for (const auto& c : cases) {
    auto r = ParseSynologyConfig(c.file);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.err().Message();
    EXPECT_EQ(r->HTTP ? r->HTTP->String() : "", c.http) << c.file;
    EXPECT_EQ(r->HTTPS ? r->HTTPS->String() : "", c.https) << c.file;
  }
}

TEST(ProxyFromEnvironment, NoProxyAndRedaction) {
  envknob::Setenv("HTTPS_PROXY", "http://user:s3cret@proxy.test:3128");
  envknob::Setenv("NO_PROXY", "direct.test");
  ResetForTest();
  auto req = *http::NewRequest(Background(), "GET", "https://far.test/");
  auto p = ProxyFromEnvironment(*req);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Host, "proxy.test:3128");
  EXPECT_EQ((*p)->Redacted().find("s3cret"), std::string::npos);
  auto d = ProxyFromEnvironment(**http::NewRequest(Background(), "GET", "https://direct.test/"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  envknob::Setenv("HTTPS_PROXY", "");
  envknob::Setenv("NO_PROXY", "");
  ResetForTest();
}

// The NAS proxy file answers when the environment names no proxy, only on Synology, and follows
// the file's modification time.
TEST(ProxyFromEnvironment, SynologyFile) {
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/proxy.conf." + std::to_string(getpid());
  GetOSInputs().SynologyConfigPath = path;
  std::string distro = "debian";
  GetOSInputs().Distro = [&] { return distro; };
  auto ask = [](const std::string& url) { return ProxyFromEnvironment(**http::NewRequest(Background(), "GET", url)); };
  auto write = [&](const std::string& text, int64_t mtime) {
    std::ofstream(path) << text;
    const timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  ResetForTest();
  write("proxy_enabled=yes\nhttp_host=10.0.0.1\nhttp_port=3128\nhttps_host=10.0.0.2\nhttps_port=3129\n", 1000);
  auto none = ask("http://far.test/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "not a Synology system";

  distro = "synology";
  auto p = ask("http://far.test/");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->String(), "http://10.0.0.1:3128");
  auto ps = ask("https://far.test/");
  ASSERT_TRUE(ps && *ps);
  EXPECT_EQ((*ps)->String(), "http://10.0.0.2:3129");

  // A broken file gives no proxy (the OS source's error is not the caller's) and is not read
  // again until its modification time changes.
  write("proxy_enabled=yes\nbroken\n", 2000);
  auto bad = ask("http://far.test/");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  write("proxy_enabled=yes\nhttp_host=10.0.0.3\n", 2000);
  auto same = ask("http://far.test/");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  write("proxy_enabled=yes\nhttp_host=10.0.0.3\n", 3000);
  auto fixed = ask("http://far.test/");
  ASSERT_TRUE(fixed && *fixed);
  EXPECT_EQ((*fixed)->String(), "http://10.0.0.3");

  // The environment comes first.
  envknob::Setenv("HTTP_PROXY", "http://10.9.9.9:8080");
  ResetForTest();
  auto env = ask("http://far.test/");
  ASSERT_TRUE(env && *env);
  EXPECT_EQ((*env)->String(), "http://10.9.9.9:8080");
  envknob::Setenv("HTTP_PROXY", "");
  ResetForTest();
  GetOSInputs() = OSInputs();
  unlink(path.c_str());
}

TEST(ProxyFromEnvironment, PasswordsNeverShown) {
  std::vector<std::string> lines;
  SetLogfForTest(LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
  struct Case {
    std::string proxy;
    std::vector<std::string> secrets;
  } cases[] = {
      {"http://us%40er:p%40ss%3Aw0rd@proxy.test:3128", {"p%40ss%3Aw0rd", "p@ss:w0rd"}},
      {"user:s3cr3t@proxy.test:3128", {"s3cr3t"}},
      {"http://user:s3cr3t@[bad", {"s3cr3t"}},
      {"user:s3cr3t@[bad", {"s3cr3t"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    envknob::Setenv("HTTPS_PROXY", c.proxy);
    ResetForTest();
    auto p = ProxyFromEnvironment(**http::NewRequest(Background(), "GET", "https://far.test/"));
    if (p) {
      ASSERT_TRUE(*p) << c.proxy;
      ASSERT_EQ(lines.size(), 1u) << c.proxy;
    } else {
      lines.push_back(p.err().Message());
    }
    for (const auto& l : lines)
      for (const auto& secret : c.secrets) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  envknob::Setenv("HTTPS_PROXY", "");
  ResetForTest();
  SetLogfForTest(nullptr);
}

}  // namespace
}  // namespace hollin::cvhttpproxy
