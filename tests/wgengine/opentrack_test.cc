#include "wgengine/opentrack.h"

#include <gtest/gtest.h>

#include "net/packet/header.h"

namespace hollin::wgengine {
namespace {

netip::AddrPort AP(std::string_view s) { return netip::MustParseAddrPort(s); }

// An IPv4 TCP segment with the given flags.
Bytes tcp4(netip::AddrPort src, netip::AddrPort dst, uint8_t flags) {
  Bytes b(40, 0);
  b[0] = 0x45;
  b[3] = 40;
  b[8] = 64;
  b[9] = 6;
  auto s = src.Addr().As4(), d = dst.Addr().As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  b[20] = uint8_t(src.Port() >> 8), b[21] = uint8_t(src.Port());
  b[22] = uint8_t(dst.Port() >> 8), b[23] = uint8_t(dst.Port());
  b[32] = 0x50;
  b[33] = flags;
  return b;
}

Bytes reject(netip::AddrPort src, netip::AddrPort dst, packet::CorvaneRejectReason r, bool broken) {
  packet::CorvaneRejectedHeader h;
  h.IPSrc = dst.Addr();
  h.IPDst = src.Addr();
  h.Src = src;
  h.Dst = dst;
  h.Proto = ipproto::TCP;
  h.Reason = r;
  h.MaybeBroken = broken;
  auto pkt = packet::Generate(h, {});
  EXPECT_TRUE(pkt.ok());
  return pkt.ok() ? *pkt : Bytes{};
}

constexpr uint8_t SYN = 0x02, RST = 0x04, ACK = 0x10;

struct Fixture {
  FakeClock clock;
  Mutex mu;
  std::vector<std::string> lines;
  std::vector<connreject::Event> events;
  std::shared_ptr<vellcfg::Node> node = std::make_shared<vellcfg::Node>();
  bool owned = true, inDevice = false;
  std::shared_ptr<openConnTracker> t;

