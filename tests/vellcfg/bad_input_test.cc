// Bad input names the field that failed, and a kept map state survives it unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "types/netlogtype/netlogtype.h"
#include "vellcfg/testdata.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

// One bad input: what labels the trace, json is the text to decode, and err must occur somewhere
// in the error message.
struct Case {
  std::string what;
  std::string json;
  std::string err;  // a part of the error text
};

TEST(BadInput, ErrorsNameTheField) {
  const std::string nk = "nodekey:" + std::string(64, '1');
  // The expected texts carry the path to the bad value, with list indexes. In the wrong-type case
  // the first peer is valid, so the path has to say Peers[1]. Several values sit just past a
  // limit: 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. The key
  // with the wrong prefix has 64 proper hex digits, so nothing but the prefix can be at fault.
  const std::vector<Case> cases = {
      {"truncated", R"({"Peers":[{"ID":1)", "unexpected end of JSON input"},
      {"not JSON", R"({"Peers":[{"ID":1}}])", "invalid character '}' after array element"},
      {"wrong type", R"({"Peers":[{"ID":1},{"ID":"2"}]})",
       "cannot unmarshal string into field MapResponse.Peers[1].ID of type int64"},
      {"oversized number", R"({"Node":{"ID":99999999999999999999}})",
       "cannot unmarshal number 99999999999999999999 into field MapResponse.Node.ID"},
      {"fraction for an integer", R"({"Seq":1.5})", "field MapResponse.Seq"},
      {"out-of-range port", R"({"Node":{"Hostinfo":{"Services":[{"Port":70000}]}}})",
       "Services[0].Port"},
      {"region past 64 bits", R"({"Peers":[{"ID":1,"HomeDERP":9223372036854775808}]})",
       "json: field MapResponse.Peers[0].HomeDERP: invalid region ID: 9223372036854775808"},
      {"fractional region", R"({"PeersChangedPatch":[{"NodeID":1,"DERPRegion":1.5}]})",
       "MapResponse.PeersChangedPatch[0].DERPRegion: invalid region ID: 1.5"},
      {"region past 64 bits", R"({"PeersChangedPatch":[{"NodeID":1,"DERPRegion":9223372036854775808}]})",
       "MapResponse.PeersChangedPatch[0].DERPRegion: invalid region ID: 9223372036854775808"},
      {"region key", R"({"DERPMap":{"Regions":{"0":null}}})", "invalid region ID: 0"},
      {"invalid key prefix", R"({"Node":{"Key":"mkey:)" + std::string(64, '1') + R"("}})",
       "json: field MapResponse.Node.Key"},
      {"invalid key hex", R"({"Peers":[{"ID":1,"DiscoKey":"discokey:zz"}]})",
       "json: field MapResponse.Peers[0].DiscoKey"},
      {"invalid address", R"({"Peers":[{"ID":1,"Addresses":["100.64.0.300/32"]}]})",
       "MapResponse.Peers[0].Addresses[0]"},
      {"invalid time", R"({"ControlTime":"yesterday"})", "MapResponse.ControlTime"},
      {"invalid base64", R"({"Peers":[{"KeySignature":"!!"}]})", "MapResponse.Peers[0].KeySignature"},
      {"invalid optional boolean", R"({"CollectServices":"yes"})",
       "MapResponse.CollectServices: invalid opt.Bool value"},
      {"node id key", R"({"OnlineChange":{"x":true}})", "OnlineChange"},
      {"list for an object", R"({"DNSConfig":[]})", "cannot unmarshal array into field MapResponse.DNSConfig"},
      {"invalid port range text", R"({"Node":{"CapMap":{}},"PacketFilter":[{"DstPorts":[{"Ports":{"First":-1}}]}]})",
       "MapResponse.PacketFilter[0].DstPorts[0].Ports.First"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case keeps fields set by one failed decode from reaching the next.
    MapResponse r;
    Error err = json::Unmarshal(c.json, r);
    // An Error tests true when it holds a failure, so this stops the case if the bad text was
    // accepted.
    ASSERT_TRUE(err) << "accepted " << c.json;
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
  }
}

TEST(BadInput, OtherRecords) {
  // Both entries go through the protocol name lookup: 256 is one above the highest number allowed,
  // and it is reported as an unknown name.
  const std::vector<Case> cases = {
      {"protocol name", R"({"exitTraffic":[{"proto":"bogus"}]})",
       R"(proto name "bogus" not known; use protocol number 0-255)"},
      {"protocol range", R"({"exitTraffic":[{"proto":256}]})", "proto name \"256\" not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    netlogtype::Message m;
    Error err = json::Unmarshal(c.json, m);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    // The error must give the place in the list as well as the reason.
    EXPECT_NE(err.Message().find("exitTraffic[0].proto"), std::string::npos) << err.Message();
  }
  VIPService s;
  Error err = json::Unmarshal(R"({"Ports":["tcp:0"]})", s);
  ASSERT_TRUE(err);
  // The reason quotes just the port part, "0", since the protocol before the colon was read
  // without trouble.
  EXPECT_NE(err.Message().find("VIPService.Ports[0]: port range \"0\": first port must be >0"),
            std::string::npos)
      << err.Message();
}

TEST(BadInput, KeptStateUnchanged) {
  MapState st;
  auto first = ApplyMapResponseJSON(st, vellcfgtest::Golden("mapresponse_full"), {});
  ASSERT_TRUE(first.ok()) << first.err().Message();
  // Joins the state's fields into one string, so that a single comparison covers them all. A field
  // that cannot be marshalled adds "?" in place of its text. The lambda reads st by reference, so
  // each call shows the state as it is then.
  auto snapshot = [&] {
    std::string s;
    s += json::Marshal(st.self).value_or("?");
    for (const auto& [id, v] : st.peers) s += json::Marshal(v).value_or("?");
    s += json::Marshal(st.derpMap).value_or("?");
    s += json::Marshal(st.packetFilters).value_or("?");
    s += json::Marshal(st.dnsConfig).value_or("?");
    s += json::Marshal(st.health).value_or("?");
    s += json::Marshal(st.displayMessages).value_or("?");
    s += st.domain + st.collectServices.String();
    return s;
  };
  const std::string before = snapshot();
  // Without peers in the starting state, the snapshots could not show a peer being lost or
  // altered.
  ASSERT_EQ(st.peers.size(), 2u);

  // Each message is valid up to a late bad field, after earlier fields that would change state.
  const std::vector<std::string> bad = {
      R"({"Peers":[{"ID":8}],"Domain":"changed","Health":[],"DERPMap":{"Regions":{"-4":null}}})",
      R"({"PeersRemoved":[2,3],"Node":{"ID":1},"DNSConfig":{"Domains":[7]}})",
      R"({"PacketFilters":{"*":null},"Peers":[{"ID":1,"Key":"nodekey:00"}]})",
      R"({"OnlineChange":{"2":false},"DisplayMessages":{"*":null},"Seq":"x"})",
      R"({"CollectServices":false,"Peers":[{"ID":1}])",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    auto r = ApplyMapResponseJSON(st, text, {});
    EXPECT_FALSE(r.ok());
    // The same state is used for all the messages and compared with the first snapshot, so damage
    // done by one message would show up in the following passes as well.
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace hollin::vellcfg
