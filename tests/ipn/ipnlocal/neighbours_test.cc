// The node backend's lookups against the real DNS resolver and node dialer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "ipn/ipnlocal/peer_lookups.h"
#include "net/dns/resolver/resolver.h"
#include "net/memnet/memnet.h"
#include "support/dnsupstream/testdialer.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using namespace testing;

// Runs cmd through the shell and returns its output lines without their newlines. A popen pipe
// opened with "r" carries output only, so input goes through a temporary file redirected to stdin.
// If popen fails the result is empty; a non-zero exit fails the test but still returns what was
// read.
std::vector<std::string> RunPython(const std::string& cmd, const std::string& input = "") {
  std::string path;
  if (!input.empty()) {
    const std::string dir = std::getenv("HOLLIN_TEST_TMP") ? std::getenv("HOLLIN_TEST_TMP") : "/tmp";
    std::filesystem::create_directories(dir);
    // The process ID keeps test processes running side by side from sharing a file.
    path = dir + "/ipnlocal_dns_" + std::to_string(getpid());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // shell opens it.
    std::ofstream(path) << input;
  }
  FILE* p = popen((cmd + (path.empty() ? "" : " < " + path)).c_str(), "r");
  std::vector<std::string> out;
  if (!p) return out;
  char buf[4096];
  // A line longer than 4095 characters would come back as several entries.
  while (fgets(buf, sizeof buf, p)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  if (!path.empty()) std::remove(path.c_str());
  return out;
}

struct Backend {
  // Declared before the node backend that is built on it; the destructor goes the other way,
  // shutting the node backend down before closing the bus.
  eventbus::Bus bus = eventbus::New();
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(Background(), nullptr, bus);
  std::shared_ptr<peerLookups> pl = std::make_shared<peerLookups>(std::make_shared<currentNodeCell>(
      std::make_shared<const currentNodeRecord>(currentNodeRecord{nb})));
  Backend() {
    auto nm = Map({Node(2, "laptop.example.net.", {"100.64.0.2", "fd7a:115c:a1e0::2"})});
    nm->AllCaps.insert("quilldns-aaaa");
    nm->DNS.Proxied = true;
    nb->SetNetMap(nm);
  }
  ~Backend() {
    nb->shutdown(NewError("done"));
    bus.Close();
  }
};

TEST(Neighbours, ResolverAnswersPeerNamesForDnspython) {
  Backend b;
  FakeClock clock;
  dnstest::TestDialer td;
  resolver::Resolver r(Logf(), nullptr, td.d.get(), health::Tracker(), nullptr, &clock);
  r.SetQuillDNSHosts(std::make_shared<quillDNSHosts>(b.pl));
  resolver::Config cfg;
  // One forward zone and the reverse zones for the peer's two addresses. The IPv6 one is the
  // prefix fd7a:115c:a1e0 with its hex digits reversed: 0.e.1.a and so on to d.f.
  for (const auto& d : {"example.net.", "64.100.in-addr.arpa.", "0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa."}) {
    cfg.LocalDomains.emplace_back(d);
  }
  ASSERT_FALSE(r.SetConfig(cfg));
  const std::string py = std::string("/usr/bin/python3 ") +
                         (std::getenv("HOLLIN_SOURCE_DIR") ? std::getenv("HOLLIN_SOURCE_DIR") : ".") +
                         "/tests/ipn/ipnlocal/dns_peer_queries.py";
  const auto queries = RunPython(py + " make laptop.example.net. A laptop.example.net. AAAA "
                                "2.0.64.100.in-addr.arpa. PTR");
  ASSERT_EQ(queries.size(), 3u);
  std::string responses;
  for (const auto& q : queries) {
    std::vector<uint8_t> wire;
    // Two hex digits make one byte, so "01ff" becomes 0x01, 0xff. An odd last digit is ignored.
    for (size_t i = 0; i + 1 < q.size(); i += 2) wire.push_back(uint8_t(std::stoi(q.substr(i, 2), nullptr, 16)));
    auto resp = r.respond(wire);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    for (uint8_t c : *resp) responses += Sprintf("%02x", c);
    responses += "\n";
  }
  const auto parsed = RunPython(py + " parse", responses);
  EXPECT_EQ(parsed, (std::vector<std::string>{"0 100.64.0.2", "0 fd7a:115c:a1e0::2",
                                              "0 laptop.example.net."}));
  r.Close();
}

TEST(Neighbours, UserDialReachesThePeerThroughTheStack) {
  Backend b;
  dnstest::TestDialer td;
  std::vector<netip::AddrPort> dialed;
  Mutex mu;
  cvdial::StackHooks h;
  // Only addresses that belong to a peer in the map are sent to the stack.
  h.UseNetstackForIP = [pl = b.pl](netip::Addr a) { return pl->PeerForIP(a).second; };
  h.NetstackDialTCP = [&](const Context&, netip::AddrPort ap) -> Result<net::ConnPtr> {
    MutexLock l(mu);
    dialed.push_back(ap);
    return memnet::NewConn("stack-tcp", 1024).first;
  };
  h.NetstackDialUDP = [](const Context&, netip::AddrPort) -> Result<net::ConnPtr> {
    return NewError("no UDP here");
  };
  td.d->SetStackHooks(h);
  td.d->SetResolveQuillDNS(
      [pl = b.pl](std::string_view host, std::string_view network) { return pl->resolveQuillDNS(host, network); });
  auto c = td.d->UserDial(Background(), "tcp", "laptop:80");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  (void)(*c)->Close();
  MutexLock l(mu);
  // The bare name "laptop" became the peer's IPv4 address, although it has an IPv6 one too, and
  // the port was kept. Exactly one dial reached the stack.
  EXPECT_EQ(dialed, std::vector<netip::AddrPort>{netip::MustParseAddrPort("100.64.0.2:80")});
}

}  // namespace
}  // namespace hollin::ipnlocal
