#include "net/netutil/netutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "envknob/envknob.h"
#include "net/netmon/netmontest/netmontest.h"

namespace hollin::netutil {
namespace {

std::string Join(const std::vector<netip::Prefix>& ps) {
  std::string s;
  for (const auto& p : ps) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

TEST(CalcAdvertiseRoutes, Table) {
  struct Case {
    std::string text;
    bool def;
    std::string want, err;
  } cases[] = {
      {"10.0.0.0/8,192.168.1.0/24", false, "10.0.0.0/8 192.168.1.0/24", ""},
      {"10.0.0.0/8, 192.168.1.0/24", false, "", "\" 192.168.1.0/24\" is not a valid IP address or CIDR prefix"},
      {"10.0.0.1/8", false, "", "10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8"},
      {"10.0.0.1", false, "", "\"10.0.0.1\" is not a valid IP address or CIDR prefix"},
      {"0.0.0.0/0", false, "", "0.0.0.0/0 advertised without its IPv6 counterpart, please also advertise ::/0"},
      {"::/0", false, "", "::/0 advertised without its IPv4 counterpart, please also advertise 0.0.0.0/0"},
      {"0.0.0.0/0,::/0", false, "0.0.0.0/0 ::/0", ""},
      {"", true, "0.0.0.0/0 ::/0", ""},
      {"", false, "", ""},
      // Shortest first, then by address with IPv4 before IPv6, as Python's ipaddress sorts
      // networks of one family by (address, length) and we sort by length first.
      {"fd00::/64,10.1.0.0/16,10.0.0.0/16,192.168.0.0/24,10.0.0.0/16", false,
       "10.0.0.0/16 10.1.0.0/16 192.168.0.0/24 fd00::/64", ""},
      {"fd7a:115c:a1e0:b1a:1::/96", false, "", "route fd7a:115c:a1e0:b1a:1::/96 contains invalid site ID 00010000; must be 0xffff or less"},
      {"fd7a:115c:a1e0:b1a::/64", false, "", "fd7a:115c:a1e0:b1a::/64 4-in-6 prefix must be at least a /96"},
  };
  for (const auto& c : cases) {
    auto r = CalcAdvertiseRoutes(c.text, c.def);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.err().Message(), c.err) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.err().Message();
      EXPECT_EQ(Join(*r), c.want) << c.text;
    }
  }
}

class Forwarding : public testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory each run: a name reused from an earlier run would keep its files.
    std::string tmpl = testing::TempDir() + "/procsysXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"/net", "/net/ipv4", "/net/ipv4/conf", "/net/ipv4/conf/wlan0", "/net/ipv6",
                          "/net/ipv6/conf", "/net/ipv6/conf/all"})
      mkdir((root_ + d).c_str(), 0755);
    SetProcSysRootForTest(root_);
  }
  void TearDown() override {
    SetProcSysRootForTest("/proc/sys");
    std::filesystem::remove_all(root_);
  }
  void Put(const std::string& key, const std::string& v) { std::ofstream(root_ + "/" + key) << v << "\n"; }
  std::string root_;
};

TEST_F(Forwarding, Table) {
  auto st = std::make_shared<netmon::State>(
      netmontest::StateWith("wlan0", {netip::MustParsePrefix("192.168.0.2/24")}, "wlan0"));
  std::vector<netip::Prefix> own = {netip::MustParsePrefix("192.168.0.2/32")};
  std::vector<netip::Prefix> v4 = {netip::MustParsePrefix("10.0.0.0/8")};
  std::vector<netip::Prefix> v6 = {netip::MustParsePrefix("fd00::/64")};

  auto [w0, e0] = CheckIPForwarding(v4, nullptr);
  EXPECT_EQ(e0.Message(), "Couldn't check system's IP forwarding configuration; no link state");

  Put("net/ipv4/ip_forward", "0");
  Put("net/ipv6/conf/all/forwarding", "0");
  auto [w1, e1] = CheckIPForwarding(own, st.get());
  EXPECT_FALSE(w1 || e1) << "own addresses need no forwarding";

  auto [w2, e2] = CheckIPForwarding(v4, st.get());
  EXPECT_FALSE(e2);
  EXPECT_EQ(w2.Message(), "IP forwarding is disabled, subnet routing/exit nodes will not work.");

  Put("net/ipv4/ip_forward", "1");
  Put("net/ipv4/conf/wlan0/forwarding", "1");
  auto [w3, e3] = CheckIPForwarding(v4, st.get());
  EXPECT_FALSE(w3 || e3);

  auto [w4, e4] = CheckIPForwarding(v6, st.get());
  EXPECT_EQ(e4.Message(), "IPv6 forwarding is disabled, subnet routing/exit nodes may not work.");

  Put("net/ipv4/ip_forward", "7");
  auto [w5, e5] = CheckIPForwarding(v4, st.get());
  EXPECT_EQ(e5.Message(),
            "Couldn't check system's IP forwarding configuration, subnet routing/exit nodes may not work: "
            "unexpected value 7 for net/ipv4/ip_forward");
}

}  // namespace
}  // namespace hollin::netutil

namespace hollin::netutil {
namespace {

// A proxy setting that does not parse is reported without its credentials.
TEST(DefaultTransport, UnparsableProxyHidesCredentials) {
  for (std::string p : {std::string("http://user:s3cret@host\x01:8080"), std::string("user:s3cret@host\x01:8080"),
                        std::string("http://us%40er:s3cret@host\x7f")}) {
    envknob::Setenv("HTTPS_PROXY", p);
    auto t = NewDefaultTransport();
    auto req = http::NewRequest(Background(), "GET", "https://control.invalid/");
    ASSERT_TRUE(req);
    auto r = t->Proxy(**req);
    envknob::Setenv("HTTPS_PROXY", "");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.err().Message().find("s3cret"), std::string::npos) << r.err().Message();
    EXPECT_EQ(r.err().Message().find("user"), std::string::npos) << r.err().Message();
  }
}

}  // namespace
}  // namespace hollin::netutil
