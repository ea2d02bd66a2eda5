// The start configuration's values that can never work: refused before anything is touched, with
// an error naming the key.
#include "internal/harmony/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/net/addr.h"
#include "internal/harmony/bridge_fixture.h"

namespace hollin::harmony {
namespace {

TEST(CheckConfig, RefusesWhatCannotWork) {
  struct Case {
    std::string name;
    std::function<void(bridgeConfig&)> set;
    std::string want;  // the error, as a prefix; empty: accepted
  };
  const std::vector<Case> cases = {
      {"defaults", [](bridgeConfig&) {}, ""},
      {"hostname invalid UTF-8", [](bridgeConfig& c) { c.Hostname = "phone\xff\xfe"; }, "hostname: not valid UTF-8"},
      {"hostname as the JSON reader leaves bad bytes", [](bridgeConfig& c) { c.Hostname = "a\uFFFDb"; },
       "hostname: not valid UTF-8"},
      {"hostname 10 MB", [](bridgeConfig& c) { c.Hostname.assign(10 << 20, 'a'); },
       "hostname: 10485760 bytes long, the longest taken is 255"},
      {"hostname control character", [](bridgeConfig& c) { c.Hostname = "a\nb"; }, "hostname: \"a\\nb\" holds"},
      {"hostname UTF-8 at the limit", [](bridgeConfig& c) { c.Hostname = "手机" + std::string(249, 'x'); }, ""},
      {"deviceip no address", [](bridgeConfig& c) { c.DeviceIP = "not-an-ip"; },
       "deviceip: \"not-an-ip\" is not an IPv4 address"},
      {"deviceip IPv6", [](bridgeConfig& c) { c.DeviceIP = "fe80::1"; }, "deviceip: "},
      {"deviceip", [](bridgeConfig& c) { c.DeviceIP = "192.168.1.20"; }, ""},
      {"proxyhosts without =", [](bridgeConfig& c) { c.ProxyHosts = "a.test=100.64.0.1,broken"; },
       "proxyhosts: entry \"broken\" is not name=address"},
      {"proxyhosts empty address", [](bridgeConfig& c) { c.ProxyHosts = "a.test="; }, "proxyhosts: entry \"a.test=\""},
      {"proxyhosts empty name", [](bridgeConfig& c) { c.ProxyHosts = "=100.64.0.1"; }, "proxyhosts: entry"},
      {"proxyhosts address no IP", [](bridgeConfig& c) { c.ProxyHosts = "a.test=somewhere"; },
       "proxyhosts: entry \"a.test=somewhere\": \"somewhere\" is not an IP address"},
      {"proxyhosts", [](bridgeConfig& c) { c.ProxyHosts = " a.test=100.64.0.1 , b.test=fd7a:115c:a1e0::2,"; }, ""},
      {"control no URL", [](bridgeConfig& c) { c.Control = "control.example"; },
       "control: \"control.example\" is not an http(s) URL"},
      {"control other scheme", [](bridgeConfig& c) { c.Control = "ftp://control.example"; }, "control: "},
      {"control no host", [](bridgeConfig& c) { c.Control = "https://"; }, "control: "},
      {"control", [](bridgeConfig& c) { c.Control = "https://control.example:8443/"; }, ""},
      {"proxylisten all interfaces", [](bridgeConfig& c) { c.ProxyListen = "0.0.0.0:18078"; },
       "proxylisten: \"0.0.0.0\" is not a loopback address"},
      {"proxylisten LAN", [](bridgeConfig& c) { c.ProxyListen = "192.168.1.20:18078"; }, "proxylisten: "},
      {"proxylisten v6 any", [](bridgeConfig& c) { c.ProxyListen = "[::]:18078"; }, "proxylisten: "},
      {"proxylisten name", [](bridgeConfig& c) { c.ProxyListen = "example.test:18078"; }, "proxylisten: "},
      {"proxylisten no port", [](bridgeConfig& c) { c.ProxyListen = "127.0.0.1"; }, "proxylisten: \"127.0.0.1\" is not host:port"},
      {"proxylisten v6 loopback", [](bridgeConfig& c) { c.ProxyListen = "[::1]:18078"; }, ""},
      {"proxylisten localhost", [](bridgeConfig& c) { c.ProxyListen = "localhost:18078"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridgeConfig cfg;
    cfg.Hostname = std::string(DefaultHostname);
    cfg.ProxyListen = std::string(DefaultProxyListen);
    cfg.StateDir = "/data/x";
    c.set(cfg);
    Error err = checkConfig(cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
      EXPECT_LT(err.Message().size(), 300u) << "a long value is shown only in part";
    }
  }
}

TEST(CheckConfig, ListenAddressWithoutHostIsLoopback) {
  bridgeConfig cfg;
  cfg.ProxyListen = ":18090";
  ASSERT_FALSE(checkConfig(cfg));
  EXPECT_EQ(cfg.ProxyListen, "127.0.0.1:18090");
}

TEST(CheckConfig, UnknownKeys) {
  EXPECT_EQ(unknownConfigKeys(R"({"StateDir":"/x","HOSTNAME":"h","proxyHost":"a=b","x":1})"),
            (std::vector<std::string>{"\"proxyHost\"", "\"x\""}));
  EXPECT_TRUE(unknownConfigKeys("null").empty());
  EXPECT_TRUE(unknownConfigKeys("[1]").empty());
}

class ConfigBridgeTest : public BridgeTest {};

// Through the start itself: refused before the state directory is made, and HollinStart's caller
// reads which key is wrong.
TEST_F(ConfigBridgeTest, StartRefusesBadValuesAndTouchesNothing) {
  const std::string state = dir_ + "/state";
  for (std::string extra : {"\"hostname\":\"a\xff\xfe" "b\"", R"("deviceip":"999.1.1.1")", R"("proxyhosts":"x")",
                            R"("control":"nope")", R"("proxylisten":"0.0.0.0:0")"}) {
    SCOPED_TRACE(extra);
    Error err = startBridge(R"({"statedir":")" + state + R"(",)" + extra + "}");
    ASSERT_TRUE(err);
    std::string key = extra.substr(1, extra.find('"', 1) - 1);
    EXPECT_EQ(err.Message().rfind(key + ": ", 0), 0u) << err.Message();
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(Status().Started);
  }
}

TEST_F(ConfigBridgeTest, ListenWithoutHostBindsLoopbackAndUnknownKeysAreLogged) {
  std::string bound;
  SetProxyOpenedHookForTest([&](const net::Listener& ln) { bound = ln.Addr()->String(); });
  ASSERT_FALSE(startBridge(R"({"statedir":")" + dir_ + R"(","proxylisten":":0","proxyHost":"a=b"})"));
  SetProxyOpenedHookForTest({});
  auto hp = net::SplitHostPort(bound);
  ASSERT_TRUE(hp.ok()) << bound;
  EXPECT_EQ(hp->host, "127.0.0.1");
  EXPECT_EQ(Status().ProxyAddr, bound);  // the bound address, not the configured port 0
  EXPECT_TRUE(Logged("配置中的未知键 \"proxyHost\" 已忽略"));
}

}  // namespace
}  // namespace hollin::harmony
