// UPnP: the SSDP and description parsers, and the mapping against a gateway script written from
// the UPnP Device Architecture and the IGD service templates.
#include <gtest/gtest.h>

#include "net/portmapper/env.h"
#include "envknob/envknob.h"
#include "support/script_process.h"

namespace hollin::portmapper {
namespace {

TEST(UPnP, SearchDatagrams) {
  std::string all = uPnPSearch("ssdp:all");
  EXPECT_EQ(all,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  EXPECT_EQ(all.size(), 94u);
  // Only the search target varies: this one has 51 characters against 8 for ssdp:all, so the
  // length is 94 + 43 = 137.
  EXPECT_EQ(uPnPSearch("urn:schemas-upnp-org:device:InternetGatewayDevice:1").size(), 137u);
}

TEST(UPnP, DiscoReplies) {
  // Header names are matched without regard to case, and blanks around a value are dropped.
  auto r = parseUPnPDiscoResponse(
      AsBytes("HTTP/1.1 200 OK\r\nlocation: http://10.0.0.1:5000/d.xml\r\nSERVER:  s/1 \r\nUsn: uuid:9\r\n\r\n"));
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Location, "http://10.0.0.1:5000/d.xml");
  EXPECT_EQ(r->Server, "s/1");
  EXPECT_EQ(r->USN, "uuid:9");
  // In turn: nothing at all, a request line where a status line belongs, a header without a colon,
  // and headers that lack the closing blank line.
  for (const char* bad : {"", "NOTIFY * HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nA: b\r\n"}) {
    EXPECT_FALSE(parseUPnPDiscoResponse(AsBytes(bad)).ok()) << bad;
  }
  // Only an exact duplicate is dropped; the entry that differs just in its server string stays.
  // uuid:2 moves to the front although it arrived second, so the result does not keep the order of
  // arrival.
  std::vector<uPnPDiscoResponse> v = processUPnPResponses({
      {"http://a", "s", "uuid:1"},
      {"http://b", "s", "uuid:2"},
      {"http://a", "s", "uuid:1"},
      {"http://a", "t", "uuid:1"},
  });
  EXPECT_EQ(v, (std::vector<uPnPDiscoResponse>{{"http://b", "s", "uuid:2"}, {"http://a", "s", "uuid:1"},
                                               {"http://a", "t", "uuid:1"}}));
}

TEST(UPnP, DescriptionWalk) {
  const char* xml = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><URLBase>http://10.0.0.1:49000/base/</URLBase>
<device><friendlyName>box</friendlyName><manufacturer>acme</manufacturer>
<serviceList><service><serviceType>urn:x:L3F:1</serviceType><serviceId>id0</serviceId><controlURL>/l3f</controlURL></service></serviceList>
<deviceList><device><friendlyName>inner</friendlyName><serviceList>
<service><serviceType>urn:dslforum-org:service:WANPPPConnection:1</serviceType><serviceId>id1</serviceId><controlURL>ctl/ppp</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>id2</serviceId><controlURL>http://10.0.0.2/ip</controlURL></service>
</serviceList></device></deviceList></device></root>)";
  // URLBase takes precedence over the address the description came from, hence port 49000 and not
  // 5000 below. Services of nested devices are collected after those of the outer one, while the
  // names come from the outer device.
  auto d = parseRootDesc(xml, "http://10.0.0.1:5000/desc.xml");
  ASSERT_TRUE(d.ok()) << d.err().Message();
  EXPECT_EQ(d->friendlyName, "box");
  EXPECT_EQ(d->manufacturer, "acme");
  ASSERT_EQ(d->services.size(), 3u);
  // A control URL with a leading slash replaces the base path, a relative one is joined to /base/,
  // and a complete URL is kept even when it names another host.
  EXPECT_EQ(d->services[0].controlURL, "http://10.0.0.1:49000/l3f");
  EXPECT_EQ(d->services[1].controlURL, "http://10.0.0.1:49000/base/ctl/ppp");
  EXPECT_EQ(d->services[1].serviceType, "urn:dslforum-org:service:WANPPPConnection:1");
  EXPECT_EQ(d->services[2].controlURL, "http://10.0.0.2/ip");
  EXPECT_FALSE(parseRootDesc("<root><device>", "http://10.0.0.1/").ok());
}

// The gateway script, and a client that finds it by SSDP on loopback.
struct UPnPEnv {
  // The script picks its own ports and reports them in its ready line, so the client can be
  // pointed at its SSDP port. NAT-PMP and PCP are switched off, which leaves UPnP as the only way
  // to a mapping.
  explicit UPnPEnv(DebugKnobs knobs = {}) {
    fake = testsupport::ScriptProcess::Start("tests/support/upnpfake/upnp_fake.py", {});
    if (!fake) {
      ADD_FAILURE() << "UPnP gateway script did not start";
      return;
    }
    int ssdp = 0;
    std::sscanf(fake->ReadyLine().c_str(), "PORTS %d %d", &ssdp, &httpPort);
    env = std::make_unique<Env>(knobs, nullptr, false, uint16_t(ssdp), /*pxp=*/false);
  }
  // Probes (finding the gateway) and makes one mapping.
  Error Map() {
    // A failed probe is recorded but does not stop the creation, whose error goes back to the
    // caller to judge.
    auto [res, err] = env->c->Probe(Background());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.UPnP);
    return env->c->CreateMappingForTest(Background());
  }
  // The control requests so far, waiting for at least n.
  std::vector<std::string> Soap(size_t n = 0) {
    std::vector<std::string> v;
    while (v.size() < n) {
      std::optional<std::string> e = fake->NextEvent();
      if (!e) break;
      v.push_back(*e);
    }
    for (auto& e : fake->Drain()) v.push_back(e);
    return v;
  }
  // The control requests up to and including the first one containing part.
  std::vector<std::string> SoapUntil(const std::string& part) {
    // Useful where the number of requests before the wanted one varies. The last element is the
    // match, unless the events ran out first.
    std::vector<std::string> v;
    while (std::optional<std::string> e = fake->NextEvent()) {
      v.push_back(*e);
      if (e->find(part) != std::string::npos) break;
    }
    return v;
  }
  // Reduces an event to its path and action, dropping the first word and the arguments: "SOAP
  // /ctl/ip1 GetExternalIPAddress" gives "/ctl/ip1 GetExternalIPAddress".
  static std::string Action(const std::string& ev) {
    std::string s = ev.substr(ev.find(' ') + 1);  // path action args
    return s.substr(0, s.find(' ', s.find(' ') + 1));
  }

