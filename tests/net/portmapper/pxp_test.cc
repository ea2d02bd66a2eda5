// The port mapper against a NAT-PMP/PCP gateway written from RFC 6886 and RFC 6887, on the
// loopback of a network namespace of the test's own.
#define HOLLIN_NETNS_MAIN
#include "support/netns_tun.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "envknob/envknob.h"
#include "net/portmapper/env.h"

namespace hollin::portmapper {
namespace {

// Builds the hex text of a NAT-PMP mapping request for local port 41641, which is a2a9. The
// external port takes four digits and the lifetime in seconds eight, so PMPMap(40000, 7200) ends
// in 9c40 and 00001c20. A lifetime of 0 makes it a release. The local port is fixed in the text,
// so a request made after the client's port changed cannot be compared with it.
std::string PMPMap(uint16_t prev, uint32_t life) {
  return Sprintf("00010000a2a9%04x%08x", int(prev), life);
}

TEST(PxP, ProbeFlagsAndMetrics) {
  Env e;
  int64_t pmpSent = Metric("portmap_pmp_sent"), pcpOK = Metric("portmap_pcp_ok");
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.PMP);
  EXPECT_TRUE(res.PCP);
  EXPECT_FALSE(res.UPnP);
  // Both protocols are tried in one probe, and the order is part of the check: the two-byte
  // NAT-PMP address request first, then the PCP request that carries the client's own address.
  EXPECT_EQ(e.Requests(2), (std::vector<std::string>{"0000", "0200000000000000" + kSelf16}));
  EXPECT_EQ(Metric("portmap_pmp_sent"), pmpSent + 1);
  EXPECT_EQ(Metric("portmap_pcp_ok"), pcpOK + 1);
  EXPECT_EQ(e.c->PMPPubIPForTest().String(), "203.0.113.5");
  // Both were seen just now: nothing is asked again.
  auto [res2, err2] = e.c->Probe(Background());
  EXPECT_FALSE(err2);
  EXPECT_TRUE(res2.PMP && res2.PCP);
  EXPECT_TRUE(e.Requests().empty());
}

TEST(PxP, SilentGatewayThenUPnPOnly) {
  Env e;
  e.gw->Cmd("mode silent");
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(res, portmappertype::ProbeResult{});
  // Reading the two requests here also clears them away, so that the check after the creation sees
  // only what the creation itself sent.
  EXPECT_EQ(e.Requests(2).size(), 2u);
  // Within 5 s of a probe that heard nothing, creation goes straight to UPnP.
  Error ce = e.c->CreateMappingForTest(Background());
  EXPECT_TRUE(IsNoMappingError(ce) && Is(ce, ErrNoServices())) << ce.Message();
  EXPECT_TRUE(e.Requests().empty());
}

// A network change forgets what the probe heard, so the probe's time must not stand in for it.
TEST(PxP, NetworkDownAfterAProbeStillAsksTheGateway) {
  Env e;
  auto [res, err] = e.c->Probe(Background());
  ASSERT_FALSE(err);
  ASSERT_TRUE(res.PMP);
  (void)e.Requests(2);
  // The pmp event below shows that the gateway was asked again. If the recent probe still counted
  // while its findings were gone, creation would treat the gateway as silent and go straight to
  // UPnP.
  e.c->NoteNetworkDown();
  EXPECT_FALSE(e.c->CreateMappingForTest(Background()));
  EXPECT_EQ(e.NextEvent().Type, "pmp");
}

TEST(PxP, PMPMappingRenewAndRelease) {
  FakeClock clock;
  Env e({}, &clock);
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  // Port 0 leaves the choice of the external port to the gateway, which gives 40000.
  EXPECT_EQ(e.Requests(2), (std::vector<std::string>{"0000", PMPMap(0, 7200)}));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "pmp");
  EXPECT_EQ(m.External.String(), "203.0.113.5:40000");
  EXPECT_TRUE(e.c->HaveMapping());

  // Not yet due: reused, and still announced.
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  EXPECT_EQ(e.NextEvent().Type, "pmp");
  EXPECT_TRUE(e.Logged("type=existing-pmp"));
  EXPECT_TRUE(e.Requests().empty());

