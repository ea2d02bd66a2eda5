// Only an initiation the device accepted may move a WireGuard-only peer's address: one forged
// from another port (valid MAC1, the peer's key as static, a timestamp sealed under a wrong key)
// must not, and a genuine one from a new address must, with the response going to that sender.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/wgoracle/wgoracle.h"
#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::magicsock::testing {
namespace {

// An initiation from "W" whose timestamp is sealed under a key W's private key would not give.
std::vector<uint8_t> forgedInitiation(const key::NodePublic& w, const key::NodePublic& responder) {
  const std::string dir = wgoracle::Script().parent_path().string();
  const std::string script =
      "import os, struct, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import wgoracle as o\n"
      "W, R = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])\n"
      "e = os.urandom(32); E = o.DH_PUB(e)\n"
      "c = o.HASH(o.CONSTRUCTION); h = o.HASH(o.HASH(c + o.IDENTIFIER) + R)\n"
      "c = o.KDF(1, c, E)[0]; h = o.HASH(h + E)\n"
      "c, k = o.KDF(2, c, o.DH(e, R))\n"
      "static = o.AEAD(k, 0, W, h); h = o.HASH(h + static)\n"
      "c, k = o.KDF(2, c, o.DH(os.urandom(32), R))\n"
      "ts = o.AEAD(k, 0, o.tai64n_now(), h)\n"
      "body = struct.pack('<II', 1, 7) + E + static + ts\n"
      "mac1, mac2 = o.macs(body, R, None)\n"
      "print((body + mac1 + mac2).hex())\n";
  // The script goes in as $0 of a shell, quoted once.
  std::string quoted = "'";
  for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  FILE* p = popen(("sh -c '" + std::string(wgoracle::Python) + " -c \"$0\" \"$@\"' " + quoted + " " + dir + " " +
                   wgoracle::Hex(w.Raw32()) + " " + wgoracle::Hex(responder.Raw32()))
                      .c_str(),
                  "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return wgoracle::Unhex(out);
}

TEST(InitiationHook, OnlyAnAcceptedInitiationMovesAWireGuardOnlyPeer) {
  KnobScope direct("CV_DEBUG_ALWAYS_USE_DERP", "false");
  auto bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  Logs logs;
  magicsocktest::FakeNetChecker nc;
  nc.FailReports(NewError("no report"));
  Options o;
  o.EventBus = bus;
  o.logf = logs.logf();
  o.NetMon = mon->Get();
  o.NoPortMapper = true;
  o.TestPacketListener = std::make_shared<LoopbackListener>(std::vector<std::string>{"udp6"});
  o.NetChecker = nc.Factory();
  auto cr = Conn::NewConn(std::move(o));
  ASSERT_TRUE(cr.ok());
  std::shared_ptr<Conn> c = *cr;
  const key::NodePrivate self = key::NewNode(), w = key::NewNode();
  ASSERT_FALSE(c->SetPrivateKey(self));

  wgoracle::Peer oracle(wgoracle::Hex(w.Raw32()), wgoracle::Hex(self.Public().Raw32()), std::string(64, '0'));
  ASSERT_NE(oracle.Port(), 0);
  const netip::AddrPort listed = netip::MustParseAddrPort("127.0.0.1:9");
  const netip::Addr wAddr = netip::MustParseAddr("100.64.0.9");
  {
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(9);
    n->Key = w.Public();
    n->IsWireGuardOnly = true;
    n->Cap = 130;
    n->Endpoints = std::vector<netip::AddrPort>{listed};
    n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(wAddr, 32)};
    auto me = std::make_shared<vellcfg::Node>();
    me->ID = vellcfg::NodeID(1);
    me->Key = self.Public();
    me->Cap = 130;
    c->setNetworkMapInternal(vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(me)),
                             {vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(n))}, false);
  }
  std::shared_ptr<endpoint> ep;
  {
    MutexLock l(c->mu);
    ep = c->peers.endpointForNodeKey(w.Public())->shared_from_this();
  }
  auto best = [&] {
    MutexLock l(ep->mu);
    return ep->bestAddr.ep.ap;
  };

  auto tun = std::make_shared<tuntest::FakeTUN>();
  auto bind = c->Bind();
  auto dev = device::Device::NewDevice(tun, bind, device::Logger{logs.logf(), logs.logf()}, {device::WithWorkers(2)});
  ASSERT_FALSE(dev->SetPrivateKey(device::NoisePrivateKey(self.Raw32())));
  const device::NoisePublicKey wPub(w.Public().Raw32());
  dev->SetPeerLookupFunc([bind, wPub, wAddr](const device::NoisePublicKey& k) -> std::optional<device::NewPeerConfig> {
    if (!(k == wPub)) return std::nullopt;
    auto e = bind->ParseEndpoint(k.HexString());
    if (!e.ok()) return std::nullopt;
    device::NewPeerConfig pc;
    pc.AllowedIPs = {netip::PrefixFrom(wAddr, 32)};
    pc.Endpoint = *e;
    return pc;
  });
  ASSERT_FALSE(dev->Up());
  const uint16_t port = c->LocalPort();
  ASSERT_NE(port, 0);
  const netip::AddrPort before = best();
  EXPECT_FALSE(before.IsValid() && before.Port() == oracle.Port());

  // The forgery, from a port of its own.
  auto forger = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(forger.ok());
  const auto forged = forgedInitiation(w.Public(), self.Public());
  ASSERT_EQ(forged.size(), 148u);
  ASSERT_TRUE((*forger)->WriteToUDPAddrPort(forged, netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port)).ok());

  // The device found W's key in it and refused it at the timestamp: W's address did not move.
  const std::string refused =
      "Received invalid initiation message from " + (*forger)->LocalAddrPort().String();
  ASSERT_TRUE(Eventually([&] { return logs.Count(refused) == 1; }));
  EXPECT_EQ(best(), before);

  // The genuine initiation from W's own address, which the listed endpoint is not.
  oracle.Command("initiate " + std::to_string(port));
  EXPECT_FALSE(oracle.Expect("response").empty()) << "W got no response";
  EXPECT_EQ(best(), netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), oracle.Port()));
  EXPECT_NE(best().Port(), (*forger)->LocalAddrPort().Port());

  dev->Close();
  dev.reset();
  (void)c->Close();
  c.reset();
  mon.reset();
  bus.Close();
}

}  // namespace
}  // namespace hollin::magicsock::testing
