// Relay dials through an HTTP proxy: the exact CONNECT bytes against a recording proxy, and a
// real tinyproxy with basic authentication on loopback. The proxy hooks point at them; the proxy
// feature itself stays out.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/task.h"
#include "derp/derphttp/derphttp.h"
#include "feature/feature.h"
#include "net/cvhttpproxy/cvhttpproxy.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"

namespace hollin::derphttp {
namespace {

// The hook may run on another thread than the test that sets the URL.
Mutex proxyMu;
std::optional<http::URL> proxyURL HOLLIN_GUARDED_BY(proxyMu);

// Takes effect at the hook's next call; nullopt means no proxy.
void useProxy(std::optional<http::URL> u) {
  MutexLock l(proxyMu);
  proxyURL = std::move(u);
}

// Installs the hooks once for the whole program. The first one reads proxyURL at each call, so a
// test switches proxies through useProxy without touching the hook.
class hooksEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    feature::HookProxyFromEnvironment.Set([](const http::Request&) -> Result<std::optional<http::URL>> {
      MutexLock l(proxyMu);
      return proxyURL;
    });
    feature::HookProxyGetAuthHeader.Set([](const http::URL& u) { return cvhttpproxy::GetAuthHeader(u); });
  }
};
// Registering in a static initializer gets the environment in before the tests run. GoogleTest
// owns the object and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new hooksEnv);

// bus is declared before mon because mon is built from it, and members are destroyed in reverse
// order.
struct fixture {
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon = netmontest::Monitor::New(bus);
};

// A region with a single node. Port 0 leaves the choice to the client, which then asks for 443, as
// the expected CONNECT line shows.
vellcfg::DERPRegion regionFor(const std::string& host, uint16_t port) {
  vellcfg::DERPNode n;
  n.Name = "1a";
  n.RegionID = vellcfg::DERPRegionID(1);
  n.HostName = host;
  n.DERPPort = port;
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r1";
  r.Nodes.emplace();
  r.Nodes->push_back(n);
  return r;
}

std::unique_ptr<Client> clientFor(fixture& f, const derpserver::Server& s, vellcfg::DERPRegion r) {
  // The callback holds its own copy of r, since the client can call it after this function has
  // returned.
  auto c = Client::NewRegionClient(key::NewNode(), Discard(), f.mon->Get(), [r] { return std::optional(r); });
  auto cfg = std::make_shared<tls::Config>();
  cfg->RootCAs = s.Roots();
  c->TLSConfig = cfg;
  return c;
}

// The relay server only supplies roots here: the recording proxy answers 407, so no tunnel and no
// TLS come about.
TEST(DerpHTTPProxy, ConnectBytesAndARefusal) {
  fixture f;
  auto s = derpserver::Server::Start();
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string paddr = (*l)->Addr()->String();
  // Written by the proxy task and read by the test after wg.Wait(), so it needs no lock.
  std::string got;
  WaitGroup wg;
  wg.Go("proxy", [&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    io::BufferedReader br(c->get());
    for (;;) {
      auto line = br.ReadString('\n');
      if (!line.ok()) break;
      got += *line;
      // The blank line ends the request head. Replying earlier could leave header lines out of
      // got.
      if (*line == "\r\n") break;
    }
    (void)io::WriteString(**c, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    (void)(*c)->Close();
  });
  useProxy(*http::URL::Parse("http://user:pass@" + paddr));
  auto c = clientFor(f, *s, regionFor("relay1", 0));
  Error err = c->Connect(Background());
  useProxy(std::nullopt);
  wg.Wait();
  // Compares the whole request, so header order and line ends count as well. The credentials
  // "user:pass" encode to dXNlcjpwYXNz.
  EXPECT_EQ(got, "CONNECT relay1:443 HTTP/1.1\r\nHost: relay1:443\r\nProxy-Authorization: Basic " +
                     Base64Encode(AsBytes(std::string_view("user:pass"))) + "\r\n\r\n");
  // The error names the proxy URL with the password masked as xxxxx.
  EXPECT_EQ(err.Message(), "derphttp.Client.Connect connect to region 1 (r1): invalid response status from HTTP proxy http://user:xxxxx@" +
                               paddr + " on CONNECT to relay1:443: 407 Proxy Authentication Required");
}

// tinyproxy in the foreground on a free loopback port, requiring user "relay" with password "s3cret".
class tinyproxy {
 public:
  tinyproxy() {
    // Binding port 0 finds a free port. The probe is closed before the fork so that tinyproxy can
    // bind the same number.
    auto probe = net::Listen("tcp4", "127.0.0.1:0");
    port_ = netip::MustParseAddrPort((*probe)->Addr()->String()).Port();
    (void)(*probe)->Close();
    const char* t = std::getenv("HOLLIN_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(t ? t : "/tmp") / ("tinyproxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string conf = (dir / "tinyproxy.conf").string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before tinyproxy starts.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                        << "BasicAuth relay s3cret\nLogLevel Critical\nAllow 127.0.0.1\n";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // -d keeps tinyproxy in the foreground, so pid_ is the proxy itself and the destructor's
      // signal reaches it.
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts; bounded, no sleeps.
    for (int i = 0; i < 200000; i++) {
      auto c = net::Dial("tcp4", addr());
      if (c.ok()) {
        (void)(*c)->Close();
        ready_ = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  ~tinyproxy() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// Wrong credentials first, then the right ones, against the same proxy and relay.
TEST(DerpHTTPProxy, ThroughTinyproxyWithBasicAuth) {
  tinyproxy tp;
  ASSERT_TRUE(tp.ready()) << "tinyproxy did not start";
  fixture f;
  derpserver::Options o;
  o.IPv6 = false;
  auto s = derpserver::Server::Start(o);
  {
    useProxy(*http::URL::Parse("http://relay:wrong@" + tp.addr()));
    auto c = clientFor(f, *s, regionFor("127.0.0.1", s->Port4()));
    Error err = c->Connect(Background());
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("invalid response status from HTTP proxy http://relay:xxxxx@" +
                                                    tp.addr() + " on CONNECT to 127.0.0.1:"));
    // tinyproxy 1.11 refuses bad credentials with 401 rather than 407.
    EXPECT_THAT(err.Message(), ::testing::EndsWith(": 401 Unauthorized"));
    // The proxy turned the request down itself, so no connection reached the relay.
    EXPECT_EQ(s->Accepted(), 0);
  }
  {
    useProxy(*http::URL::Parse("http://relay:s3cret@" + tp.addr()));
    key::NodePrivate k = key::NewNode();
    // Built by hand because clientFor makes its own key, and the test needs k to recognize the
    // peer.
    auto c = Client::NewRegionClient(k, Discard(), f.mon->Get(), [r = regionFor("127.0.0.1", s->Port4())] {
      return std::optional(r);
    });
    auto cfg = std::make_shared<tls::Config>();
    // TLS runs inside the tunnel, between the client and the relay, so the relay's roots are the
    // ones needed, as without a proxy.
    cfg->RootCAs = s->Roots();
    c->TLSConfig = cfg;
    Error err = c->Connect(Background());
    ASSERT_FALSE(err) << err.Message();
    // The relay reports a peer with this key, so the DERP login went through the tunnel and not
    // just the CONNECT.
    EXPECT_EQ(s->WaitPeer(k.Public()).Key, k.Public());
  }
  useProxy(std::nullopt);
}

}  // namespace
}  // namespace hollin::derphttp