  // Members are destroyed in reverse order, so the client goes first and can still reach the
  // script while it shuts down. Keep fake declared before env.
  std::unique_ptr<testsupport::ScriptProcess> fake;
  int httpPort = 0;
  std::unique_ptr<Env> env;
};

TEST(UPnP, MapAndRelease) {
  UPnPEnv u;
  ASSERT_FALSE(u.Map());
  portmappertype::Mapping m = u.env->NextEvent();
  EXPECT_EQ(m.Type, "upnp");
  EXPECT_EQ(m.External.Addr().String(), "198.51.100.20");
  // The client picks the external port itself, so the test checks its range and builds the
  // expected requests from the port it was given.
  EXPECT_GE(m.External.Port(), 1024);
  EXPECT_LE(m.External.Port(), 65534);
  auto soap = u.Soap(2);
  ASSERT_EQ(soap.size(), 2u);
  // The external address is asked for before the port is added.
  EXPECT_EQ(UPnPEnv::Action(soap[0]), "/ctl/ip1 GetExternalIPAddress");
  EXPECT_EQ(soap[1], Sprintf("SOAP /ctl/ip1 AddPortMapping NewEnabled=1,NewExternalPort=%d,NewInternalClient=127.0.0.1,"
                             "NewInternalPort=41641,NewLeaseDuration=7200,NewPortMappingDescription=corvane-portmap,"
                             "NewProtocol=UDP,NewRemoteHost=",
                             int(m.External.Port())));
  ASSERT_EQ(u.env->c->UPnPMetasForTest().size(), 1u);
  EXPECT_FALSE(u.env->c->Close());
  auto del = u.fake->NextEvent();
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, Sprintf("SOAP /ctl/ip1 DeletePortMapping NewExternalPort=%d,NewProtocol=UDP,NewRemoteHost=",
                          int(m.External.Port())));
}

TEST(UPnP, AddPortMappingFaults) {
  {
    UPnPEnv u;
    // The results are used up one per add request: the first is refused with 725, the second
    // succeeds. 725 says that the gateway supports only permanent leases, so the client repeats
    // the request with lease 0, which means permanent.
    u.fake->Cmd("addresults 725,0");
    ASSERT_FALSE(u.Map());
    auto soap = u.Soap(3);
    ASSERT_EQ(soap.size(), 3u);
    EXPECT_NE(soap[1].find("NewLeaseDuration=7200"), std::string::npos);
    EXPECT_NE(soap[2].find("NewLeaseDuration=0,"), std::string::npos) << soap[2];
  }
  {
    UPnPEnv u;
    int64_t before = Metric("portmap_upnp_errors_with_code_718");
    // The 0 after 718 would let a second attempt succeed, so the error shows that the client made
    // only one.
    u.fake->Cmd("addresults 718,0");
    Error err = u.Map();
    EXPECT_TRUE(IsNoMappingError(err)) << err.Message();
    EXPECT_EQ(Metric("portmap_upnp_errors_with_code_718"), before + 1);
    auto soap = u.Soap(2);
    ASSERT_EQ(soap.size(), 2u);  // not retried
  }
}

