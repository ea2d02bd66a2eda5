// The SOCKS wrap: ALL_PROXY naming a microsocks on loopback carries the dial; NO_PROXY hosts go
// direct. microsocks binds its outgoing connections to 127.0.0.3, so the target tells a proxied
// connection from a direct one by its peer address.
#include <gtest/gtest.h>

#include "../../support/child_process.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"

namespace hollin::netns {
namespace {

TEST(NoProxy, Table) {
  NoProxy np("direct.test, .zone.test,*.star.test,192.0.2.7,10.0.0.0/8,fd00::/16");
  struct Case {
    std::string host;
    bool direct;
  } cases[] = {
      {"direct.test", true},  {"DIRECT.test", true},  {"sub.direct.test", false},
      {"zone.test", true},    {"a.zone.test", true},  {"xzone.test", false},
      {"b.star.test", true},  {"192.0.2.7", true},    {"192.0.2.8", false},
      {"10.1.2.3", true},     {"fd00::5", true},      {"far.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(np.Matches(c.host), c.direct) << c.host;
}

class Socks : public testing::Test {
 protected:
  void SetUp() override {
    auto ln = net::Listen("tcp", "127.0.0.2:0");
    ASSERT_TRUE(ln) << ln.err().Message();
    ln_ = *ln;
    target_ = ln_->Addr()->String();
    wg_.Go("target", [this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        {
          MutexLock l(mu_);
          peers_.push_back(*netip::ParseAddrPort((*c)->RemoteAddr()->String()));
        }
        (void)net::WriteString(**c, "hi");
        (void)(*c)->Close();
      }
    });
    ASSERT_EQ(access("/usr/bin/microsocks", X_OK), 0) << "microsocks is missing: run scripts/bootstrap";
    port_ = testsupport::StartOnFreePort(proxy_, [](int port) -> std::vector<std::string> {
      return {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "u", "-P", "p", "-b",
              "127.0.0.3"};
    });
    ASSERT_NE(port_, 0) << "microsocks did not start";
    mon_ = netmon::Monitor::NewStatic();
  }
  void TearDown() override {
    envknob::Setenv("ALL_PROXY", "");
    envknob::Setenv("NO_PROXY", "");
    proxy_.Stop();
    if (ln_) (void)ln_->Close();
    wg_.Wait();
  }
  std::vector<netip::AddrPort> Peers() {
    MutexLock l(mu_);
    return peers_;
  }

  net::ListenerPtr ln_;
  std::string target_;
  int port_ = 0;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<netip::AddrPort> peers_;
  testsupport::ChildProcess proxy_;
  std::unique_ptr<netmon::Monitor> mon_;
};

TEST_F(Socks, AllProxyCarriesTheDial) {
  const std::string proxy = "socks5://u:p@127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string allProxy, noProxy;
    bool socks;
    std::string err;  // empty: the dial works
    bool viaProxy;
  } cases[] = {
      {proxy, "", true, "", true},
      {proxy, "127.0.0.2", true, "", false},
      {"socks5h://u:p@127.0.0.1:" + std::to_string(port_), "other.test", true, "", true},
      {"socks5://u:wrong@127.0.0.1:" + std::to_string(port_), "", true,
       "socks connect tcp 127.0.0.1:" + std::to_string(port_) + "->" + target_ +
           ": username/password authentication failed",
       false},
      {"", "", false, "", false},
  };
  for (const auto& c : cases) {
    envknob::Setenv("ALL_PROXY", c.allProxy);
    envknob::Setenv("NO_PROXY", c.noProxy);
    DialerPtr d = NewDialer(Discard(), mon_.get());
    EXPECT_EQ(IsSOCKSDialer(*d), c.socks) << c.allProxy;
    const size_t before = Peers().size();
    auto conn = d->Dial("tcp", target_);
    if (!c.err.empty()) {
      ASSERT_FALSE(conn) << c.allProxy;
      EXPECT_EQ(conn.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(conn) << c.allProxy << ": " << conn.err().Message();
    EXPECT_EQ(net::ReadAll(**conn).value_or("?"), "hi");
    (void)(*conn)->Close();
    auto peers = Peers();
    ASSERT_EQ(peers.size(), before + 1);
    EXPECT_EQ(peers.back().Addr() == netip::MustParseAddr("127.0.0.3"), c.viaProxy)
        << c.allProxy << " / " << c.noProxy << ": peer " << peers.back().String();
  }
}

}  // namespace
}  // namespace hollin::netns
