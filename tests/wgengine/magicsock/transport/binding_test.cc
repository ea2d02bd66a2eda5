/*
 * Exercises packet classification, address packing and the binding that conn->Bind() returns, from
 * opening to receiving, sending and closing. The binding tests run against a Transport, whose logs
 * and counters show what happened beyond the returned values. The sending tests use hold() to put
 * a fake socket into pconn4 or pconn6, so outgoing bytes can be inspected or a batch error
 * injected. The receiving test sends real datagrams over loopback instead. State that belongs to
 * the peer map is read and written under conn->mu, as the receive and FromPeer tests do.
 */
#include "disco/disco.h"
#include "base/net/addr.h"
#include "net/batching/batching.h"
#include "net/neterror/neterror.h"
#include "net/packet/geneve.h"
#include "transport.h"

namespace hollin::magicsock::testing {
namespace {

// n must be at least the length of disco::Magic, because the copy does not check the bounds of b.
// The bytes after the magic stay 0xAB, so only the prefix and the length can make the result look
// like disco.
std::vector<uint8_t> withDiscoMagic(size_t n) {
  std::vector<uint8_t> b(n, 0xAB);
  std::copy(disco::Magic.begin(), disco::Magic.end(), b.begin());
  return b;
}

// Encode fills the 8 bytes reserved in front and rest follows them unchanged, so a 38-byte payload
// gives a 46-byte packet. A failed encode is reported as a test failure, but the buffer is still
// returned.
std::vector<uint8_t> geneve(uint16_t proto, std::vector<uint8_t> rest, uint32_t vni = 7,
                            bool control = false) {
  std::vector<uint8_t> b(8);
  packet::GeneveHeader h;
  h.Protocol = proto;
  h.VNI.Set(vni);
  h.Control = control;
  EXPECT_FALSE(h.Encode(b));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(PacketLooksLike, Table) {
  // RFC 5769's sample request and response, their first 20 bytes (the header is what counts).
  const auto stunReq = Bytes({0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                              0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});
  const auto stunResp = Bytes({0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                               0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae});
  // Setting the two top bits turns the first byte from 0x01 into 0xC1. STUN messages begin with
  // two zero bits, so the packet must not count as STUN even though its magic cookie is intact.
  auto topBits = stunResp;
  topBits[0] |= 0xC0;
  // Expected for whatever is not recognised, the empty packet included. Disco starts at 38 bytes,
  // and a Geneve header does not count towards that: the wrapped cases turn from this fallback to
  // disco between 45 and 46 bytes in total.
  const packetLooks wg{packetKind::wireGuard, false};
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    packetLooks want;
  } cases[] = {
      {"stun request", stunReq, {packetKind::stun, false}},
      {"stun response", stunResp, {packetKind::stun, false}},
      {"stun with top bits set", topBits, wg},
      {"disco 37 bytes", withDiscoMagic(37), wg},
      {"disco 38 bytes", withDiscoMagic(38), {packetKind::disco, false}},
      {"geneve disco 37 after header", geneve(packet::GeneveProtocolDisco, withDiscoMagic(37)), wg},
      {"geneve disco 38 after header", geneve(packet::GeneveProtocolDisco, withDiscoMagic(38)),
       {packetKind::disco, true}},
      {"geneve wireguard", geneve(packet::GeneveProtocolWireGuard, std::vector<uint8_t>(32, 1)),
       {packetKind::wireGuard, true}},
      {"empty", {}, wg},
  };
  for (const auto& c : cases) EXPECT_EQ(packetLooksLike(c.b), c.want) << c.name;
}

TEST(PackIPPort, Table) {
  // An IPv4-mapped address packs as its 4 IPv4 bytes. The port follows with its low byte first:
  // 4660 is 0x1234, hence 34 12, for 6 bytes in all.
  EXPECT_EQ(packIPPort(netip::MustParseAddrPort("[::ffff:1.2.3.4]:4660")),
            std::string("\x01\x02\x03\x04\x34\x12", 6));
  // An invalid address takes the 16-byte form, filled with zeros. The explicit lengths keep the
  // zero bytes, which would otherwise end the string literal early.
  EXPECT_EQ(packIPPort(netip::AddrPortFrom(netip::Addr(), 1)), std::string(16, '\0') + std::string("\x01\x00", 2));
  // The zone adds nothing to the packed form: 16 address bytes and 2 port bytes make 18.
  EXPECT_EQ(packIPPort(netip::MustParseAddrPort("[fe80::1%eth0]:2")).size(), 18u);
}

TEST(Binding, OpenCloseAndNames) {
  Transport t;
  auto bind = t.conn->Bind();
  EXPECT_EQ(bind->BatchSize(), 128);
  auto r = bind->Open(41641);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, 0) << "relay-only";
  ASSERT_EQ(r->fns.size(), 3u);
  EXPECT_EQ(conn::PrettyName(r->fns[0]), "v4");
  EXPECT_EQ(conn::PrettyName(r->fns[1]), "v6");
  EXPECT_EQ(conn::PrettyName(r->fns[2]), "receiveDERP");
  // A second Open fails while the first is still in force, whatever port it asks for.
  auto again = bind->Open(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Message(), "magicsock: connBind already open");
  EXPECT_FALSE(bind->Close());
  // Closing twice returns no error, and a closed binding can be opened again.
  EXPECT_FALSE(bind->Close());
  EXPECT_TRUE(bind->Open(0).ok());
  EXPECT_FALSE(bind->Close());
}

TEST(Binding, CloseWakesTheRelayReceiveFunction) {
  Transport t;
  auto bind = t.conn->Bind();
  auto r = bind->Open(0);
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> slab(2048);
  std::vector<conn::ReceivedPacket> pkts(1);
  conn::ReceiveResult res;
  // Close may run before or after the thread enters the receive function, and both orders must end
  // in ErrClosed. The thread writes res by reference, so res may be read only after the join.
  std::thread th([&] { res = r->fns[2](slab, pkts); });
  EXPECT_FALSE(bind->Close());
  th.join();
  EXPECT_TRUE(Is(res.err, net::ErrClosed()));
}

TEST(Binding, ParseEndpoint) {
  Transport t;
  auto bind = t.conn->Bind();
  // An odd number of hex digits cannot form whole bytes, so this fails while parsing, before a
  // peer could be looked up.
  auto bad = bind->ParseEndpoint(std::string(63, 'a'));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the parser's own text after the last
  // colon free to vary.
  EXPECT_EQ(bad.err().Message().rfind("magicsock: ParseEndpoint: parse failed on \"" + std::string(63, 'a') + "\": ", 0), 0u)
      << bad.err().Message();
  const key::NodePublic k = NodeKey(5);
  // The key is well formed but belongs to no peer yet, which is a separate error and also leaves
  // one log line. The same string parses once UpsertPeer has added the peer.
  auto unknown = bind->ParseEndpoint(k.UntypedHexString());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err().Message(), "magicsock: ParseEndpoint: unknown peer \"" + k.ShortString() + "\"");
  EXPECT_EQ(t.logs.Count("[unexpected] magicsock: ParseEndpoint: unknown node key=" + k.ShortString()), 1);
  t.conn->UpsertPeer(Node(1, 5, 1));
  auto ok = bind->ParseEndpoint(k.UntypedHexString());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->DstToString(), k.UntypedHexString());
}