  Fixture() {
    node->Key = key::NewNode().Public();
    node->DiscoKey = key::NewDisco().Public();
    node->HomeDERP = vellcfg::DERPRegionID(1);
    node->AllowedIPs = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.2/32")};
    t = std::make_shared<openConnTracker>(openTrackDeps{
        LineLogf([this](std::string_view l) {
          MutexLock g(mu);
          lines.emplace_back(l);
        }),
        &clock,
        [this](netip::Addr) -> std::pair<PeerForIP, bool> {
          if (!owned) return {{}, false};
          return {{vellcfg::NodeView(node), false, {}}, true};
        },
        [this](const key::NodePublic&) { return inDevice; },
        [](const key::NodePublic&) { return std::string("never"); }});
    t->SetConnReject([this](const connreject::Event& e) {
      MutexLock g(mu);
      events.push_back(e);
    });
  }
  filter::Response out(Bytes b) {
    packet::Parsed p;
    p.Decode(b);
    return t->trackOpenPostFilterOut(p);
  }
  filter::Response in(Bytes b) {
    packet::Parsed p;
    p.Decode(b);
    return t->trackOpenPreFilterIn(p);
  }
  std::vector<std::string> Lines() {
    MutexLock g(mu);
    return lines;
  }
};

const auto kSrc = AP("100.64.0.1:40000");
const auto kDst = AP("100.64.0.2:22");
const std::string kFlow = "(TCP 100.64.0.1:40000 => 100.64.0.2:22)";

TEST(OpenTrackTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
    std::vector<std::string> lines;
    size_t pending;
  } cases[] = {
      {"retransmitted SYN keeps one entry",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         f.out(tcp4(kSrc, kDst, SYN));
       },
       {}, 1},
      {"SYN-ACK clears silently",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         EXPECT_EQ(f.in(tcp4(kDst, kSrc, SYN | ACK)), filter::Response::Accept);
       },
       {}, 0},
      {"RST clears and logs",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         f.in(tcp4(kDst, kSrc, RST | ACK));
         f.in(tcp4(kDst, kSrc, RST));  // no longer pending: nothing
       },
       {"open-conn-track: flow TCP " + kFlow + " got RST by peer"}, 0},
      {"reject removes and is dropped",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         EXPECT_EQ(f.in(reject(kSrc, kDst, packet::CorvaneRejectReason::ACL, false)),
                   filter::Response::DropSilently);
         EXPECT_EQ(f.in(reject(kSrc, kDst, packet::CorvaneRejectReason::ACL, false)),
                   filter::Response::DropSilently);
       },
       {"open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:22 rejected due to acl"}, 0},
      {"transit reject passes on",
       [](Fixture& f) {
         EXPECT_EQ(f.in(reject(kSrc, kDst, packet::CorvaneRejectReason::AppConnectorTransitIPUnknown, false)),
                   filter::Response::Accept);
       },
       {}, 0},
      {"maybe-broken marks, then the time-out diagnoses",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         f.in(reject(kSrc, kDst, packet::CorvaneRejectReason::Shields, true));
         f.inDevice = true;
         f.node->Online = false;
         f.node->LastSeen = f.clock.Now().Add(-Duration(std::chrono::hours(2)));
         f.clock.Advance(std::chrono::seconds(5));
         MutexLock g(f.mu);
         ASSERT_EQ(f.events.size(), 2u);
         EXPECT_EQ(f.events[1].Source, "cvmp_recv");
         EXPECT_EQ(f.events[1].Reason, "shields");
       },
       {"open-conn-track: timeout opening " + kFlow + "; peer reported problem: shields",
        "open-conn-track: timeout opening " + kFlow + " to node %NODE%; online=no, lastseen=2h0m5s, lastRecv=never"},
       0},
      {"no peer",
       [](Fixture& f) {
         f.owned = false;
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
         MutexLock g(f.mu);
         ASSERT_EQ(f.events.size(), 1u);
         EXPECT_EQ(f.events[0].Reason, "no-peer");
         EXPECT_EQ(f.events[0].Source, "pendopen_timeout");
       },
       {"open-conn-track: timeout opening " + kFlow + "; no associated peer node"}, 0},
      {"old peer",
       [](Fixture& f) {
         f.node->DiscoKey = {};
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
       },
       {"open-conn-track: timeout opening " + kFlow + "; peer node %NODE% running pre-0.100"}, 0},
      {"no relay",
       [](Fixture& f) {
         f.node->HomeDERP = {};
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
       },
       {"open-conn-track: timeout opening " + kFlow + "; peer node %NODE% not connected to any DERP relay"}, 0},
      {"unknown to WireGuard",
       [](Fixture& f) {
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
       },
       {"open-conn-track: timeout opening " + kFlow + "; target node %NODE% in netmap but unknown to WireGuard"}, 0},
      {"only a default route: silent",
       [](Fixture& f) {
         f.node->AllowedIPs = std::vector<netip::Prefix>{netip::MustParsePrefix("0.0.0.0/0")};
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
         MutexLock g(f.mu);
         EXPECT_TRUE(f.events.empty());
       },
       {}, 0},
      {"online unknown, recent",
       [](Fixture& f) {
         f.inDevice = true;
         f.node->LastSeen = f.clock.Now().Add(-Duration(std::chrono::seconds(30)));
         f.out(tcp4(kSrc, kDst, SYN));
         f.clock.Advance(std::chrono::seconds(5));
       },
       {"open-conn-track: timeout opening " + kFlow + " to node %NODE%; online=?, lastseen=recent, lastRecv=never"}, 0},
      {"OS probe untracked unless owned",
       [](Fixture& f) {
         f.owned = false;
         f.out(tcp4(kSrc, AP("91.189.91.5:80"), SYN));
         EXPECT_EQ(f.t->Pending(), 0u);
         f.out(tcp4(kSrc, AP("91.189.91.5:443"), SYN));
         EXPECT_EQ(f.t->Pending(), 1u);
         f.owned = true;
         f.out(tcp4(kSrc, AP("91.189.91.5:80"), SYN));
         EXPECT_EQ(f.t->Pending(), 2u);
         f.t->Close();
       },
       {}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.run(f);
    std::vector<std::string> want;
    for (auto l : c.lines) {
      if (auto i = l.find("%NODE%"); i != std::string::npos) l.replace(i, 6, f.node->Key.ShortString());
      want.push_back(l);
    }
    EXPECT_EQ(f.Lines(), want) << c.name;
    EXPECT_EQ(f.t->Pending(), c.pending) << c.name;
  }
}

TEST(OpenTrackTest, CloseStopsTimers) {
  Fixture f;
  f.out(tcp4(kSrc, kDst, SYN));
  f.t->Close();
  f.clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(f.Lines().empty());
}

}  // namespace
}  // namespace hollin::wgengine