  // Past half the lifetime: still returned; one renewal asks for the port it holds.
  clock.Advance(3601s);
  // The held mapping comes back without waiting for the renewal, which runs in the background. The
  // event has to be awaited before the requests are compared.
  auto [ext, ok] = e.c->GetCachedMappingOrStartCreatingOne();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ext.Port(), 40000);
  EXPECT_EQ(e.NextEvent().External.Port(), 40000);
  EXPECT_EQ(e.Requests(2), (std::vector<std::string>{"0000", PMPMap(40000, 7200)}));

  EXPECT_FALSE(e.c->Close());
  auto rel = e.gw->NextRequest();
  ASSERT_TRUE(rel);
  EXPECT_EQ(HexEncode(*rel), PMPMap(40000, 0));
  EXPECT_FALSE(e.c->HaveMapping());
  EXPECT_FALSE(e.c->Close());
}

// A probe on the fake clock ends when the test moves the clock past its 250 ms.
std::pair<portmappertype::ProbeResult, Error> ProbeOn(Env& e, FakeClock& clock, const char* seenMetric) {
  // Read before the probe starts, so that a reply counted at once still shows as an increase.
  int64_t before = Metric(seenMetric);
  std::pair<portmappertype::ProbeResult, Error> out;
  Signal done;
  WaitGroup wg;
  wg.Go("probe", [&] {
    out = e.c->Probe(Background());
    done.Close();
  });
  // The clock may move only after the reply has been counted. Moved earlier, it could end the
  // probe before the answer was read, and the result would depend on thread timing.
  EXPECT_TRUE(Eventually([&] { return Metric(seenMetric) > before; }));
  clock.Advance(250ms);
  // The other task writes the result, so it may be read only after this wait.
  wg.Wait();
  return out;
}

// Builds the hex text of a 60-byte PCP MAP request: a 24-byte header with the lifetime and the
// client's address, then the 12-byte nonce, the protocol (11 is UDP), the local port, the
// suggested external port and the suggested external address.
std::string PCPMap(const std::string& nonce, uint16_t prev, uint32_t life, const std::string& ext16) {
  return Sprintf("02010000%08x", life) + kSelf16 + nonce + Sprintf("11000000a2a9%04x", int(prev)) + ext16;
}
const std::string kWild16 = "00000000000000000000ffff00000000";

TEST(PxP, PCPMappingKeepsItsNonce) {
  FakeClock clock;
  Env e({}, &clock);
  e.gw->Cmd("mode pcp");
  auto [res, err] = ProbeOn(e, clock, "portmap_pcp_ok");
  EXPECT_FALSE(err);
  EXPECT_TRUE(res.PCP);
  EXPECT_FALSE(res.PMP);
  (void)e.Requests(2);

  Error ce = e.c->CreateMappingForTest(Background());
  ASSERT_FALSE(ce) << ce.Message();
  auto reqs = e.Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  // The nonce differs from run to run, so it is taken from the wire. It follows the 24-byte
  // header, hence 48 hex digits in, and its 12 bytes make 24 digits. The comparison below then
  // checks the rest of this request, and the later ones check that the same nonce returns.
  std::string nonce = reqs[0].substr(48, 24);
  EXPECT_EQ(reqs[0], PCPMap(nonce, 0, 7200, kWild16));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "pcp");
  EXPECT_EQ(m.External.String(), "203.0.113.5:40000");

  // An hour on, the regular probe sees PCP again and the renewal speaks it.
  clock.Advance(3601s);
  EXPECT_TRUE(ProbeOn(e, clock, "portmap_pcp_ok").first.PCP);
  (void)e.Requests(2);
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  // The renewal suggests the port already held but still names no external address. A new nonce
  // would make it a request for a different mapping in the gateway's eyes.
  EXPECT_EQ(e.Requests(1), (std::vector<std::string>{PCPMap(nonce, 40000, 7200, kWild16)}));
  (void)e.NextEvent();

  EXPECT_FALSE(e.c->Close());
  auto rel = e.gw->NextRequest();
  ASSERT_TRUE(rel);
  // The release has lifetime 0 and suggests no port; the nonce and the local port identify the
  // mapping.
  EXPECT_EQ(HexEncode(*rel), PCPMap(nonce, 0, 0, kWild16));
}

TEST(PxP, BackwardsEpochDropsTheMappingUnreleased) {
  Env e;
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  (void)e.NextEvent();
  (void)e.Requests(2);
  // The epoch is the gateway's count of seconds since it last lost its state. A fall from 1000 to
  // 500 means that the mappings are gone there, so the client has nothing left to release.
  e.gw->Cmd("epoch 500");
  e.gw->Cmd("pubip 203.0.113.77");
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err);
  EXPECT_TRUE(res.PMP);
  EXPECT_FALSE(e.c->HaveMapping());
  EXPECT_TRUE(e.Logged("invalidating PMP mappings since returned epoch 500 < stored epoch 1000"));
  // The reply that drops the mapping is still used for its public address.
  EXPECT_EQ(e.c->PMPPubIPForTest().String(), "203.0.113.77");
  // Only the probe's two requests: no release.
  EXPECT_EQ(e.Requests(2).size(), 2u);
}

