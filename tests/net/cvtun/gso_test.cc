#include "net/cvtun/gso.h"

#include <gtest/gtest.h>

#include "net/cvtun/gso_testpackets.h"
#include "net/packet/checksum/checksum.h"

namespace hollin::cvtun {
namespace gso_test {

using gsotest::Get16;
using gsotest::Get32;

TEST(StackGSOToTunGSO, Conversions) {
  // 20-byte IPv4 header, TCP with 12 bytes of options, 100 bytes of payload.
  gsotest::Spec s;
  s.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<uint8_t> pkt = gsotest::Make(s, gsotest::Payload(100, 1));
  const std::vector<uint8_t> bare = gsotest::Make(s, {});
  struct Case {
    const char* name;
    const std::vector<uint8_t>* pkt;
    StackGSO in;
    bool ok;
    tun::GSOOptions want;
  };
  const Case cases[] = {
      {"none keeps the MSS", &pkt, {StackGSOType::None, true, 16, 1400, 20, 0}, true,
       {tun::GSOType::None, 0, 20, 16, 1400, true}},
      {"none with no payload", &bare, {StackGSOType::None, false, 16, 0, 20, 0}, true,
       {tun::GSOType::None, 0, 20, 16, 0, false}},
      {"TCPv4 header length from the data offset", &pkt, {StackGSOType::TCPv4, true, 16, 50, 20, 9000},
       true, {tun::GSOType::TCPv4, 52, 20, 16, 50, true}},
      {"TCPv6", &pkt, {StackGSOType::TCPv6, false, 16, 1220, 20, 0}, true,
       {tun::GSOType::TCPv6, 52, 20, 16, 1220, false}},
      {"zero MSS without payload", &bare, {StackGSOType::TCPv4, false, 16, 0, 20, 0}, true,
       {tun::GSOType::None, 52, 20, 16, 0, false}},
      {"zero MSS with payload", &pkt, {StackGSOType::TCPv4, false, 16, 0, 20, 0}, false, {}},
      {"another kind", &pkt, {StackGSOType::Other, false, 16, 1400, 20, 0}, false, {}},
      {"shorter than a TCP header", &pkt, {StackGSOType::TCPv4, false, 16, 1400, 140, 0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<tun::GSOOptions> r = StackGSOToTunGSO(*c.pkt, c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.err().Message());
    if (!c.ok) continue;
    EXPECT_EQ(r->GSOType, c.want.GSOType);
    EXPECT_EQ(r->HdrLen, c.want.HdrLen);
    EXPECT_EQ(r->CsumStart, c.want.CsumStart);
    EXPECT_EQ(r->CsumOffset, c.want.CsumOffset);
    EXPECT_EQ(r->GSOSize, c.want.GSOSize);
    EXPECT_EQ(r->NeedsCsum, c.want.NeedsCsum);
  }
  Result<tun::GSOOptions> other = StackGSOToTunGSO(pkt, {StackGSOType::Other, false, 16, 1, 20, 0});
  EXPECT_NE(other.err().Message().find("other"), std::string::npos) << other.err().Message();
}

// The stack hands over one large segment with a partial checksum; the wrapper rewrites its
// source address and cuts it in place, as the outbound injection lays it out.
TEST(SplitStackPacket, MappedSegmentsCarryTheNewAddressAndValidChecksums) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    gsotest::Spec s;
    s.v6 = v6;
    s.partial = true;
    s.seq = 0xffffff00;  // wraps inside the run
    s.flags = 0x18;      // ACK PSH: the push stays on the last segment only
    const size_t ipLen = v6 ? 40 : 20, mss = v6 ? 1220 : 1240;
    const std::vector<uint8_t> payload = gsotest::Payload(3 * mss + 7, 3);
    const std::vector<uint8_t> pkt = gsotest::Make(s, payload);
    const int spacing = 64;
    std::vector<uint8_t> slab(spacing + 4 * (spacing + ipLen + 20 + mss));
    std::copy(pkt.begin(), pkt.end(), slab.begin() + spacing);
    const netip::Addr masq = v6 ? netip::ParseAddr("fd7a:115c:a1e0::99").value()
                                : netip::ParseAddr("100.99.0.9").value();
    StackGSO g{v6 ? StackGSOType::TCPv6 : StackGSOType::TCPv4, true, 16, uint16_t(mss),
               uint16_t(ipLen), 0};
    tun::ReadPacket recs[8];
    tun::Batch b = SplitStackPacket({slab.data() + spacing, pkt.size()}, g,
                                    [&](packet::Parsed& p) { checksum::UpdateSrcAddr(p, masq); },
                                    slab, recs, spacing);
    ASSERT_TRUE(b.err.ok()) << b.err.Message();
    ASSERT_EQ(b.n, 4);
    std::vector<uint8_t> joined;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forScapy;
    for (int i = 0; i < b.n; i++) {
      SCOPED_TRACE(i);
      std::vector<uint8_t> seg(slab.begin() + recs[i].Offset,
                               slab.begin() + recs[i].Offset + recs[i].Size);
      gsotest::ExpectValid(seg);
      const std::vector<uint8_t> want = masq.AsSlice();
      EXPECT_TRUE(std::equal(want.begin(), want.end(), seg.begin() + (v6 ? 8 : 12)))
          << "source address";
      const uint8_t* t = &seg[ipLen];
      EXPECT_EQ(Get32(t + 4), uint32_t(0xffffff00u + i * mss)) << "sequence number";
      EXPECT_EQ(t[13], i == 3 ? 0x18 : 0x10) << "flags";
      if (!v6) {
        EXPECT_EQ(Get16(&seg[4]), 1000 + i) << "IPv4 identification";
      }
      joined.insert(joined.end(), seg.begin() + long(ipLen + 20), seg.end());
      forScapy.emplace_back("seg" + std::to_string(i) + (v6 ? "v6" : "v4"), seg);
    }
    EXPECT_EQ(joined, payload);
    gsotest::ExpectScapyAgrees(forScapy, "gso_split");
  }
}

// A packet the stack left whole with a partial checksum: the split completes the checksum, which
// must cover the mapped address, not the one the stack summed.
TEST(SplitStackPacket, PartialChecksumSurvivesTheMapping) {
  for (bool tcp : {true, false}) {
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(tcp ? "TCP" : "UDP") + (mapped ? " mapped" : " unmapped"));
      gsotest::Spec s;
      s.tcp = tcp;
      s.partial = true;
      std::vector<uint8_t> pkt = gsotest::Make(s, gsotest::Payload(301, 4));
      StackGSO g{StackGSOType::None, true, uint16_t(tcp ? 16 : 6), 1240, 20, 0};
      std::vector<uint8_t> slab(pkt.size() + 32);
      tun::ReadPacket rec[1];
      const netip::Addr masq = netip::ParseAddr("100.99.0.9").value();
      AddrMapFunc map;
      if (mapped) map = [&](packet::Parsed& p) { checksum::UpdateSrcAddr(p, masq); };
      tun::Batch b = SplitStackPacket(pkt, g, map, slab, rec, 16);
      ASSERT_TRUE(b.err.ok()) << b.err.Message();
      ASSERT_EQ(b.n, 1);
      std::vector<uint8_t> out(slab.begin() + rec[0].Offset, slab.begin() + rec[0].Offset + rec[0].Size);
      gsotest::ExpectValid(out);
      EXPECT_EQ(out[15], mapped ? 9 : 1);
    }
  }
}

