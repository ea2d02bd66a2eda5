// Host information: network-condition texts and equality, and what Hostinfo leaves out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

TEST(NetInfo, String) {
  struct Case {
    bool havePortMap;
    std::string upnp, pmp, pcp;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {false, "", "", "", "?"},
      {true, "false", "", "true", "active-_C"},
      {false, "true", "true", "true", "UMC"},
      {false, "false", "false", "false", ""},
      {false, "unset", "", "false", "x_"},
      {true, "", "", "", "active-___"},
  };
  for (const Case& c : cases) {
    NetInfo ni;
    ni.HavePortMap = c.havePortMap;
    ni.UPnP = opt::Bool(c.upnp);
    ni.PMP = opt::Bool(c.pmp);
    ni.PCP = opt::Bool(c.pcp);
    ni.MappingVariesByDestIP.Set(true);
    ni.WorkingUDP = opt::Bool("unset");
    ni.PreferredDERP = DERPRegionID(900);
    ni.LinkType = "wifi";
    ni.FirewallMode = "nft\"x";
    EXPECT_EQ(ni.String(),
              "NetInfo{varies=true ipv6= ipv6os= udp=unset icmpv4= derp=#900 portmap=" +
                  c.summary + " link=\"wifi\" firewallmode=\"nft\\\"x\"}");
  }
  EXPECT_EQ(String(Box<NetInfo>()), "NetInfo(nil)");
}

TEST(NetInfo, BasicallyEqual) {
  NetInfo a;
  a.PreferredDERP = DERPRegionID(1);
  a.DERPLatency = {{"1-v4", 0.01}};
  NetInfo b = a;
  b.DERPLatency = {{"1-v4", 0.02}, {"2-v6", 0.5}};
  EXPECT_TRUE(a.BasicallyEqual(b));
  EXPECT_FALSE(a == b);
  b.FirewallMode = "ipt";
  EXPECT_FALSE(a.BasicallyEqual(b));
  EXPECT_TRUE(BasicallyEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(BasicallyEqual(a, std::nullopt));
}

TEST(Hostinfo, EqualTellsMissingFromEmpty) {
  Hostinfo a, b;
  b.RequestTags = std::vector<std::string>{};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(Equal(a, std::optional<Hostinfo>(b)));
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equal(a, std::nullopt));
  a.RequestTags = std::vector<std::string>{};
  EXPECT_TRUE(a.Equal(b));
}

TEST(Hostinfo, Omission) {
  Hostinfo hi;
  hi.RoutableIPs = std::vector<netip::Prefix>{};  // present but empty: still left out
  hi.Container = opt::Bool("unset");              // written as null
  auto out = json::Marshal(hi);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Container":null})");

  hi.NetInfo = NetInfo{};
  hi.Location = Location{};
  out = json::Marshal(hi);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Container":null,"NetInfo":{},"Location":{}})");

  auto back = json::Unmarshal<Hostinfo>(R"({"Container":null,"Desktop":true})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Container.String(), "unset");
  EXPECT_TRUE(back->Desktop.EqualBool(true));
  EXPECT_TRUE(back->StateEncrypted.empty());
}

TEST(HostinfoView, AccessorsShareTheRecord) {
  auto hi = std::make_shared<Hostinfo>();
  hi->RequestTags = std::vector<std::string>{"tag:a"};
  hi->Location = Location{"Japan", "JP", "", "", 1, 2, 3};
  hi->NetInfo = NetInfo{};
  HostinfoView v(hi);
  EXPECT_EQ(&*v.RequestTags().begin(), &hi->RequestTags->front());
  EXPECT_EQ(&v.Location().Deref(), &*hi->Location);
  EXPECT_EQ(v.Location().Priority(), 3);
  EXPECT_TRUE(v.NetInfo().Valid());
  EXPECT_FALSE(v.TPM().Valid());
  auto copy = v.AsStruct();
  copy->RequestTags->push_back("tag:b");
  EXPECT_EQ(hi->RequestTags->size(), 1u);
}

}  // namespace
}  // namespace hollin::vellcfg
