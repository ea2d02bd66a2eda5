/*
 * Builds map responses whose contents depend only on the peer index and the peer count, so
 * repeated runs work on the same data. MakeResponse takes peer 0 under another name as the self
 * node, appends the peers from MakePeer in index order, then adds one filter rule with wildcard
 * source and destination and a sparse set of user profiles. The modulo tests in MakePeer vary
 * which optional parts are filled, so the peers do not all have the same shape.
 */
#include "support/mapgen.h"

#include <string>

#include "base/fmt.h"

namespace hollin::benchsupport {

using namespace vellcfg;

namespace {

// Writes i into the first four bytes, lowest byte first, so different indexes give different keys:
// 258 starts 2, 1, 0, 0. The last byte is fixed at 1, so even index 0 sets a byte.
key::NodePublic Key(int i) {
  Bytes raw(32, 0);
  for (int b = 0; b < 4; ++b) raw[b] = static_cast<uint8_t>(i >> (8 * b));
  raw[31] = 1;
  return key::NodePublicFromRaw32(raw);
}

}  // namespace

Node MakePeer(int i) {
  Node n;
  n.ID = NodeID{1000 + i};
  n.StableID = StableNodeID("nStable" + std::to_string(i) + "CNTRL");
  n.Name = "peer-" + std::to_string(i) + ".example.vell.net.";
  n.User = UserID{1 + i % 50};
  n.Key = Key(i);
  n.KeyExpiry = Time::Unix(1800000000 + i, 0).UTC();
  n.KeySignature = Bytes(90, static_cast<uint8_t>(i));
  Bytes mraw(32, 7), draw(32, 9);
  // Only the low byte of i goes into the machine key, so it repeats after 256 peers; the disco key
  // bytes are the same for each peer.
  mraw[0] = static_cast<uint8_t>(i);
  if (Error e = n.Machine.UnmarshalText("mkey:" + HexEncode(mraw))) Fatal(e.Message());
  if (Error e = n.DiscoKey.UnmarshalText("discokey:" + HexEncode(draw))) Fatal(e.Message());
  auto v4 = netip::AddrFrom4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  std::array<uint8_t, 16> six{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  six[14] = static_cast<uint8_t>(i >> 8);
  six[15] = static_cast<uint8_t>(i);
  auto v6 = netip::AddrFrom16(six);
  n.Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(v4, 32), netip::PrefixFrom(v6, 128)};
  n.AllowedIPs = n.Addresses;
  // Index 0 passes this test too, so the self node also carries the wide route.
  if (i % 10 == 0) n.AllowedIPs->push_back(netip::MustParsePrefix("10.0.0.0/8"));
  n.Endpoints = std::vector<netip::AddrPort>{
      netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, static_cast<uint8_t>(i)}), 41641),
      netip::AddrPortFrom(netip::AddrFrom4({198, 51, 100, 7}), static_cast<uint16_t>(40000 + i % 1000))};
  n.HomeDERP = DERPRegionID(1 + i % 20);
  Hostinfo hi;
  hi.IPNVersion = "1.80.0-t1234567-g89abcdef";
  hi.OS = i % 3 ? "linux" : "android";
  hi.OSVersion = "5.10.0";
  hi.Hostname = "host-" + std::to_string(i);
  hi.GoArch = "arm64";
  hi.Services = std::vector<Service>{{"peerapi4", static_cast<uint16_t>(50000 + i % 1000), ""},
                                     {"peerapi6", static_cast<uint16_t>(50000 + i % 1000), ""},
                                     {"peerapi-dns-proxy", 1, ""}};
  hi.Userspace.Set(false);
  n.Hostinfo = HostinfoView(std::make_shared<const Hostinfo>(std::move(hi)));
  n.Created = Time::Unix(1600000000 + i, 123456789).UTC();
  n.Cap = 148;
  if (i % 4 == 0) n.Tags = std::vector<std::string>{"tag:server", "tag:prod"};
  n.LastSeen = Time::Unix(1700000000 + i, 0).UTC();
  n.Online = i % 2 == 0;
  n.MachineAuthorized = true;
  // The two capabilities without values differ in form: this one has no list at all, the next has
  // an empty list.
  n.CapMap["https://corvane.com/cap/ssh"] = std::nullopt;
  n.CapMap["quilldns-aaaa"] = std::vector<RawMessage>{};
  if (i % 5 == 0) {
    n.CapMap["services/web"] = std::vector<RawMessage>{RawMessage(R"({"Name":"svc:web"})")};
  }
  n.ComputedName = "peer-" + std::to_string(i);
  n.ComputedNameWithHost = n.ComputedName + " (host-" + std::to_string(i) + ")";
  return n;
}

MapResponse MakeResponse(int peers) {
  MapResponse r;
  r.Seq = 1;
  Node self = MakePeer(0);
  self.Name = "self.example.vell.net.";
  r.Node = std::move(self);
  r.Peers.reserve(peers);
  for (int i = 1; i <= peers; ++i) r.Peers.push_back(MakePeer(i));
  r.Domain = "example.vell.net";
  r.PacketFilter = std::vector<FilterRule>{};
  FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"*"};
  rule.DstPorts = {NetPortRange{"*", std::nullopt, PortRangeAny}};
  r.PacketFilter->push_back(rule);
  // Profile IDs step by seven from 1, so 20 peers give profiles 1, 8 and 15, and 0 peers give
  // none.
  for (int i = 1; i <= peers; i += 7) {
    UserProfile p;
    p.ID = UserID{i};
    p.LoginName = "user" + std::to_string(i) + "@example.com";
    p.DisplayName = "User " + std::to_string(i);
    r.UserProfiles.push_back(std::move(p));
  }
  return r;
}


}  // namespace hollin::benchsupport