// A connected service is preferred to a disconnected one even if only the latter has a public
// address. Among connected ones a public address wins, and "Up" counts as connected. With none
// connected, the first one listed is used.
TEST(UPnP, ServiceChoice) {
  struct Case {
    const char* name;
    std::string services;
    std::string wantPath;  // empty: no mapping
    std::string wantLog;
  } cases[] = {
      {"second connected, private", "ip1,/ctl/a,Disconnected,198.51.100.1;ppp1,/ctl/b,Connected,10.0.0.2;"
                                    "legacyip,/ctl/c,Disconnected,198.51.100.3",
       "/ctl/b", "method=ext-private"},
      {"public wins", "ip1,/ctl/a,Connected,10.0.0.1;legacyppp,/ctl/b,Up,100.64.0.9", "/ctl/b", "method=ext-public"},
      {"none connected", "ip1,/ctl/a,Disconnected,198.51.100.1;ip1,/ctl/b,Disconnected,198.51.100.2", "/ctl/a",
       "method=none"},
      {"ip2 reserves the port", "ip2,/ctl/v2,Connected,198.51.100.7", "/ctl/v2", "method=single"},
      {"unspecified external", "ip1,/ctl/a,Connected,0.0.0.0", "", "UPnP returned unspecified external IP 0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UPnPEnv u;
    u.fake->Cmd("services " + c.services);
    Error err = u.Map();
    EXPECT_TRUE(u.env->Logged(c.wantLog));
    if (c.wantPath.empty()) {
      EXPECT_TRUE(IsNoMappingError(err));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The client may query several services before it settles on one, so the test reads up to the
    // first add request instead of counting. The text " Add" fits any action whose name starts
    // that way.
    auto soap = u.SoapUntil(" Add");
    ASSERT_FALSE(soap.empty());
    EXPECT_EQ(soap.back().rfind("SOAP " + c.wantPath + " Add", 0), 0u) << soap.back();
    if (c.wantPath == "/ctl/v2") {
      // Here the gateway has the last word on the port: the mapping must show the one it reserved,
      // 50000, and not the one the client proposed.
      EXPECT_EQ(u.env->NextEvent().External.Port(), 50000);
    }
  }
}

TEST(UPnP, Locations) {
  DebugKnobs verbose;
  verbose.VerboseLogs = true;
  {
    // Another address is repointed at the gateway.
    UPnPEnv u;
    u.fake->Cmd("locations 127.0.0.9");
    ASSERT_FALSE(u.Map());
    EXPECT_TRUE(u.env->Logged("does not match gateway IP 127.0.0.1; repointing at gateway"));
  }
  {
    // A host name fails that candidate; the next one is tried.
    UPnPEnv u(verbose);
    u.fake->Cmd("locations gateway.invalid,127.0.0.1");
    ASSERT_FALSE(u.Map());
    // The description is served on a port chosen at start, so the expected message is built from
    // it.
    EXPECT_TRUE(u.env->Logged(Sprintf("unexpected host \"gateway.invalid:%d\"", u.httpPort)));
  }
  {
    // Twelve replies: the twelfth is skipped.
    UPnPEnv u;
    u.fake->Cmd("copies 12");
    auto [res, err] = u.env->c->Probe(Background());
    EXPECT_TRUE(res.UPnP);
    EXPECT_TRUE(u.env->Logged("too many UPnP responses: skipping"));
    EXPECT_LE(u.env->c->UPnPMetasForTest().size(), 11u);
  }
}

TEST(UPnP, DisableKnobStillProbes) {
  envknob::Setenv("CV_DISABLE_UPNP", "true");
  UPnPEnv u;
  Error err = u.Map();
  EXPECT_TRUE(IsNoMappingError(err));
  // Map has already returned, so any control request would be queued by now and there is no need
  // to wait. The probe inside Map still had to find the gateway.
  EXPECT_TRUE(u.Soap().empty());
  envknob::Setenv("CV_DISABLE_UPNP", "");
}

}  // namespace
}  // namespace hollin::portmapper
