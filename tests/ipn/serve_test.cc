/*
 * Checks the serve configuration: the port ranges derived from a service's TCP map, lookups that
 * combine the top-level config with its foreground sessions, and JSON and cloning. Configs hold
 * their handlers through shared pointers, so the clone test edits nested handlers to prove that
 * they were copied.
 */
#include "ipn/serve.h"

#include "base/fmt.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::ipn {
namespace {

std::shared_ptr<TCPPortHandler> Handler(bool https, bool http) {
  auto h = std::make_shared<TCPPortHandler>();
  h->HTTPS = https;
  h->HTTP = http;
  return h;
}

// Joins the ranges as protocol:first-last, so one string comparison covers their order, protocol
// and bounds.
std::string Ranges(const ServiceConfig& s) {
  std::string out;
  for (const auto& r : s.ServicePortRange()) out += Sprintf("%d:%d-%d ", r.Proto, r.Ports.First, r.Ports.Last);
  return out;
}

TEST(Serve, ServicePortRange) {
  auto h = std::make_shared<TCPPortHandler>();
  ServiceConfig s;
  for (uint16_t p : {80, 443, 444, 445, 8080}) s.TCP[p] = h;
  // 443, 444 and 445 are consecutive and merge into one range. 6 is the protocol number of TCP.
  EXPECT_EQ(Ranges(s), "6:80-80 6:443-445 6:8080-8080 ");
  ServiceConfig t;
  t.TCP[65535] = h;
  t.TCP[1] = h;
  t.TCP[0] = h;
  // Port 0 gives no range, and the order of insertion does not matter.
  EXPECT_EQ(Ranges(t), "6:1-1 6:65535-65535 ");
  t.Tun = true;
  // With Tun set, the TCP entries no longer count: one range covers all ports, with protocol 0.
  EXPECT_EQ(Ranges(t), "0:0-65535 ");
  EXPECT_TRUE(ServiceConfig{}.ServicePortRange().empty());
}

TEST(Serve, Lookups) {
  ServeConfig sc;
  sc.TCP[80] = Handler(false, true);
  auto fg = std::make_shared<ServeConfig>();
  fg->TCP[80] = Handler(true, false);
  sc.Foreground["session"] = fg;
  ASSERT_NE(sc.FindTCP(80), nullptr);
  // Both configs have port 80, and HTTPS marks the foreground one, which wins.
  EXPECT_TRUE(sc.FindTCP(80)->HTTPS);
  EXPECT_EQ(sc.FindTCP(81), nullptr);

  sc.AllowIngrail["h:443"] = false;
  // A present entry counts here even when it is false.
  EXPECT_TRUE(sc.HasAllowIngrail());
  EXPECT_FALSE(sc.IsIngrailOn());
  EXPECT_FALSE(sc.HasIngrailForTarget("h:443"));
  fg->AllowIngrail["h:443"] = true;
  // One true entry in a foreground session is enough; the top-level false for the same target does
  // not hide it.
  EXPECT_TRUE(sc.IsIngrailOn());
  EXPECT_TRUE(sc.HasIngrailForTarget("h:443"));

  // unix: counts only at the start of the proxy text, not inside a path.
  for (auto [proxy, want] : {std::pair{"unix:/run/app.sock", true}, {"127.0.0.1:8080", false},
                             {"http://x/unix:/y", false}}) {
    ServeConfig w;
    auto web = std::make_shared<WebServerConfig>();
    web->Handlers["/"] = std::make_shared<HTTPHandler>();
    web->Handlers["/"]->Proxy = proxy;
    w.Web["h:443"] = web;
    EXPECT_EQ(w.IsServingUnixAny(), want) << proxy;
  }
}

TEST(Serve, JSONAndClone) {
  ServeConfig sc;
  sc.ETag = "tag";
  // The ETag stays out of the JSON, though Clone carries it over.
  EXPECT_EQ(*json::Marshal(sc), "{}");
  auto web = std::make_shared<WebServerConfig>();
  web->Handlers["/"] = std::make_shared<HTTPHandler>();
  web->Handlers["/"]->Text = "hi";
  web->Handlers["/"]->AcceptAppCaps = {"a"};
  sc.Web["h:443"] = web;
  sc.TCP[443] = Handler(true, false);
  EXPECT_EQ(*json::Marshal(sc),
            R"({"TCP":{"443":{"HTTPS":true}},"Web":{"h:443":{"Handlers":{"/":{"Text":"hi","AcceptAppCaps":["a"]}}}}})");
  auto c = sc.Clone();
  c->Web["h:443"]->Handlers["/"]->AcceptAppCaps.push_back("b");
  c->TCP[443]->HTTP = true;
  EXPECT_EQ(sc.Web["h:443"]->Handlers["/"]->AcceptAppCaps.size(), 1u);
  EXPECT_FALSE(sc.TCP[443]->HTTP);
  EXPECT_EQ(c->ETag, "tag");
}

}  // namespace
}  // namespace hollin::ipn