// An endpoint the binding did not make.
class foreignEndpoint final : public conn::Endpoint {
 public:
  void ClearSrc() override {}
  netip::Addr DstIP() const override { return {}; }
  std::string DstToBytes() const override { return {}; }
  std::string DstToString() const override { return "foreign"; }
  netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
};

TEST(Binding, SendFailures) {
  Transport t;
  auto bind = t.conn->Bind();
  std::vector<uint8_t> b(64);
  // Both spans view the same 64 bytes. Send counts buffers, so this is a batch of two and the
  // counters below move by 2.
  std::vector<std::span<uint8_t>> bufs = {b, b};
  auto& m = *t.conn->metricsRecord();

  // Metrics() is not reached through this Transport, so its counters are compared as differences,
  // while the socket's own record m is expected to stand at exactly 2.
  const int64_t down0 = Metrics().sendDataNetworkDown->Value();
  const int64_t data0 = Metrics().sendData->Value();
  t.conn->SetNetworkUp(false);
  // The network state wins over the endpoint's type: the same foreign endpoint gives no error when
  // the network is up, as SendToForeignEndpointSendsNothing shows.
  Error err = bind->Send(bufs, std::make_shared<foreignEndpoint>(), 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "magicsock: network down");
  EXPECT_EQ(Metrics().sendDataNetworkDown->Value() - down0, 2);
  EXPECT_EQ(Metrics().sendData->Value() - data0, 2);
  EXPECT_EQ(m.outboundPacketsDroppedErrors.load(), 2);
}

