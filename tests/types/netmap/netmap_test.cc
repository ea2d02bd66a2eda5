#include "types/netmap/netmap.h"

#include <gtest/gtest.h>

namespace hollin::netmap {
namespace {

netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

std::shared_ptr<vellcfg::Node> Peer(int64_t id, key::NodePublic k) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(id);
  n->Key = k;
  n->HomeDERP = vellcfg::DERPRegionID(1);
  n->AllowedIPs = std::vector<netip::Prefix>{P("100.64.0.5/32"), P("10.0.0.0/8")};
  n->Endpoints = std::vector<netip::AddrPort>{AP("1.2.3.4:80"), AP("1.2.3.4:41641")};
  return n;
}

TEST(NetworkMap, Header) {
  NetworkMap nm;
  EXPECT_EQ(nm.VeryConcise(), "netmap: self:  auth=machine-unknown u=? []\n");
  auto self = std::make_shared<vellcfg::Node>();
  self->User = vellcfg::UserID(42);
  self->Addresses = std::vector<netip::Prefix>{P("100.64.0.1/32")};
  self->MachineAuthorized = true;
  nm.SelfNode = self;
  EXPECT_EQ(nm.VeryConcise(), "netmap: self:  auth=machine-authorized u=userid:42 [100.64.0.1/32]\n");
  auto prof = std::make_shared<vellcfg::UserProfile>();
  prof->LoginName = "a@b";
  nm.UserProfiles[42] = prof;
  EXPECT_NE(nm.VeryConcise().find("u=a@b "), std::string::npos);
}

TEST(NetworkMap, PeerLine) {
  auto k = key::NewNode().Public();
  std::string line;
  AppendPeerConcise(line, *Peer(1, k));
  EXPECT_EQ(line, " " + k.ShortString() + " D1 100.64.0.5 10.0.0.0/8 : " +
                      "         1.2.3.4:80   " + "        1.2.3.4:41641\n");
}

TEST(NetworkMap, ConciseDiff) {
  auto k1 = key::NewNode().Public(), k2 = key::NewNode().Public(), k3 = key::NewNode().Public();
  NetworkMap a, b;
  a.Peers = {Peer(1, k1), Peer(3, k3)};
  auto changed = Peer(3, k3);
  changed->HomeDERP = vellcfg::DERPRegionID(2);
  b.Peers = {Peer(2, k2), changed};
  auto line = [](char sign, const NodePtr& n) {
    std::string s(1, sign);
    AppendPeerConcise(s, *n);
    return s;
  };
  EXPECT_EQ(b.ConciseDiffFrom(a),
            line('-', a.Peers[0]) + line('+', b.Peers[0]) + line('-', a.Peers[1]) + line('+', b.Peers[1]));
  EXPECT_EQ(a.ConciseDiffFrom(a), "");
  NetworkMap c = a;
  auto online = Peer(3, k3);
  online->Online = true;
  c.Peers[1] = online;
  EXPECT_EQ(c.ConciseDiffFrom(a), "");
}

TEST(NetworkMap, Queries) {
  EXPECT_EQ(QuillDNSSuffixOfNodeName(""), "");
  EXPECT_EQ(QuillDNSSuffixOfNodeName("a.b.c."), "b.c");
  EXPECT_EQ(QuillDNSSuffixOfNodeName(".x."), "x");
  EXPECT_EQ(QuillDNSSuffixOfNodeName("host.example.net."), "example.net");
  NetworkMap nm;
  EXPECT_FALSE(nm.HasCap("x"));
  EXPECT_EQ(nm.QuillDNSSuffix(), "");
  struct Case {
    const char* route;
    bool want;
  };
  for (const Case& c : {Case{"100.64.0.5/32", false}, Case{"10.0.0.0/24", true}, Case{"100.64.0.0/10", true}}) {
    auto p = std::make_shared<vellcfg::Node>();
    p->PrimaryRoutes = std::vector<netip::Prefix>{P(c.route)};
    nm.Peers = {p};
    EXPECT_EQ(nm.AnyPeersAdvertiseRoutes(), c.want) << c.route;
  }
}

// A map whose self node carries the given capability map.
NetworkMap WithCaps(vellcfg::NodeCapMap caps) {
  auto self = std::make_shared<vellcfg::Node>();
  self->CapMap = std::move(caps);
  NetworkMap nm;
  nm.SelfNode = self;
  return nm;
}

vellcfg::CapValues Vals(std::initializer_list<const char*> raws) {
  std::vector<vellcfg::RawMessage> out;
  for (const char* r : raws) out.emplace_back(r);
  return out;
}

TEST(NetworkMap, CapabilityQueries) {
  // An absent map, and one without a self node, answer nothing.
  EXPECT_FALSE(HasCap(nullptr, "x"));
  EXPECT_EQ(DomainName(nullptr), "");
  EXPECT_EQ(QuillDNSSuffix(nullptr), "");
  EXPECT_FALSE(SelfNodeOrZero(nullptr).Valid());
  EXPECT_FALSE(GetVIPServiceIPMap(nullptr));
  EXPECT_FALSE(GetIPVIPServiceMap(nullptr));
  EXPECT_FALSE(Services(nullptr));
  NetworkMap none;
  EXPECT_FALSE(none.Services());
  EXPECT_EQ(none.VellnetDisplayName(), "");

  const char* hosts = R"({"svc:a":["100.100.1.1","fd7a::1"],"svc:b":["100.100.1.2"]})";
  NetworkMap one = WithCaps({{"service-host", Vals({hosts})}});
  ASSERT_TRUE(one.GetVIPServiceIPMap());
  EXPECT_EQ(one.GetVIPServiceIPMap()->at(vellcfg::ServiceName("svc:a")).size(), 2u);
  auto inv = one.GetIPVIPServiceMap();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->size(), 3u);
  EXPECT_EQ(inv->at(*netip::ParseAddr("100.100.1.2")).String(), "svc:b");
  // Two values, or one that does not decode, give nothing.
  EXPECT_FALSE(WithCaps({{"service-host", Vals({hosts, hosts})}}).GetVIPServiceIPMap());
  EXPECT_FALSE(WithCaps({{"service-host", Vals({"[1]"})}}).GetIPVIPServiceMap());
  EXPECT_FALSE(WithCaps({}).GetVIPServiceIPMap());

  NetworkMap svcs = WithCaps({
      {"services/", Vals({R"({"Name":"svc:empty"})"})},
      {"services", Vals({R"({"Name":"svc:short"})"})},
      {"services/web", Vals({R"({"Name":"svc:web","Addrs":["100.100.2.1"]})",
                             R"({"Name":"svc:ignored"})"})},
      {"services/bad", Vals({"7"})},
      {"services/none", Vals({})},
  });
  auto got = svcs.Services();
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const auto& [n, d] : *got) names.push_back(n.String());
  EXPECT_EQ(names, (std::vector<std::string>{"svc:empty", "svc:web"}));
  EXPECT_EQ(got->at(vellcfg::ServiceName("svc:web")).Addrs.size(), 1u);

  EXPECT_EQ(WithCaps({{"vellnet-display-name", Vals({R"("Team")", R"("Other")"})}})
                .VellnetDisplayName(),
            "Team");
  EXPECT_EQ(WithCaps({{"vellnet-display-name", Vals({"1"})}}).VellnetDisplayName(), "");
}

}  // namespace
}  // namespace hollin::netmap
