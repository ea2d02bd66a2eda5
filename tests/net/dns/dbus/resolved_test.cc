#include <gtest/gtest.h>

#include "base/eventually.h"
#include "net/dns/dbus/dbus.h"
#include "net/dns/resolved.h"
#include "support/dnsupstream/dnsupstream.h"

namespace hollin::dns {
namespace {

// desktop_dns_mock.py on its own private dbus-daemon.
struct MockResolved {
  testsupport::ChildScript proc;
  std::string addr;
  explicit MockResolved(std::vector<std::string> opts = {})
      : proc("tests/support/dbusmocks/desktop_dns_mock.py", std::move(opts)) {
    EXPECT_TRUE(Eventually([&] {
      for (auto& l : proc.lines())
        if (l.rfind("ADDR ", 0) == 0) addr = l.substr(5);
      return !addr.empty();
    }));
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : proc.lines())
      if (l.rfind("CALL ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
};

OSConfig Cfg(std::vector<const char*> ns, std::vector<const char*> search, std::vector<const char*> match) {
  OSConfig c;
  for (auto* a : ns) c.Nameservers.push_back(netip::MustParseAddr(a));
  for (auto* d : search) c.SearchDomains.push_back(FQDN(d));
  for (auto* d : match) c.MatchDomains.push_back(FQDN(d));
  return c;
}

const std::vector<std::string> tail = {"SetLinkLLMNR 7 no", "SetLinkMulticastDNS 7 no", "SetLinkDNSSEC 7 no",
                                       "SetLinkDNSOverTLS 7 no", "FlushCaches "};

std::vector<std::string> With(std::vector<std::string> head) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(Resolved, Applies) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    OSConfig cfg;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no match domains: routing-only root, default route",
       {},
       Cfg({"100.100.100.100"}, {"corp.example."}, {}),
       With({"SetLinkDNS 7 [(2 [100 100 100 100])]", "SetLinkDomains 7 [(corp.example. false) (. true)]",
             "SetLinkDefaultRoute 7 true"})},
      {"match domains, one also a search domain",
       {},
       Cfg({"fd7a:115c:a1e0::53"}, {"corp.example."}, {"corp.example.", "net.example."}),
       With({"SetLinkDNS 7 [(10 [253 122 17 92 161 224 0 0 0 0 0 0 0 0 0 83])]",
             "SetLinkDomains 7 [(corp.example. false) (net.example. true)]", "SetLinkDefaultRoute 7 false"})},
      {"argument list too long: once more without reverse zones",
       {"--too-long"},
       Cfg({"100.100.100.100"}, {}, {"net.example.", "64.100.in-addr.arpa."}),
       With({"SetLinkDNS 7 [(2 [100 100 100 100])]",
             "SetLinkDomains 7 [(net.example. true) (64.100.in-addr.arpa. true)]",
             "SetLinkDomains 7 [(net.example. true)]", "SetLinkDefaultRoute 7 false"})},
      {"no SetLinkDefaultRoute: the rest still applies",
       {"--no-default-route"},
       Cfg({"100.100.100.100"}, {}, {}),
       With({"SetLinkDNS 7 [(2 [100 100 100 100])]", "SetLinkDomains 7 [(. true)]"})},
  };
  for (const auto& c : cases) {
    MockResolved mock(c.opts);
    ASSERT_FALSE(mock.addr.empty());
    resolvedManager m(Logf(), health::Tracker(), 7, dbus::BusAt(mock.addr));
    Error e = m.SetDNS(c.cfg);
    EXPECT_FALSE(e) << c.what << ": " << e.Message();
    EXPECT_EQ(mock.calls(), c.calls) << c.what;
    ASSERT_FALSE(m.Close());
    ASSERT_TRUE(Eventually([&] { return mock.calls().size() == c.calls.size() + 1; })) << c.what;
    EXPECT_EQ(mock.calls().back(), "RevertLink 7") << c.what;
  }
}

TEST(Resolved, ReappliesWhenResolvedRestarts) {
  MockResolved mock;
  resolvedManager m(Logf(), health::Tracker(), 7, dbus::BusAt(mock.addr));
  ASSERT_FALSE(m.SetDNS(Cfg({"100.100.100.100"}, {}, {})));
  size_t n = mock.calls().size();
  auto ctl = dbus::BusAt(mock.addr)();
  ASSERT_TRUE(ctl.ok());
  ASSERT_FALSE((*ctl)->Call("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.test.Control", "Restart", {},
                            std::chrono::seconds(2)));
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= 2 * n; }));
  auto calls = mock.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + long(n), calls.begin() + long(2 * n)),
            std::vector<std::string>(calls.begin(), calls.begin() + long(n)));
}

}  // namespace
}  // namespace hollin::dns

namespace hollin::dns {
namespace {

TEST(DBusRoutines, PingStringsAndNetworkManagerChecks) {
  MockResolved mock;
  auto bus = dbus::BusAt(mock.addr);
  EXPECT_FALSE(dbusPing(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1"));
  EXPECT_TRUE(dbusPing(bus, "org.example.nobody", "/"));
  auto mode = dbusReadString(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager", "Mode");
  ASSERT_TRUE(mode.ok()) << mode.err().Message();
  EXPECT_EQ(*mode, "systemd-resolved");
  auto prio = dbusReadString(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager", "Priority");
  ASSERT_TRUE(prio.ok());
  EXPECT_EQ(*prio, "@u 7");
  EXPECT_FALSE(nmIsUsingResolved(bus));
  EXPECT_EQ(*nmVersionBetween(bus, "1.40", "1.42.10"), true);
  EXPECT_EQ(*nmVersionBetween(bus, "1.26.0", "1.26.100"), false);

  MockResolved dnsmasq({"--nm-mode", "dnsmasq"});
  EXPECT_EQ(nmIsUsingResolved(dbus::BusAt(dnsmasq.addr)).Message(),
            "NetworkManager is not using systemd-resolved for DNS");
}

}  // namespace
}  // namespace hollin::dns
