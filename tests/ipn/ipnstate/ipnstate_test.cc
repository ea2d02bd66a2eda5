/*
 * Checks how a StatusBuilder merges partial peer records under one node key and refuses changes
 * once its Status has been taken, how Status and PingResult are written as JSON, and how a VKAPeer
 * is cloned. The builder test depends on its order: additions first, then the call to Status(),
 * then additions that must only be logged. The tests share no state with each other.
 */
#include "ipn/ipnstate/ipnstate.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::ipnstate {
namespace {

TEST(StatusBuilder, MergeAndLock) {
  StatusBuilder sb;
  auto k = key::NewNode().Public();
  auto a = std::make_shared<PeerStatus>();
  a->HostName = "h";
  a->Online = true;
  a->Tags = std::vector<std::string>{"tag:x"};
  a->Location = vellcfg::Location{};
  sb.AddPeer(k, a);
  // This second record for the same key sets neither HostName nor Online, so the merge has to keep
  // the earlier "h" and true while taking OS and RxBytes from here.
  auto b = std::make_shared<PeerStatus>();
  b->OS = "linux";
  b->Tags = std::vector<std::string>{};
  b->RxBytes = 5;
  sb.AddPeer(k, b);
  sb.AddCorvaneIP(*netip::ParseAddr("100.64.0.1"));
  sb.AddUser(vellcfg::UserID(1), vellcfg::UserProfile{});
  // Taking the Status locks the builder. The reference is read again at the end to show that the
  // late additions left one user and one address.
  Status& st = sb.Status();
  const PeerStatus& p = *st.Peer.at(k);
  EXPECT_EQ(p.PublicKey, k);
  EXPECT_EQ(p.HostName, "h");
  EXPECT_EQ(p.OS, "linux");
  EXPECT_TRUE(p.Online);  // a false never clears a true
  EXPECT_TRUE(p.Tags && p.Tags->empty());  // a present empty list replaces
  EXPECT_FALSE(p.Location);  // always taken from the later producer
  EXPECT_EQ(p.RxBytes, 5);

  std::vector<std::string> lines;
  // The sink writes to a local vector by reference, so it is replaced before ASSERT_EQ can return
  // from the test and leave it dangling.
  stdlog::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  sb.AddUser(vellcfg::UserID(2), vellcfg::UserProfile{});
  sb.AddCorvaneIP(*netip::ParseAddr("100.64.0.2"));
  stdlog::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[unexpected] ipnstate: AddUser after Locked"), std::string::npos);
  EXPECT_NE(lines[1].find("[unexpected] ipnstate: AddIP after Locked"), std::string::npos);
  EXPECT_EQ(st.User.size(), 1u);
  EXPECT_EQ(st.CorvaneIPs.size(), 1u);
}

TEST(StatusBuilderDeathTest, NilPeer) {
  StatusBuilder sb;
  EXPECT_DEATH(sb.AddPeer(key::NodePublic(), nullptr), "nil PeerStatus");
}

TEST(Status, JSON) {
  Status st;
  auto text = json::Marshal(st);
  ASSERT_TRUE(text.ok());
  // An unset Self is written as null, while an unset exit node status is left out altogether.
  EXPECT_NE(text->find("\"Self\":null"), std::string::npos) << *text;
  EXPECT_EQ(text->find("ExitNodeStatus"), std::string::npos);
  st.Self = std::make_shared<PeerStatus>();
  EXPECT_NE(json::Marshal(st)->find("\"Created\":\"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST(PingResult, ToPingResponse) {
  PingResult pr{.IP = "100.64.0.2", .NodeIP = "100.64.0.2", .NodeName = "peer", .Err = "",
                .LatencySeconds = 0.25, .Endpoint = "1.2.3.4:41641", .PeerRelay = "",
                .DERPRegionID = vellcfg::DERPRegionID(3), .DERPRegionCode = "fra",
                .PeerAPIPort = 0, .PeerAPIURL = "http://100.64.0.2:1", .IsLocalIP = false};
  auto text = json::Marshal(pr);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("PeerAPIPort"), std::string::npos) << *text;
  EXPECT_EQ(text->find("IsLocalIP"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"PeerAPIURL\":\"http://100.64.0.2:1\""), std::string::npos);
  // Zero and false were left out of the JSON above; other values are needed to show that the
  // conversion carries them over.
  pr.PeerAPIPort = 5;
  pr.IsLocalIP = true;
  vellcfg::PingResponse r = pr.ToPingResponse("disco");
  EXPECT_EQ(r.Type, "disco");
  EXPECT_EQ(r.NodeName, "peer");
  EXPECT_EQ(r.LatencySeconds, 0.25);
  EXPECT_EQ(r.Endpoint, "1.2.3.4:41641");
  EXPECT_EQ(r.DERPRegionID, vellcfg::DERPRegionID(3));
  EXPECT_EQ(r.DERPRegionCode, "fra");
  EXPECT_EQ(r.PeerAPIPort, 5);
  EXPECT_TRUE(r.IsLocalIP);
  // The URL is set in pr and present in its own JSON, but must not appear in the ping response.
  EXPECT_EQ(json::Marshal(r)->find("PeerAPIURL"), std::string::npos);
}

TEST(VKAPeer, CloneIsDeep) {
  EXPECT_EQ(Clone(static_cast<const VKAPeer*>(nullptr)), nullptr);
  VKAPeer p;
  p.CorvaneIPs = {*netip::ParseAddr("100.64.0.1")};
  p.NodeKeySignature.Nested = vka::NodeKeySignature{};
  p.NodeKeySignature.Nested->Signature = {1};
  auto c = Clone(&p);
  c->CorvaneIPs.push_back(*netip::ParseAddr("100.64.0.2"));
  // Nested is where a shallow copy would show: writing 2 through the clone would then change the
  // original's 1.
  c->NodeKeySignature.Nested->Signature[0] = 2;
  EXPECT_EQ(p.CorvaneIPs.size(), 1u);
  EXPECT_EQ(p.NodeKeySignature.Nested->Signature[0], 1);
}

}  // namespace
}  // namespace hollin::ipnstate
