#include "wgengine/netstack/gro/gro.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/cvtun/gso_testpackets.h"

namespace hollin::gro {
namespace gro_test {

using gsotest::Make;
using gsotest::Payload;
using gsotest::Spec;
using Pkt = std::vector<uint8_t>;

// A run of segments of one flow: consecutive sequence numbers and IPv4 identifications.
std::vector<Pkt> SegmentRun(Spec s, const std::vector<size_t>& sizes, uint32_t seed) {
  std::vector<Pkt> out;
  for (size_t n : sizes) {
    out.push_back(Make(s, Payload(n, seed++)));
    s.seq += uint32_t(n);
    s.id++;
  }
  return out;
}

// The packets a delivered buffer stands for.
std::vector<Pkt> Segments(const PacketBuffer& pb) {
  if (pb.GSO.GSOType == tun::GSOType::None) return {pb.Data};
  std::vector<uint8_t> slab(pb.Data.size() * 2 + 4096);
  tun::ReadPacket recs[128];
  tun::Batch b = tun::GSOSplit(pb.Data, pb.GSO, slab, recs, 0);
  EXPECT_TRUE(b.err.ok()) << b.err.Message();
  std::vector<Pkt> out;
  for (int i = 0; i < b.n; i++) {
    out.emplace_back(slab.begin() + recs[i].Offset, slab.begin() + recs[i].Offset + recs[i].Size);
  }
  return out;
}

// Addresses, protocol and ports: the packets of one flow keep their order through coalescing.
std::string FlowOf(const Pkt& p) {
  const bool v6 = p[0] >> 4 == 6;
  const size_t ipLen = v6 ? 40 : size_t(p[0] & 0xf) * 4;
  std::string k(p.begin() + (v6 ? 8 : 12), p.begin() + long(v6 ? 40 : 20));
  k.push_back(char(v6 ? p[6] : p[9]));
  k.append(p.begin() + long(ipLen), p.begin() + long(ipLen + 4));
  return k;
}

std::map<std::string, std::vector<Pkt>> ByFlow(const std::vector<Pkt>& ps) {
  std::map<std::string, std::vector<Pkt>> m;
  for (const Pkt& p : ps) m[FlowOf(p)].push_back(p);
  return m;
}

// Runs one batch through a GRO and returns what it delivered.
std::vector<PacketBuffer> Coalesce(std::vector<Pkt> in) {
  std::vector<PacketBuffer> got;
  GRO* g = NewGRO();
  g->SetDispatcher([&](PacketBuffer pb) { got.push_back(std::move(pb)); });
  for (Pkt& p : in) {
    packet::Parsed d;
    d.Decode(p);
    g->Enqueue(d);
  }
  g->Flush();
  return got;
}

std::vector<Pkt> Concat(std::initializer_list<std::vector<Pkt>> parts) {
  std::vector<Pkt> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GRO, CoalescesWhatSplitsBackIntoTheSamePackets) {
  Spec tcp4, tcp6, udp4, udp6, other;
  tcp6.v6 = true;
  udp4.tcp = false;
  udp6.tcp = false;
  udp6.v6 = true;
  other.sport = 8443;
  Spec psh = tcp4;
  psh.flags = 0x18;
  Spec withTS = tcp4;
  withTS.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

  auto tweak = [](Pkt p, size_t at, uint8_t v, bool v6 = false) {
    // Rebuilds the checksums after changing one header byte, so only the byte differs.
    p[at] = v;
    if (!v6) {
      gsotest::Put16(&p[10], 0);
      gsotest::Put16(&p[10], uint16_t(~gsotest::PlainSum(std::span(p).first(20))));
    }
    const size_t ipLen = v6 ? 40 : 20;
    const uint8_t proto = v6 ? p[6] : p[9];
    const size_t f = ipLen + (proto == 6 ? 16 : 6);
    gsotest::Put16(&p[f], 0);
    uint16_t c = uint16_t(~gsotest::PlainSum(std::span(p).subspan(ipLen),
                                             gsotest::PlainPseudo(p, ipLen, proto)));
    gsotest::Put16(&p[f], c == 0 && proto == 17 ? 0xffff : c);
    return p;
  };

  std::vector<Pkt> a3 = SegmentRun(tcp4, {1000, 1000, 1000}, 1);
  Spec afterA3 = tcp4;
  afterA3.seq += 3000;
  afterA3.id += 3;

  struct Case {
    const char* name;
    std::vector<Pkt> in;
    size_t delivered;
  };
  std::vector<Case> cases = {
      {"TCPv4 run ending in a push", SegmentRun(psh, {1000, 1000, 1000, 1000, 1000}, 1), 5},
      {"TCPv4 run", SegmentRun(tcp4, {1000, 1000, 1000, 1000, 1000}, 1), 1},
      {"TCPv6 run with a short tail", SegmentRun(tcp6, {1220, 1220, 1220, 300}, 2), 1},
      {"TCP options kept on every segment", SegmentRun(withTS, {1200, 1200, 1200}, 3), 1},
      {"UDPv4 datagrams of one size", SegmentRun(udp4, {1200, 1200, 1200, 1200}, 4), 1},
      {"UDPv6 with a short last", SegmentRun(udp6, {1200, 1200, 100}, 5), 1},
      {"two flows interleaved", {a3[0], Make(other, Payload(500, 9)), a3[1], a3[2]}, 2},
      {"a sequence gap", {a3[0], a3[2]}, 2},
      {"a larger segment than the first", SegmentRun(tcp4, {500, 1000}, 6), 2},
      {"a segment after a short one", SegmentRun(tcp4, {1000, 500, 500}, 7), 2},
      {"the acknowledgement moves", {a3[0], tweak(a3[1], 20 + 11, 0x99)}, 2},
      {"the window changes", {a3[0], tweak(a3[1], 20 + 15, 0x01)}, 2},
      {"the TTL changes", {a3[0], tweak(a3[1], 8, 63)}, 2},
      {"the identification skips", {a3[0], tweak(a3[1], 5, 0x77)}, 2},
      {"a pure ACK between data", {a3[0], Make(afterA3, {}), a3[1]}, 3},
      {"a FIN", {a3[0], tweak(a3[1], 20 + 13, 0x11)}, 2},
      {"a SYN", {tweak(a3[0], 20 + 13, 0x02), a3[1]}, 2},
  };
  // IPv4 UDP without a checksum passes as it is.
  std::vector<Pkt> bare = SegmentRun(udp4, {800, 800}, 8);
  for (Pkt& p : bare) gsotest::Put16(&p[26], 0);
  cases.push_back({"UDPv4 without checksums", bare, 2});
  // More than an IP packet can hold makes a second run.
  cases.push_back({"past 64 KiB", SegmentRun(tcp4, std::vector<size_t>(50, 1400), 10), 2});
  cases.push_back({"IPv6 with a push", SegmentRun([] { Spec s; s.v6 = true; s.flags = 0x18; return s; }(),
                                           {1000, 1000}, 11), 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PacketBuffer> got = Coalesce(c.in);
    EXPECT_EQ(got.size(), c.delivered);
    std::vector<Pkt> back;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forScapy;
    for (const PacketBuffer& pb : got) {
      EXPECT_TRUE(pb.ChecksumValidated);
      EXPECT_EQ(pb.NetworkProtocol, pb.Data[0] >> 4 == 6 ? kNetworkIPv6 : kNetworkIPv4);
      if (pb.GSO.GSOType != tun::GSOType::None) {
        gsotest::ExpectValid(pb.Data);
        forScapy.emplace_back("merged" + std::to_string(forScapy.size()), pb.Data);
      }
      for (Pkt& s : Segments(pb)) back.push_back(std::move(s));
    }
    EXPECT_EQ(back.size(), c.in.size());
    EXPECT_EQ(ByFlow(back), ByFlow(c.in)) << "split back, each flow in order";
    if (!forScapy.empty()) gsotest::ExpectScapyAgrees(forScapy, "gro");
  }
}

TEST(GRO, MergedRunCarriesItsSegmentation) {
  Spec s;
  s.v6 = true;
  std::vector<PacketBuffer> got = Coalesce(SegmentRun(s, {1220, 1220, 1220, 7}, 1));
  ASSERT_EQ(got.size(), 1u);
  const tun::GSOOptions& o = got[0].GSO;
  EXPECT_EQ(o.GSOType, tun::GSOType::TCPv6);
  EXPECT_EQ(o.HdrLen, 60);
  EXPECT_EQ(o.CsumStart, 40);
  EXPECT_EQ(o.CsumOffset, 16);
  EXPECT_EQ(o.GSOSize, 1220);
  EXPECT_FALSE(o.NeedsCsum);
  EXPECT_EQ(got[0].Data.size(), 60u + 3 * 1220 + 7);
}

TEST(GRO, BadChecksumIsDroppedAndTheRunStopsAtTheHole) {
  std::vector<Pkt> in = SegmentRun(Spec{}, {1000, 1000, 1000}, 1);
  in[1][60] ^= 0xff;  // payload byte: the TCP checksum no longer holds
  std::vector<PacketBuffer> got = Coalesce(in);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, in[0]);
  EXPECT_EQ(got[1].Data, in[2]);
}

TEST(GRO, WithoutDispatcherNothingIsDelivered) {
  int delivered = 0;
  GRO* g = NewGRO();
  Pkt p = Make(Spec{}, Payload(100, 1));
  packet::Parsed d;
  d.Decode(p);
  g->Enqueue(d);
  g->Flush();
  // The next batch from the pool starts empty.
  g = NewGRO();
  g->SetDispatcher([&](PacketBuffer) { delivered++; });
  g->Flush();
  EXPECT_EQ(delivered, 0);
}

// Inserts an IPv6 extension header of type nh and 8 bytes in front of the transport header.
Pkt WithExtension(Pkt p, uint8_t nh, uint8_t lenField = 0) {
  const uint8_t next = p[6];
  p[6] = nh;
  const uint8_t ext[8] = {next, lenField, 1, 4, 0, 0, 0, 0};
  p.insert(p.begin() + 40, ext, ext + 8);
  gsotest::Put16(&p[4], uint16_t(gsotest::Get16(&p[4]) + 8));
  return p;
}

TEST(RXChecksumOffload, VerifiesWhatItMustAndPassesTheRest) {
  Spec tcp4, udp4, tcp6, udp6;
  udp4.tcp = false;
  tcp6.v6 = true;
  udp6.v6 = true;
  udp6.tcp = false;
  const Pkt t4 = Make(tcp4, Payload(200, 1));
  const Pkt u4 = Make(udp4, Payload(201, 2));
  const Pkt t6 = Make(tcp6, Payload(202, 3));
  const Pkt u6 = Make(udp6, Payload(203, 4));
  auto flip = [](Pkt p, size_t at) {
    p[at] ^= 0x01;
    return p;
  };
  Pkt badHeader = flip(t4, 8);  // TTL: the header checksum breaks
  Pkt shortIHL = t4;
  shortIHL[0] = 0x44;
  Pkt firstFragment = t4;
  firstFragment[6] |= 0x20;  // more fragments; the header checksum is redone below
  gsotest::Put16(&firstFragment[10], 0);
  gsotest::Put16(&firstFragment[10], uint16_t(~gsotest::PlainSum(std::span(firstFragment).first(20))));
  firstFragment = flip(firstFragment, 100);
  Pkt noChecksum = u4;
  gsotest::Put16(&noChecksum[26], 0);
  Pkt icmp = t4;
  icmp[9] = 1;  // protocol ICMP over TCP bytes: not verified
  gsotest::Put16(&icmp[10], 0);
  gsotest::Put16(&icmp[10], uint16_t(~gsotest::PlainSum(std::span(icmp).first(20))));

  struct Case {
    const char* name;
    Pkt pkt;
    bool ok;
    uint16_t network;
    ipproto::Proto protoAfter;
  };
  const Case cases[] = {
      {"TCPv4", t4, true, kNetworkIPv4, ipproto::TCP},
      {"UDPv4", u4, true, kNetworkIPv4, ipproto::UDP},
      {"TCPv6", t6, true, kNetworkIPv6, ipproto::TCP},
      {"UDPv6", u6, true, kNetworkIPv6, ipproto::UDP},
      {"bad IPv4 header checksum", badHeader, false, 0, {}},
      {"IPv4 header length below 20", shortIHL, false, 0, {}},
      {"bad TCPv4 checksum", flip(t4, 70), false, 0, {}},
      {"bad UDPv4 checksum", flip(u4, 70), false, 0, {}},
      {"bad TCPv6 checksum", flip(t6, 70), false, 0, {}},
      {"bad UDPv6 checksum", flip(u6, 70), false, 0, {}},
      {"first fragment with a bad transport checksum", firstFragment, true, kNetworkIPv4, ipproto::TCP},
      {"IPv4 UDP without a checksum", noChecksum, true, kNetworkIPv4, ipproto::UDP},
      {"ICMP is not verified", icmp, true, kNetworkIPv4, ipproto::ICMPv4},
      {"hop-by-hop then TCP", WithExtension(t6, 0), true, kNetworkIPv6, ipproto::TCP},
      {"destination options then UDP", WithExtension(u6, 60), true, kNetworkIPv6, ipproto::UDP},
      {"hop-by-hop then a bad TCP checksum", WithExtension(flip(t6, 70), 0), false, 0, {}},
      {"an extension header past the end", WithExtension(t6, 60, 200), false, 0, {}},
      {"not IP", Pkt{0x00, 1, 2, 3}, true, 0, ipproto::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt b = c.pkt;
    packet::Parsed d;
    d.Decode(b);
    std::optional<PacketBuffer> r = RXChecksumOffload(d);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->Data, c.pkt);
    EXPECT_NE(r->Data.data(), b.data()) << "a copy";
    EXPECT_TRUE(r->ChecksumValidated);
    EXPECT_EQ(r->NetworkProtocol, c.network);
    EXPECT_EQ(d.IPProto, c.protoAfter);
  }
}

}  // namespace gro_test
}  // namespace hollin::gro
