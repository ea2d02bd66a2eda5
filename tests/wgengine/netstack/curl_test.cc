// curl through the app's proxy, whose dials and name lookups go through the glue to a web server
// on the kernel peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/net/sock.h"
#include "cvnet/embedded.h"
#include "fixture.h"
#include "internal/harmony/proxy.h"
#include "net/cvaddr/cvaddr.h"
#include "support/child_process.h"

namespace hollin::netstack::testing {
namespace {

// The embedded node as the proxy sees it: mesh and service addresses go to the glue's dials.
class TestNode final : public cvnet::EmbeddedNode {
 public:
  explicit TestNode(Impl* ns) : ns_(ns) {}
  Result<ipnstate::Status> Up(const Context&) override { return Errorf("not here"); }
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override { return Errorf("not here"); }
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network,
                            std::string_view address) override {
    auto ap = netip::ParseAddrPort(address);
    if (!ap.ok()) return ap.err();
    const netip::Addr a = ap->Addr();
    if (!cvaddr::IsCorvaneIP(a) && a != cvaddr::CorvaneServiceIP() && a != cvaddr::CorvaneServiceIPv6()) {
      return Errorf("not a mesh address: %v", a);
    }
    const netip::Addr self = a.Is4() ? kNode4 : kNode6;
    if (network.rfind("udp", 0) == 0) {
      auto c = ns_->DialContextUDPWithBind(ctx, self, *ap);
      if (!c.ok()) return c.err();
      return net::ConnPtr(*c);
    }
    auto c = ns_->DialContextTCPWithBind(ctx, self, *ap);
    if (!c.ok()) return c.err();
    return net::ConnPtr(*c);
  }
  Error Close() override { return {}; }

 private:
  Impl* ns_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(NetstackCurl, ThroughTheAppProxyToAPeer) {
  HOLLIN_REQUIRE_NETNS();
  ASSERT_EQ(SetUpKernelPeer(), "");
  KernelGlue k;
  ASSERT_FALSE(k.glue.ns->Start(std::shared_ptr<Backend>()));

  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/netstack_curl_XXXXXX";
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string blob(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : blob) ch = char(rng());
  {
    std::ofstream f(dir + "/blob", std::ios::binary);
    f << blob;
  }
  testsupport::ChildProcess web;
  ASSERT_TRUE(web.Start({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "100.64.0.1",
                         "--directory", dir},
                        dir + "/web.log"));
  ASSERT_TRUE(Eventually([] { return net::Dial("tcp", "100.64.0.1:8080").ok(); }));

  Signal ready;
  ready.Close();
  auto proxy = harmony::listenProxy("127.0.0.1:0", std::make_shared<TestNode>(k.glue.ns.get()), ready,
                                    std::make_shared<const harmony::HostMap>(), harmony::ProxyOptions{});
  ASSERT_TRUE(proxy.ok()) << proxy.err().Message();
  const std::string px = "http://" + (*proxy)->Addr()->String();
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "CONNECT" : "plain");
    const std::string out = dir + (tunnel ? "/got-connect" : "/got-plain");
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", out, "-x", px};
    if (tunnel) argv.push_back("-p");
    argv.push_back("http://peer-name:8080/blob");
    testsupport::ChildProcess curl;
    ASSERT_TRUE(curl.Start(argv, dir + "/curl.log"));
    ASSERT_TRUE(Eventually([&] { return !curl.Running(); }, std::chrono::seconds(90)));
    EXPECT_TRUE(ReadFile(out) == blob) << ReadFile(dir + "/curl.log");
  }
  (void)(*proxy)->Close();
  (*proxy)->Wait();
  web.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hollin::netstack::testing
