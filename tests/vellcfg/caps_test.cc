// Capability maps, typed capability values, raw values and VIP-service names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "util/vizerror/vizerror.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

// Each text becomes a raw JSON value as it stands, so a JSON string needs its own quotes inside
// the C++ literal: R"("a")" is the string a, while "17" is a number.
std::vector<RawMessage> Raws(std::vector<std::string> texts) {
  std::vector<RawMessage> out;
  for (auto& t : texts) out.emplace_back(t);
  return out;
}

TEST(ServiceName, Validate) {
  struct Case {
    std::string name;
    std::string err;  // empty: valid
  };
  // The label after the prefix may have 63 characters, so 63 pass and 64 fail. "sv" is shorter
  // than the prefix itself, so the prefix test must cope with short names.
  const std::vector<Case> cases = {
      {"svc:web", ""},
      {"svc:a-b-1", ""},
      {"web", R"("web" is not a valid service name: must start with 'svc:')"},
      {"sv", R"("sv" is not a valid service name: must start with 'svc:')"},
      {"svc:", R"("svc:" is not a valid service name: must not be empty after the 'svc:' prefix)"},
      {"svc:-web", "is not a valid DNS label"},
      {"svc:" + std::string(63, 'a'), ""},
      {"svc:" + std::string(64, 'a'), "is too long, max length is 63 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ServiceName(c.name).Validate();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(AsServiceName(c.name).String(), c.name);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
      // The failure must be of the kind meant for users, so its text can be shown to them.
      EXPECT_NE(vizerror::As(err), nullptr) << "user-visible";
      // AsServiceName reports a bad name through a zero result, not through an error.
      EXPECT_TRUE(AsServiceName(c.name).IsZero());
    }
  }
  EXPECT_EQ(ServiceName("svc:web").WithoutPrefix(), "web");
}

TEST(CapMap, TypedValues) {
  // The entries cover a good list, a list with one value of the wrong type, a name without any
  // values, and a list whose value is an object.
  NodeCapMap m;
  m["names"] = Raws({R"("a")", R"("b")"});
  m["broken"] = Raws({R"("a")", "17"});
  m["none"] = std::nullopt;
  m[std::string(nodecap::ServiceHost)] = Raws({R"({"svc:web":["100.100.1.1"]})"});

  auto names = UnmarshalNodeCapJSON<std::string>(m, "names");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // One bad value fails the whole list; the good value before it is not returned.
  auto broken = UnmarshalNodeCapJSON<std::string>(m, "broken");
  EXPECT_FALSE(broken.ok()) << "the second value is no text";

  // A missing name is no error: the result is ok and empty, the same as for a name without values.
  // A caller who must tell the two apart needs Contains.
  auto absent = UnmarshalNodeCapJSON<std::string>(m, "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());
  auto none = UnmarshalNodeCapJSON<std::string>(m, "none");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  NodeCapMapView v = views::MapSliceOf<RawMessage>(m);
  auto viaView = UnmarshalNodeCapViewJSON<ServiceIPMappings>(v, nodecap::ServiceHost);
  ASSERT_TRUE(viaView.ok());
  ASSERT_EQ(viaView->size(), 1u);
  // Three steps lead to the address: the first raw value, the service name as key, then the first
  // address in its list.
  EXPECT_EQ(viaView->at(0).at(ServiceName("svc:web")).at(0).String(), "100.100.1.1");
  EXPECT_FALSE(UnmarshalNodeCapViewJSON<std::string>(v, "broken").ok());
  EXPECT_TRUE(UnmarshalNodeCapViewJSON<std::string>(v, "absent")->empty());

  PeerCapMap pm;
  pm[std::string(peercap::WebUI)] = Raws({R"({"canEdit":["*"]})"});
  auto rules = UnmarshalCapJSON<WebUICapability>(pm, peercap::WebUI);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->at(0).CanEdit, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(HasCapability(pm, peercap::WebUI));
  EXPECT_FALSE(HasCapability(pm, peercap::Drive));
}

TEST(CapMap, Equal) {
  NodeCapMap a, b;
  EXPECT_TRUE(Equal(a, b));
  // This name is present but has no values, which Equal tells apart from a missing name.
  a["x"] = std::nullopt;
  EXPECT_FALSE(Equal(a, b)) << "a name without values against no name";
  b["x"] = std::vector<RawMessage>{};
  EXPECT_TRUE(Equal(a, b)) << "null and empty value lists";
  a["y"] = Raws({"1", "2"});
  b["y"] = Raws({"2", "1"});
  // The lists hold the same values in a different order, and order counts.
  EXPECT_FALSE(Equal(a, b));
  b["y"] = Raws({"1", "2"});
  EXPECT_TRUE(Equal(a, b));
  // The entry for x is null, and the name still counts as present.
  EXPECT_TRUE(Contains(a, "x"));
  EXPECT_FALSE(Contains(a, "z"));
}

TEST(RawMessage, KeptAsReceivedWrittenCompact) {
  auto n = json::Unmarshal<Node>(R"({"CapMap":{"c":[ {"a" : [1, 2]} , "x&y" ]}})");
  ASSERT_TRUE(n.ok()) << n.err().Message();
  const auto& values = *n->CapMap.at("c");
  EXPECT_EQ(values[0].str(), R"({"a" : [1, 2]})");
  EXPECT_EQ(values[1].str(), R"("x&y")");
  auto out = json::Marshal(n->CapMap);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"c":[{"a":[1,2]},"x\u0026y"]})");
}

TEST(VIPService, JSON) {
  VIPService s;
  s.Name = ServiceName("svc:web");
  // Protocol 6 with equal first and last ports is written in the short form tcp:443.
  s.Ports = std::vector<ProtoPortRange>{{6, {443, 443}}};
  auto out = json::Marshal(s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"Name":"svc:web","Ports":["tcp:443"],"Active":false})");
  s.Ports.reset();
  // Missing ports are written as null and not left out, and Active is written even when false.
  EXPECT_EQ(*json::Marshal(s), R"({"Name":"svc:web","Ports":null,"Active":false})");
}

}  // namespace
}  // namespace hollin::vellcfg
