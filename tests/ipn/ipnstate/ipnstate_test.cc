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
  auto b = std::make_shared<PeerStatus>();
  b->OS = "linux";
  b->Tags = std::vector<std::string>{};
  b->RxBytes = 5;
  sb.AddPeer(k, b);
  sb.AddCorvaneIP(*netip::ParseAddr("100.64.0.1"));
  sb.AddUser(vellcfg::UserID(1), vellcfg::UserProfile{});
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
  EXPECT_NE(text->find("\"Self\":null"), std::string::npos) << *text;
  EXPECT_EQ(text->find("ExitNodeStatus"), std::string::npos);
  st.Self = std::make_shared<PeerStatus>();
  EXPECT_NE(json::Marshal(st)->find("\"Created\":\"0001-01-01T00:00:00Z\""), std::string::npos);
}

}  // namespace
}  // namespace hollin::ipnstate