// A socket holder's socket that keeps what is written to it.
class recordingConn final : public nettype::PacketConn {
 public:
  struct write {
    netip::AddrPort to;
    std::vector<uint8_t> b;
  };
  Error Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return net::UDPAddr(netip::AddrPort()); }
  // Reads fail at once as if the socket were closed, so no packet ever arrives through this fake.
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t>) override { return net::ErrClosed(); }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  // The bytes are copied because the span is only lent for the call. Returning the full length
  // makes the write look complete to the caller.
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) override {
    MutexLock l(mu);
    writes.push_back({to, {b.begin(), b.end()}});
    return b.size();
  }
  // Returns a copy made under mu, so a test can look through it while other writes may still come
  // in.
  std::vector<write> Writes() {
    MutexLock l(mu);
    return writes;
  }

 private:
  Mutex mu;
  std::vector<write> writes HOLLIN_GUARDED_BY(mu);
};

// Replaces the holder's socket with pc, whose ownership moves in. Closing the old one and setting
// the new one happen under a single hold of ruc.mu, so nobody who takes that lock finds the holder
// between the two.
void hold(RebindingUDPConn& ruc, nettype::PacketConnPtr pc) {
  MutexLock l(ruc.mu);
  (void)ruc.closeLocked();
  ruc.setConnLocked(std::move(pc), "", nullptr);
}

// Nothing goes out to an endpoint the binding did not make, and the device is told no error.
TEST(Binding, SendToForeignEndpointSendsNothing) {
  Transport t;
  auto rec4 = std::make_shared<recordingConn>(), rec6 = std::make_shared<recordingConn>();
  hold(t.conn->pconn4, rec4);
  hold(t.conn->pconn6, rec6);
  std::vector<uint8_t> b(64);
  std::vector<std::span<uint8_t>> bufs = {b, b};
  auto& m = *t.conn->metricsRecord();
  const int64_t data0 = Metrics().sendData->Value();
  Error err = t.conn->Bind()->Send(bufs, std::make_shared<foreignEndpoint>(), 8);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(m.outboundPacketsDroppedErrors.load(), 0);
  // sendData counts packets handed to Send, not packets delivered: it grows by 2 although neither
  // socket is written to.
  EXPECT_EQ(Metrics().sendData->Value() - data0, 2);
  EXPECT_TRUE(rec4->Writes().empty());
  EXPECT_TRUE(rec6->Writes().empty());
}

