/*
 * Runs the systemd-resolved and NetworkManager configurators against a scripted mock on a private
 * bus and checks the D-Bus calls they make. The mock prints a line for each event of interest;
 * MockResolved strips the prefixes, and the tests compare the remaining text in order. Those lines
 * arrive separately from the D-Bus replies, so a test has to wait with Eventually before it
 * compares. The restart and reconnect tests also steer the mock through control(), while the
 * manager under test reacts on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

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
  std::string relay;  // the bus through a relay the mock can cut
  explicit MockResolved(std::vector<std::string> opts = {})
      : proc("tests/support/dbusmocks/desktop_dns_mock.py", std::move(opts)) {
    // Both addresses must have been printed before a test can connect. A timeout is recorded as a
    // failure but does not stop the constructor, which would leave the strings empty.
    EXPECT_TRUE(Eventually([&] {
      for (auto& l : proc.lines()) {
        // rfind with position 0 tests for a prefix, and substr(5) then drops the five characters
        // of "ADDR ".
        if (l.rfind("ADDR ", 0) == 0) addr = l.substr(5);
        if (l.rfind("RELAY ", 0) == 0) relay = l.substr(6);
      }
      return !addr.empty() && !relay.empty();
    }));
  }
  // Connects through addr and not relay, so a command that cuts the relayed clients does not cut
  // the connection it was sent on.
  Error control(const char* member) {
    auto ctl = dbus::BusAt(addr)();
    if (!ctl.ok()) return ctl.err();
    return (*ctl)->Call("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.test.Control", member, {},
                        std::chrono::seconds(2));
  }
  // Returns a snapshot in the order printed; a later call may return more entries, so iterators
  // must come from one saved copy.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : proc.lines())
      if (l.rfind("CALL ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
};

// An empty match list stands for a configuration that covers all names, which changes the domains
// and default route the managers send.
OSConfig Cfg(std::vector<const char*> ns, std::vector<const char*> search, std::vector<const char*> match) {
  OSConfig c;
  for (auto* a : ns) c.Nameservers.push_back(netip::MustParseAddr(a));
  for (auto* d : search) c.SearchDomains.push_back(FQDN(d));
  for (auto* d : match) c.MatchDomains.push_back(FQDN(d));
  return c;
}

// These calls close each full application of a configuration. "FlushCaches " keeps its trailing
// space because a record is the member, a space and the arguments, here none.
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
  // In SetLinkDNS the first number is the Linux address family, 2 for IPv4 and 10 for IPv6,
  // followed by the address bytes: fd7a starts as 253 122. In SetLinkDomains true marks a
  // routing-only domain, so a name that is both search and match domain appears once, with false.
  // The root domain and a true default route go out when there are no match domains. In the
  // too-long case both SetLinkDomains calls are recorded, the rejected one first.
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
    // The 7 is the interface index and comes back as the first argument of the SetLink and
    // RevertLink calls. The manager is declared after the mock, so it is destroyed while the bus
    // is still there.
    resolvedManager m(Logf(), health::Tracker(), 7, dbus::BusAt(mock.addr));
    Error e = m.SetDNS(c.cfg);
    EXPECT_FALSE(e) << c.what << ": " << e.Message();
    // The mock's lines reach us on their own; the last came before its reply.
    EXPECT_TRUE(Eventually([&] { return mock.calls().size() >= c.calls.size(); })) << c.what;
    // The wait ends at the expected count or above; comparing the whole lists then also catches a
    // surplus call or a changed order.
    EXPECT_EQ(mock.calls(), c.calls) << c.what;
    ASSERT_FALSE(m.Close());
    // Close adds exactly one call to those already recorded, the one that undoes the link's
    // settings.
    ASSERT_TRUE(Eventually([&] { return mock.calls().size() == c.calls.size() + 1; })) << c.what;
    EXPECT_EQ(mock.calls().back(), "RevertLink 7") << c.what;
  }
}

TEST(Resolved, ReappliesWhenResolvedRestarts) {
  MockResolved mock;
  resolvedManager m(Logf(), health::Tracker(), 7, dbus::BusAt(mock.addr));
  ASSERT_FALSE(m.SetDNS(Cfg({"100.100.100.100"}, {}, {})));
  // Three calls for servers, domains and default route, plus the five in tail.
  const size_t n = 8;  // SetLinkDNS to FlushCaches
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= n; }));
  // SetDNS is not called again after this; the second round of calls has to come from the manager
  // noticing the restart.
  ASSERT_FALSE(mock.control("Restart"));
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= 2 * n; }));
  EXPECT_EQ(mock.calls().size(), 2 * n);  // once: the name's release alone re-applies nothing
  auto calls = mock.calls();
  // Entries 8 to 15 must repeat entries 0 to 7 in the same order.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + long(n), calls.begin() + long(2 * n)),
            std::vector<std::string>(calls.begin(), calls.begin() + long(n)));
}

// A log that tests can read while the configurator writes to it.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logf logf() {
    // The logger keeps a pointer to this object, so Lines must outlive the manager that logs to
    // it. Declaring it before the manager ensures that.
    return LineLogf([this](std::string_view s) {
      std::lock_guard l(mu);
      lines.emplace_back(s);
    });
  }
  // Matches whole lines, so the text must be the complete message, prefix included.
  size_t count(std::string_view text) {
    std::lock_guard l(mu);
    return size_t(std::count(lines.begin(), lines.end(), text));
  }
};

TEST(Resolved, ReconnectsWhenTheBusConnectionDrops) {
  MockResolved mock;
  Lines log;
  // Goes through the relay, since that is the connection DropClients can cut.
  resolvedManager m(log.logf(), health::Tracker(), 7, dbus::BusAt(mock.relay));
  ASSERT_FALSE(m.SetDNS(Cfg({"100.100.100.100"}, {}, {})));
  const size_t n = 8;  // SetLinkDNS to FlushCaches
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= n; }));
  EXPECT_EQ(log.count("dns: [v1] dbus connected"), 1u);

  ASSERT_FALSE(mock.control("DropClients"));
  // The second "connected" line shows that the new connection is up. Setting the next
  // configuration earlier could use the one being dropped.
  ASSERT_TRUE(Eventually([&] { return log.count("dns: [v1] dbus connected") == 2; }));
  // The new connection carries the next configuration and watches for restarts again.
  ASSERT_FALSE(m.SetDNS(Cfg({"100.100.100.100"}, {"corp.example."}, {})));
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= 2 * n; }));
  // Index 9 is the second call of the second round, so the reconnect itself sent no calls in
  // between.
  EXPECT_EQ(mock.calls()[n + 1], "SetLinkDomains 7 [(corp.example. false) (. true)]");
  ASSERT_FALSE(mock.control("Restart"));
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() >= 3 * n; }));
  ASSERT_FALSE(m.Close());
  // Three rounds of 8, from two SetDNS calls and one restart, plus the final RevertLink make 25.
  ASSERT_TRUE(Eventually([&] { return mock.calls().size() == 3 * n + 1; }));
  EXPECT_EQ(mock.calls().back(), "RevertLink 7");
}

}  // namespace
}  // namespace hollin::dns

namespace hollin::dns {
namespace {

TEST(DBusRoutines, PingStringsAndNetworkManagerChecks) {
  MockResolved mock;
  auto bus = dbus::BusAt(mock.addr);
  // The ping returns an Error, so false means that the name answered.
  EXPECT_FALSE(dbusPing(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1"));
  EXPECT_TRUE(dbusPing(bus, "org.example.nobody", "/"));
  auto mode = dbusReadString(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager", "Mode");
  ASSERT_TRUE(mode.ok()) << mode.err().Message();
  EXPECT_EQ(*mode, "systemd-resolved");
  auto prio = dbusReadString(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager", "Priority");
  ASSERT_TRUE(prio.ok());
  // A property that is not a string is still returned, as text with its type in front: "@u" for an
  // unsigned 32-bit 7.
  EXPECT_EQ(*prio, "@u 7");
  EXPECT_FALSE(nmIsUsingResolved(bus));
  EXPECT_EQ(*nmVersionBetween(bus, "1.40", "1.42.10"), true);
  EXPECT_EQ(*nmVersionBetween(bus, "1.26.0", "1.26.100"), false);

  // A second mock has its own bus, so the two can run side by side with different modes.
  MockResolved dnsmasq({"--nm-mode", "dnsmasq"});
  EXPECT_EQ(nmIsUsingResolved(dbus::BusAt(dnsmasq.addr)).Message(),
            "NetworkManager is not using systemd-resolved for DNS");
}

}  // namespace
}  // namespace hollin::dns

namespace hollin::dns {
namespace {

// Waits for a "REAPPLY " line and returns what follows it, the last one if there are several.
// After a timeout the result is empty and the failure is already recorded.
std::string Reapplied(MockResolved& mock) {
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    for (auto& l : mock.proc.lines())
      if (l.rfind("REAPPLY ", 0) == 0) got = l.substr(8);
    return !got.empty();
  }));
  return got;
}

TEST(NetworkManager, ReapplySettings) {
  struct Case {
    const char* what;
    OSConfig cfg;
    std::string want;
  };
  // IPv4 servers are sent as one number with the first byte lowest: 1 + 2*256 + 3*65536 +
  // 4*16777216 = 67305985. IPv6 servers are byte arrays. With match domains, the family that has a
  // server gets priority 1 and the other 200, and a name that is only a match domain gets a "~"
  // prefix. Without match domains, both families get the lowest 32-bit priority and the search
  // entry "~.", which takes all names.
  const Case cases[] = {
      {"split DNS",
       Cfg({"1.2.3.4"}, {"corp.example."}, {"corp.example.", "net.example."}),
       R"(42 0 {"connection": {"id": "cv0"}, "ipv4": {"dns": [67305985], "dns-priority": 1, "dns-search": )"
       R"(["corp.example.", "~net.example."], "method": "manual"}, "ipv6": {"dns": [], "dns-priority": 200, )"
       R"("dns-search": ["corp.example.", "~net.example."], "ignore-auto-dns": true, "ignore-auto-routes": true, )"
       R"("method": "auto", "never-default": true}})"},
      {"all names",
       Cfg({"1.2.3.4", "fd7a:115c:a1e0::53"}, {}, {}),
       R"(42 0 {"connection": {"id": "cv0"}, "ipv4": {"dns": [67305985], "dns-priority": -2147483648, )"
       R"("dns-search": ["~."], "method": "manual"}, "ipv6": {"dns": [[253, 122, 17, 92, 161, 224, 0, 0, 0, 0, )"
       R"(0, 0, 0, 0, 0, 83]], "dns-priority": -2147483648, "dns-search": ["~."], "ignore-auto-dns": true, )"
       R"("ignore-auto-routes": true, "method": "auto", "never-default": true}})"},
  };
  for (const auto& c : cases) {
    // A new mock for each case keeps an earlier case's REAPPLY line from being taken for this
    // one's.
    MockResolved mock;
    auto nm = dbus::newNMManager("cv0", mock.addr);
    Error e = nm->SetDNS(c.cfg);
    ASSERT_FALSE(e) << c.what << ": " << e.Message();
    EXPECT_EQ(Reapplied(mock), c.want) << c.what;
    EXPECT_TRUE(nm->SupportsSplitDNS());
  }
}

TEST(NetworkManager, BaseConfigWalk) {
  struct Case {
    std::vector<std::string> opts;
    std::vector<std::string> ns, search;
  };
  // The first case expects the server ending in 3 before the one ending in 2: the order is that of
  // the walk, not of the addresses.
  const Case cases[] = {
      {{}, {"10.0.0.1", "10.0.0.3", "10.0.0.2"}, {"a.example.", "b.example."}},
      {{"--nm-exclusive"}, {"10.0.0.5"}, {}},  // a negative priority ends the walk
  };
  for (const auto& c : cases) {
    MockResolved mock(c.opts);
    auto base = dbus::newNMManager("cv0", mock.addr)->GetBaseConfig();
    ASSERT_TRUE(base.ok()) << base.err().Message();
    std::vector<std::string> ns, search;
    for (auto& a : base->Nameservers) ns.push_back(a.String());
    for (auto& d : base->SearchDomains) search.push_back(d.String());
    EXPECT_EQ(ns, c.ns);
    EXPECT_EQ(search, c.search);
  }
}

}  // namespace
}  // namespace hollin::dns
