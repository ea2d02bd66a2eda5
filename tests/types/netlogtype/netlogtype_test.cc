// Flow-log records: one object per connection and its counts, and what is left out.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "types/netlogtype/netlogtype.h"

namespace hollin::netlogtype {
namespace {

TEST(NetLog, ConnectionCountsIsOneObject) {
  ConnectionCounts cc;
  cc.Connection.Proto = ipproto::TCP;
  cc.Connection.Src = netip::MustParseAddrPort("100.64.0.1:1000");
  cc.Connection.Dst = netip::MustParseAddrPort("[fd7a::2]:80");
  cc.Counts.TxPackets = 3;
  EXPECT_EQ(*json::Marshal(cc),
            R"({"proto":6,"src":"100.64.0.1:1000","dst":"[fd7a::2]:80","txPkts":3})");
  auto back = json::Unmarshal<ConnectionCounts>(
      R"({"proto":"udp","src":"1.2.3.4:5","rxBytes":9,"unknown":1})");
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(back->Connection.Proto, ipproto::UDP);
  EXPECT_EQ(back->Counts.RxBytes, 9u);
  EXPECT_FALSE(back->Connection.IsZero());
  EXPECT_FALSE(back->Counts.IsZero());
  EXPECT_TRUE(Connection{}.IsZero());
  EXPECT_TRUE(Counts{}.IsZero());
  Connection portOnly;
  portOnly.Src = netip::AddrPortFrom(netip::Addr(), 5);
  EXPECT_FALSE(portOnly.IsZero());
}

TEST(NetLog, MessageWithoutTraffic) {
  Message m;
  m.NodeID = vellcfg::StableNodeID("n1");
  m.Start = Time::Unix(1700000000, 0).UTC();
  m.End = Time::Unix(1700000005, 500000000).UTC();
  EXPECT_EQ(*json::Marshal(m),
            R"({"nodeId":"n1","start":"2023-11-14T22:13:20Z","end":"2023-11-14T22:13:25.5Z"})");
  m.SrcNode.Name = "a";
  EXPECT_EQ(*json::Marshal(m),
            R"({"nodeId":"n1","start":"2023-11-14T22:13:20Z","end":"2023-11-14T22:13:25.5Z",)"
            R"("srcNode":{"nodeId":"","name":"a"}})");
}

}  // namespace
}  // namespace hollin::netlogtype