// A batched socket that answers every batch as its sender does after switching segmentation
// offload off and sending again: with the resend's outcome inside.
class gsoFallbackBatchConn final : public batching::Conn {
 public:
  // An empty retry means the resend worked; otherwise it is the error the resend ended with.
  explicit gsoFallbackBatchConn(Error retry) : retry_(std::move(retry)) {}
  Error Close() override { return {}; }
  net::AddrPtr LocalAddr() const override {
    return net::UDPAddr(netip::MustParseAddrPort("10.0.0.1:1234"));
  }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t>) override { return net::ErrClosed(); }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort) override { return b.size(); }
  Result<size_t> ReadBatch(std::span<uint8_t>, std::span<batching::ReceivedPacket>) override {
    return net::ErrClosed();
  }
  // Returns an error even when the resend worked. The outcome sits inside the wrapped error, so a
  // caller that merely tests for an error would take a delivered batch for a failed one.
  Error WriteBatchTo(std::span<const std::span<uint8_t>>, netip::AddrPort, const packet::GeneveHeader&,
                     size_t) override {
    batches.fetch_add(1);
    return Errorf("write batch: %w", neterror::NewErrUDPGSODisabled("10.0.0.1:1234", retry_));
  }
  std::atomic<int> batches{0};

 private:
  Error retry_;
};

// A batch delivered by the fallback is a sent batch; only the resend's own error fails it, and
// neither asks for a rebind.
TEST(Binding, SendUDPBatchTakesTheGSOFallbackResult) {
  struct Case {
    const char* name;
    Error retry;
    bool wantSent;
  } cases[] = {
      {"resend worked", Error(), true},
      {"resend failed", ErrnoErr(EPERM), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t;
    auto bc = std::make_shared<gsoFallbackBatchConn>(c.retry);
    hold(t.conn->pconn4, bc);
    std::vector<uint8_t> b(packet::GeneveFixedHeaderLength + 32, 4);
    std::vector<std::span<uint8_t>> bufs = {b, b};
    const int64_t rebinds = Metrics().rebindCalls->Value();
    // Dropping the setup's log lines lets the count below cover this send alone.
    t.logs.Clear();
    auto [sent, err] = t.conn->sendUDPBatch({netip::MustParseAddrPort("192.0.2.1:41641"), {}}, bufs,
                                            packet::GeneveFixedHeaderLength);
    // Exactly one call: the socket has already done its resend, so sendUDPBatch must not send the
    // batch again.
    EXPECT_EQ(bc->batches.load(), 1);
    EXPECT_EQ(sent, c.wantSent);
    EXPECT_EQ(bool(err), !c.wantSent) << err.Message();
    if (c.retry) {
      // The resend's EPERM must still be found through the layers of wrapping.
      EXPECT_TRUE(Is(err, c.retry)) << err.Message();
    }
    EXPECT_EQ(t.logs.Count(
                  "magicsock: disabled UDP GSO on 10.0.0.1:1234, NIC(s) may not support checksum offload"),
              1);
    EXPECT_EQ(Metrics().rebindCalls->Value(), rebinds);
  }
}

// The device answers a lazy endpoint's sender (a cookie reply): the holder follows the source's
// family, and a source without a valid address goes to the IPv4 one.
TEST(Binding, SendToLazyEndpointPicksTheHolder) {
  const packet::VirtualNetworkID vni7 = [] {
    packet::VirtualNetworkID v;
    v.Set(7);
    return v;
  }();
  struct Case {
    const char* name;
    epAddr src;
    bool v6;
  } cases[] = {
      {"invalid source", {netip::AddrPort(), {}}, false},
      {"IPv4 source", {netip::MustParseAddrPort("192.0.2.1:5"), {}}, false},
      {"IPv6 source", {netip::MustParseAddrPort("[2001:db8::1]:5"), {}}, true},
      {"IPv4 source with a VNI", {netip::MustParseAddrPort("192.0.2.1:6"), vni7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t;
    auto rec4 = std::make_shared<recordingConn>(), rec6 = std::make_shared<recordingConn>();
    hold(t.conn->pconn4, rec4);
    hold(t.conn->pconn6, rec6);
    const std::vector<uint8_t> msg = {3, 0, 0, 0, 0xC0, 0xFF, 0xEE};  // a cookie reply's start
    // Each buffer starts with room for a Geneve header, and the message begins at the offset given
    // to Send.
    std::vector<uint8_t> b1(packet::GeneveFixedHeaderLength), b2(packet::GeneveFixedHeaderLength);
    b1.insert(b1.end(), msg.begin(), msg.end());
    // The second message is the first one reversed, so swapped or repeated packets would show up.
    b2.insert(b2.end(), msg.rbegin(), msg.rend());
    std::vector<std::span<uint8_t>> bufs = {b1, b2};
    auto& m = *t.conn->metricsRecord();
    const int64_t dropped0 = m.outboundPacketsDroppedErrors.load();

    Error err = t.conn->Bind()->Send(bufs, std::make_shared<lazyEndpoint>(t.conn.get(), nullptr, c.src),
                                     packet::GeneveFixedHeaderLength);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m.outboundPacketsDroppedErrors.load(), dropped0);
    auto got = (c.v6 ? rec6 : rec4)->Writes();
    EXPECT_TRUE((c.v6 ? rec4 : rec6)->Writes().empty());
    ASSERT_EQ(got.size(), 2u);
    std::vector<uint8_t> want1(msg), want2(msg.rbegin(), msg.rend());
    // With a VNI the reserved room is filled and sent: 8 header bytes and 7 message bytes make 15.
    // Without one, just the 7 message bytes go out.
    if (c.src.vni.IsSet()) {
      want1 = geneve(packet::GeneveProtocolWireGuard, want1, 7);
      want2 = geneve(packet::GeneveProtocolWireGuard, want2, 7);
    }
    EXPECT_EQ(got[0].to, c.src.ap);
    EXPECT_EQ(got[0].b, want1);
    EXPECT_EQ(got[1].to, c.src.ap);
    EXPECT_EQ(got[1].b, want2);
  }
}

// A UDP socket that sends datagrams to the magic socket's IPv4 port.
struct sender {
  explicit sender(uint16_t to) : dst(netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), to)) {
    // Port 0 lets the system pick a free port, which addr() then reports as the source the
    // receiver will see.
    auto c = net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(c.ok());
    if (c.ok()) conn = *c;
  }
  void send(const std::vector<uint8_t>& b) { ASSERT_TRUE(conn->WriteToUDPAddrPort(b, dst).ok()); }
  netip::AddrPort addr() const { return conn->LocalAddrPort(); }
  netip::AddrPort dst;
  std::shared_ptr<net::UDPConn> conn;
};