TEST(SplitStackPacket, MalformedInputIsAnError) {
  gsotest::Spec s;
  const std::vector<uint8_t> good = gsotest::Make(s, gsotest::Payload(3000, 5));
  std::vector<uint8_t> hugeOffset(good.begin(), good.begin() + 50);
  hugeOffset[32] = 0xf0;  // a 60-byte TCP header claimed
  std::vector<uint8_t> cut = good;
  cut.resize(30);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    StackGSO g;
  };
  std::vector<Case> cases = {
      {"empty", {}, {StackGSOType::TCPv4, true, 16, 1400, 20, 0}},
      {"short header", cut, {StackGSOType::TCPv4, true, 16, 1400, 20, 0}},
      {"network header past the end", good, {StackGSOType::TCPv4, true, 16, 1400, 4000, 0}},
      {"checksum past the end", cut, {StackGSOType::None, true, 40, 1400, 20, 0}},
      {"TCP header past the end", hugeOffset, {StackGSOType::TCPv4, false, 16, 4, 20, 0}},
      {"checksum field outside the headers", good, {StackGSOType::TCPv4, false, 60, 1400, 20, 0}},
      {"IPv4 packet as TCPv6", good, {StackGSOType::TCPv6, false, 16, 1400, 20, 0}},
      {"network header shorter than IPv4's", good, {StackGSOType::TCPv4, false, 16, 1400, 8, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> slab(8192);
    tun::ReadPacket recs[8];
    tun::Batch b = SplitStackPacket(c.pkt, c.g, nullptr, slab, recs, 16);
    EXPECT_FALSE(b.err.ok());
    EXPECT_EQ(b.n, 0);
  }
}

TEST(SplitStackPacket, TooSmallASlabKeepsTheSegmentsThatFit) {
  gsotest::Spec s;
  std::vector<uint8_t> pkt = gsotest::Make(s, gsotest::Payload(5000, 6));
  std::vector<uint8_t> slab(16 + 2 * (16 + 40 + 1000));
  tun::ReadPacket recs[8];
  tun::Batch b = SplitStackPacket(pkt, {StackGSOType::TCPv4, false, 16, 1000, 20, 0},
                                  nullptr, slab, recs, 16);
  EXPECT_EQ(b.err, tun::ErrTooManySegments());
  ASSERT_EQ(b.n, 2);
  for (int i = 0; i < 2; i++) gsotest::ExpectValid({slab.data() + recs[i].Offset, size_t(recs[i].Size)});
}

}  // namespace gso_test
}  // namespace hollin::cvtun