TEST(PxP, ExchangeReplies) {
  const std::string zeroIP = "008000000000000300000000";  // 0x80, epoch 3, 0.0.0.0
  // Each case spoils a reply and then creates a mapping. The number after mangle matches the byte
  // length of the request concerned: 2 for the NAT-PMP address, 12 for its mapping and 60 for a
  // PCP MAP. The bad lengths lie one byte off the right ones, 16 for NAT-PMP and 60 for PCP. The
  // cases ending in "then" expect a mapping, so a malformed reply must be passed over without
  // ending the exchange.
  struct Case {
    const char* name;
    bool pcp;  // probe PCP first so the exchange speaks PCP
    std::vector<std::string> cmds;
    std::string wantErr;  // empty: a mapping
    std::string wantLog;
  } cases[] = {
      {"15-byte map reply ignored", false, {"mangle 12 truncate 15 then"}, "", "unexpected PMP response"},
      {"17-byte map reply ignored", false, {"mangle 12 extend 1 then"}, "", "unexpected PMP response"},
      {"0.0.0.0 completes nothing", false, {"mangle 2 replace " + zeroIP}, "no port mapping services were found", ""},
      {"PMP error result", false, {"pmpresult 2"}, "PMP response Op=0x81,Res=0x2", ""},
      {"59-byte PCP reply", true, {"mangle 60 truncate 59"}, "no port mapping services were found",
       "failed to get PCP mapping: Does not appear to be PCP MAP response"},
      {"wrong nonce", true, {"mangle 60 flipnonce"}, "no port mapping services were found",
       "ignoring PCP response with missing or mismatched nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    if (c.pcp) {
      e.gw->Cmd("mode pcp");
      (void)e.c->Probe(Background());
      e.gw->Cmd("mode both");
    }
    for (auto& cmd : c.cmds) e.gw->Cmd(cmd);
    // Not right after a silent probe, which would skip NAT-PMP and PCP.
    Error err = e.c->CreateMappingForTest(Background());
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(e.c->HaveMapping());
    } else {
      EXPECT_TRUE(IsNoMappingError(err)) << err.Message();
      EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(e.Logged(c.wantLog));
    }
  }
}

TEST(PxP, RepliesFromOtherHostsChangeNothing) {
  Env e;
  e.gw->Cmd("mode silent");
  std::string port = std::to_string(e.gw->Port());
  e.gw->Cmd("forgenext 127.0.0.2 " + port + " 008000000000000506060606");
  e.gw->Cmd("forgenext 127.0.0.2 " + port + " 028000000000000000000005000000000000000000000000");
  std::string ssdp = HexEncode(AsBytes(
      "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION: http://127.0.0.2:5000/rootDesc.xml\r\nSERVER: x\r\nUSN: uuid:1\r\n\r\n"));
  e.gw->Cmd("forgenext 127.0.0.2 " + std::to_string(kSSDPPort) + " " + ssdp);
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(res, portmappertype::ProbeResult{});
  // An invalid address means that none has been stored.
  EXPECT_FALSE(e.c->PMPPubIPForTest().IsValid());
  EXPECT_TRUE(e.c->UPnPMetasForTest().empty());
  EXPECT_TRUE(e.Logged("UPnP discovery response from 127.0.0.2, but gateway IP is 127.0.0.1"));

  // In the exchange too: a forged mapping reply does not become the mapping.
  Env e2;
  std::string port2 = std::to_string(e2.gw->Port());
  e2.gw->Cmd("forgenext 127.0.0.2 " + port2 + " 0081000000000005a2a91e6100001c20");
  ASSERT_FALSE(e2.c->CreateMappingForTest(Background()));
  // Port 40000 is the real gateway's answer, so the client went on waiting after it had dropped
  // the forged one.
  EXPECT_EQ(e2.NextEvent().External.String(), "203.0.113.5:40000");
}