TEST(Binding, UDPReceiveSkipsDiscoSTUNAndKeylessWireGuard) {
  Transport::Config cfg;
  // With real sockets Open reports a nonzero port, which the sender needs as its destination.
  cfg.relayOnly = false;
  cfg.listener = std::make_shared<LoopbackListener>(std::vector<std::string>{"udp6"});
  Transport t(cfg);
  ASSERT_TRUE(t.conn);
  auto bind = t.conn->Bind();
  auto r = bind->Open(0);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->port, 0);
  sender s(r->port);

  // The source, with a VNI, belongs to peer 1.
  t.conn->UpsertPeer(Node(1, 1, 1));
  const packet::VirtualNetworkID vni = [] {
    packet::VirtualNetworkID v;
    v.Set(7);
    return v;
  }();
  {
    MutexLock l(t.conn->mu);
    // The mapping is keyed by address and VNI together. The packets below match it because
    // geneve() uses VNI 7 by default.
    t.conn->peers.setNodeKeyForEpAddr(epAddr{s.addr(), vni}, NodeKey(1));
  }
  // Shaped like a WireGuard handshake initiation, with type byte 1 and a length of 148. The Geneve
  // header brings it to 156.
  std::vector<uint8_t> init(148, 0);
  init[0] = 1;
  auto wrapped = geneve(packet::GeneveProtocolWireGuard, init);
  ASSERT_EQ(wrapped.size(), 156u);

  s.send(Bytes({0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  s.send(withDiscoMagic(80));
  s.send(wrapped);  // no private key yet: dropped
  std::vector<uint8_t> slab(65536);
  std::vector<conn::ReceivedPacket> pkts(128);
  conn::ReceiveResult res;
  // One call has to pass over the unwanted packets and keep waiting, since it returns only with
  // something for the device or an error.
  std::thread th([&] { res = r->fns[0](slab, pkts); });
  // The STUN packet goes to the net checker instead of the device. Waiting for it shows that the
  // reader is at work before the key is set.
  EXPECT_TRUE(Eventually([&] { return t.nc.STUNPackets() == 1; }));
  ASSERT_FALSE(t.conn->SetPrivateKey(PrivKey(9)));
  s.send(wrapped);
  th.join();
  ASSERT_FALSE(res.err);
  ASSERT_EQ(res.n, 1);
  // The packet stays where it was received in the slab: the payload starts after the 8-byte header
  // and is 148 bytes long.
  EXPECT_EQ(pkts[0].Offset, 8);
  EXPECT_EQ(pkts[0].Size, 148);
  auto* lazy = dynamic_cast<lazyEndpoint*>(pkts[0].Endpoint.get());
  ASSERT_NE(lazy, nullptr);
  ASSERT_NE(lazy->maybeEP(), nullptr);
  EXPECT_EQ(lazy->maybeEP()->publicKey(), NodeKey(1));
  EXPECT_EQ(lazy->src(), (epAddr{s.addr(), vni}));
  auto& m = *t.conn->metricsRecord();
  EXPECT_EQ(m.inboundPacketsPeerRelayIPv4Total.load(), 1);
  // The byte counter includes the Geneve header, 148 + 8 = 156. Traffic with a VNI counts as peer
  // relay and leaves the direct IPv4 counter at 0.
  EXPECT_EQ(m.inboundBytesPeerRelayIPv4Total.load(), 156);
  EXPECT_EQ(m.inboundPacketsIPv4Total.load(), 0);
  EXPECT_FALSE(bind->Close());
}

TEST(Binding, FromPeer) {
  Transport t;
  t.conn->UpsertPeer(Node(1, 1, 1));
  t.conn->UpsertPeer(Node(2, 2, 2));
  std::shared_ptr<endpoint> e1;
  {
    MutexLock l(t.conn->mu);
    // The shared pointer is taken under mu and keeps the endpoint alive after the lock is
    // released.
    e1 = t.conn->peers.endpointForNodeKey(NodeKey(1))->shared_from_this();
  }
  const epAddr src{netip::MustParseAddrPort("192.0.2.1:5"), {}};
  // Returns the key, not the endpoint pointer, because the pointer is only looked up and used
  // while mu is held.
  auto owner = [&]() -> std::optional<key::NodePublic> {
    MutexLock l(t.conn->mu);
    endpoint* e = t.conn->peers.endpointForEpAddr(src);
    if (!e) return std::nullopt;
    return e->publicKey();
  };
  {
    MutexLock l(t.conn->mu);
    t.conn->peers.setNodeKeyForEpAddr(src, NodeKey(1));
  }
  lazyEndpoint le(t.conn.get(), e1, src);
  // The key matches the endpoint already held, so the mapping stays and nothing is logged.
  le.FromPeer(NodeKey(1).Raw32());
  EXPECT_EQ(owner(), NodeKey(1));
  EXPECT_EQ(t.logs.Count("lazyEndpoint.FromPeer"), 0);
  // Another known peer's key moves src from peer 1 to peer 2, with one log line.
  le.FromPeer(NodeKey(2).Raw32());
  EXPECT_EQ(owner(), NodeKey(2));
  EXPECT_EQ(t.logs.Count("magicsock: lazyEndpoint.FromPeer(" + NodeKey(2).ShortString() + ") setting epAddr(" +
                         src.String() + ") in peerMap for node("),
            1);
  // Key 99 belongs to no peer, so src stays with peer 2 and the log count remains at 1 from the
  // move before.
  le.FromPeer(NodeKey(99).Raw32());
  EXPECT_EQ(owner(), NodeKey(2));
  EXPECT_EQ(t.logs.Count("lazyEndpoint.FromPeer"), 1);
}

}  // namespace
}  // namespace hollin::magicsock::testing