// Creation has to fail with the exact reason and without a packet reaching the gateway. The probe
// is run only for cases that expect it to fail too, which leaves out local port 0 and EPERM.
TEST(PxP, NothingSentCases) {
  struct Case {
    const char* name;
    std::function<void(Env&)> setup;
    DebugKnobs knobs;
    bool eperm = false;
    Error probeErr;
    Error createReason;
  };
  DebugKnobs all;
  all.DisableAll = [] { return true; };
  std::vector<Case> cases;
  cases.push_back({"CV_DISABLE_PORTMAPPER", [](Env&) { envknob::Setenv("CV_DISABLE_PORTMAPPER", "true"); }, {},
                   false, ErrMappingDisabled(), ErrMappingDisabled()});
  cases.push_back({"only TCP 443", nullptr, all, false, ErrMappingDisabled(), ErrMappingDisabled()});
  cases.push_back({"no gateway", [](Env& e) { e.SetGateway(false); }, {}, false, ErrGatewayUnsupported(),
                   ErrGatewayUnsupported()});
  cases.push_back({"local port 0", [](Env& e) { e.c->SetLocalPort(0); }, {}, false, Error(), ErrNoLocalPort()});
  // Refused sends have no reason of their own: creation ends as if no service had been found.
  cases.push_back({"EPERM", nullptr, {}, true, Error(), ErrNoServices()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e(c.knobs, nullptr, c.eperm);
    if (c.setup) c.setup(e);
    Error ce = e.c->CreateMappingForTest(Background());
    EXPECT_TRUE(IsNoMappingError(ce) && Is(ce, c.createReason)) << ce.Message();
    EXPECT_TRUE(e.Requests().empty());
    if (c.probeErr) {
      EXPECT_EQ(e.c->Probe(Background()).second, c.probeErr);
      EXPECT_TRUE(e.Requests().empty());
    }
    // The environment is shared by the whole process, so the knob must be cleared before the next
    // case.
    envknob::Setenv("CV_DISABLE_PORTMAPPER", "");
  }
}

TEST(PxP, InvalidationReleases) {
  Env e;
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  (void)e.NextEvent();
  (void)e.Requests(2);
  // Setting the port it already has must leave the mapping alone; only a real change releases it.
  e.c->SetLocalPort(kLocalPort);
  EXPECT_TRUE(e.c->HaveMapping());
  e.c->SetLocalPort(kLocalPort + 1);
  EXPECT_FALSE(e.c->HaveMapping());
  auto rel = e.gw->NextRequest();
  ASSERT_TRUE(rel);
  // The release must name the old local port, since that is the one the gateway has mapped.
  EXPECT_EQ(HexEncode(*rel), PMPMap(40000, 0));

  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  (void)e.NextEvent();
  (void)e.Requests(2);
  e.SetGateway(false);
  EXPECT_EQ(e.c->Probe(Background()).second, ErrGatewayUnsupported());
  EXPECT_FALSE(e.c->HaveMapping());
  rel = e.gw->NextRequest();
  ASSERT_TRUE(rel);
  // PMPMap does not fit here, because this mapping was made for kLocalPort + 1. Only the leading
  // version and opcode and the final eight digits, the zero lifetime, are compared.
  EXPECT_EQ(HexEncode(*rel).substr(0, 4), "0001");
  EXPECT_EQ(HexEncode(*rel).substr(16), "00000000");
}

TEST(PxP, OneCreationTaskAtATime) {
  FakeClock clock;
  Env e({}, &clock);
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  (void)e.NextEvent();
  (void)e.Requests(2);
  clock.Advance(3601s);
  // Withholding the replies keeps the first renewal in flight during all twenty calls. Otherwise
  // it could finish halfway, and the later calls would just find a fresh mapping.
  e.gw->Cmd("hold");
  for (int i = 0; i < 20; i++) EXPECT_TRUE(e.c->GetCachedMappingOrStartCreatingOne().second);
  // Both requests of the single renewal arrive before any reply is released, so the client does
  // not wait for the address before it asks for the port.
  ASSERT_TRUE(e.gw->NextRequest());
  ASSERT_TRUE(e.gw->NextRequest());
  e.gw->Cmd("release");
  (void)e.NextEvent();
  EXPECT_TRUE(e.Requests().empty());
}

// The gateway script answers the reference client as RFC 6886 says it must.
TEST(PxP, GatewayScriptAgainstNatpmpc) {
  Env e;
  // 5351 is the standard NAT-PMP port, where natpmpc looks for the gateway.
  auto gw = PxPGateway::Start("127.0.0.1", 5351);
  ASSERT_TRUE(gw);
  FILE* p = popen("natpmpc -g 127.0.0.1 -a 40001 1234 udp 3600 2>&1", "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("Public IP address : 203.0.113.5"), std::string::npos) << out;
  // "liftime" is natpmpc's own spelling, and the match depends on it.
  EXPECT_NE(out.find("Mapped public port 40001 protocol UDP to local port 1234 liftime 3600"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace hollin::portmapper
