// Tables of cases leave their trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/net/io.h"
#include "base/strconv.h"
#include "base/task.h"
#include "disco/disco.h"
#include "net/cvtun/cvtun.h"
#include "net/cvtun/gso_testpackets.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/header.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/filter/filter.h"

namespace hollin::cvtun {
namespace {

using filter::Response;
using netip::Addr;
using netip::Prefix;

Addr A(const char* s) { return netip::MustParseAddr(s); }
Prefix P(const char* s) { return netip::MustParsePrefix(s); }

// ---- packets ----

// Writes the IPv4 header checksum and the TCP/UDP/ICMP checksums of b.
void FixChecksums(Bytes& b) {
  const bool v4 = (b[0] >> 4) == 4;
  const size_t ihl = v4 ? size_t(b[0] & 15) * 4 : 40;
  const uint8_t proto = v4 ? b[9] : b[6];
  if (v4) {
    checksum::Store16(&b[10], 0);
    checksum::Store16(&b[10], checksum::Checksum(std::span(b).first(ihl)));
  }
  std::span<uint8_t> t = std::span(b).subspan(ihl);
  size_t csum = proto == 6 ? 16 : proto == 17 ? 6 : 2;
  if (proto != 6 && proto != 17 && proto != 1 && proto != 58) return;
  checksum::Store16(&t[csum], 0);
  uint16_t init = 0;
  if (proto != 1) {
    std::span<const uint8_t> src = v4 ? std::span(b).subspan(12, 4) : std::span(b).subspan(8, 16);
    std::span<const uint8_t> dst = v4 ? std::span(b).subspan(16, 4) : std::span(b).subspan(24, 16);
    init = checksum::PseudoHeaderSum(proto, src, dst, uint32_t(t.size()));
  }
  checksum::Store16(&t[csum], checksum::Checksum(t, init));
}

// A packet from src:sport to dst:dport with correct checksums. TCP gets flags; ICMP gets sport
// as its type and the payload after an identifier 0x1234 and sequence 7.
Bytes Pkt(uint8_t proto, const char* src, uint16_t sport, const char* dst, uint16_t dport,
          uint8_t flags = packet::TCPSyn, Bytes payload = {}) {
  Addr s = A(src), d = A(dst);
  Bytes t;
  if (proto == 6) {
    t.assign(20, 0);
    t[12] = 0x50;
    t[13] = flags;
  } else if (proto == 1 || proto == 58) {
    t = {uint8_t(sport), 0, 0, 0, 0x12, 0x34, 0, 7};
  } else if (proto == 17) {
    t.assign(8, 0);
  }
  if (proto == 6 || proto == 17) {
    checksum::Store16(&t[0], sport);
    checksum::Store16(&t[2], dport);
  }
  t.insert(t.end(), payload.begin(), payload.end());
  if (proto == 17) checksum::Store16(&t[4], uint16_t(t.size()));
  Bytes b;
  if (s.Is4()) {
    b.assign(20, 0);
    b[0] = 0x45;
    b[4] = 0xab;
    b[5] = 0xcd;
    b[8] = 64;
    b[9] = proto;
    auto sa = s.As4(), da = d.As4();
    std::copy(sa.begin(), sa.end(), b.begin() + 12);
    std::copy(da.begin(), da.end(), b.begin() + 16);
    b.insert(b.end(), t.begin(), t.end());
    checksum::Store16(&b[2], uint16_t(b.size()));
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    b[1] = 0x0a;  // flow label 0xabcde
    b[2] = 0xbc;
    b[3] = 0xde;
    b[6] = proto;
    b[7] = 64;
    auto sa = s.As16(), da = d.As16();
    std::copy(sa.begin(), sa.end(), b.begin() + 8);
    std::copy(da.begin(), da.end(), b.begin() + 24);
    b.insert(b.end(), t.begin(), t.end());
    checksum::Store16(&b[4], uint16_t(b.size() - 40));
  }
  FixChecksums(b);
  return b;
}

Bytes CVMP(const char* src, const char* dst, Bytes payload) {
  Addr s = A(src);
  Bytes b = Pkt(99, src, 0, dst, 0, 0, payload);
  (void)s;
  return b;
}

Bytes DiscoPayload(const key::DiscoPublic& k) {
  Bytes p(62 + 16, 0x55);
  std::memcpy(p.data(), disco::Magic.data(), disco::Magic.size());
  std::memcpy(p.data() + disco::SenderKeyOffset, k.Raw32().data(), disco::KeyLen);
  return p;
}

key::DiscoPublic DiscoKey(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  raw.fill(fill);
  return key::DiscoPublicFromRaw32(raw);
}


// ---- a device that yields given batches and records writes ----

class TestTUN final : public tun::Device {
 public:
  int BatchSize() override { return 128; }
  Error Close() override {
    if (closed_.Close()) {
      reads_.Close();
      events_.Close();
    }
    return {};
  }
  Chan<tun::Event> Events() override { return events_; }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override { return std::string("TestTUN"); }
  int File() override { return -1; }
  tun::Batch Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) override {
    auto batch = reads_.Recv();
    if (!batch) return {0, net::ErrEOF()};
    if (batch->empty()) return {0, readErr()};
    size_t off = 64;
    int n = 0;
    for (const Bytes& b : *batch) {
      std::memcpy(slab.data() + off, b.data(), b.size());
      packets[n++] = {int64_t(off), int64_t(b.size())};
      off += b.size() + 64;
    }
    return {n, {}};
  }
  tun::Batch Write(std::span<const std::span<uint8_t>> bufs, int offset,
                   tun::PeerKey) override {
    if (closed_.Closed()) return {0, ErrDeviceClosed()};
    MutexLock l(mu_);
    for (const auto& b : bufs) written_.emplace_back(b.begin() + offset, b.end());
    if (failWrites) return {0, NewError("write failed")};
    return {int(bufs.size()), {}};
  }

  void Yield(std::vector<Bytes> batch) { reads_.Send(std::move(batch)); }
  // An empty batch makes Read fail.
  static Error readErr() {
    static const Error e = NewError("read failed");
    return e;
  }
  std::vector<Bytes> Written() {
    MutexLock l(mu_);
    return written_;
  }
  void Clear() {
    MutexLock l(mu_);
    written_.clear();
  }
  std::atomic<bool> failWrites{false};

 private:
  Chan<std::vector<Bytes>> reads_ = Chan<std::vector<Bytes>>::Unbounded();
  Chan<tun::Event> events_;
  Signal closed_;
  Mutex mu_;
  std::vector<Bytes> written_ HOLLIN_GUARDED_BY(mu_);
};

// ---- counters ----

const char* const kCounters[] = {
    "cvtun_in_from_wg",       "cvtun_in_from_wg_drop",       "cvtun_in_from_wg_drop_filter",
    "cvtun_in_from_wg_drop_self_disco", "cvtun_out_to_wg",   "cvtun_out_to_wg_drop",
    "cvtun_out_to_wg_drop_filter", "cvtun_out_to_wg_drop_self_disco", "cvtun_out_to_wg_drop_cvmp",
    "cvtun_in_from_wg_reply_drop"};

std::map<std::string, int64_t> Snap() {
  std::map<std::string, int64_t> m;
  for (auto* mt : clientmetric::Metrics()) m[mt->Name()] = mt->Value();
  return m;
}

std::map<std::string, int64_t> Delta(const std::map<std::string, int64_t>& before) {
  auto now = Snap();
  std::map<std::string, int64_t> d;
  for (const char* n : kCounters)
    if (int64_t v = now[n] - before.at(n); v != 0) d[n] = v;
  return d;
}

int64_t DropCount(metrics::MultiLabelMap<usermetric::DropLabels>& m, const char* reason) {
  auto v = m.Get(usermetric::DropLabels{reason});
  if (!v) return 0;
  return std::stoll(v->String());
}

const std::vector<Prefix> kLocal = {P("100.64.0.0/10"), P("fd7a:115c:a1e0::/48")};

std::shared_ptr<const filter::Filter> SSHOnly() {
  vellcfg::FilterRule r;
  r.SrcIPs = {"100.64.0.1", "fd7a:115c:a1e0::1"};
  r.DstPorts = {{"*", std::nullopt, {22, 22}}};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  EXPECT_FALSE(err);
  return filter::New(ms, nullptr, &kLocal, nullptr, nullptr, Discard());
}

// ---- the fixture ----

struct Fixture {
  explicit Fixture(bool fake = false, Clock* clock = nullptr) {
    std::unique_ptr<tun::Device> d;
    if (fake) {
      d = NewFake();
    } else {
      auto t = std::make_unique<TestTUN>();
      dev = t.get();
      d = std::move(t);
    }
    w = Wrapper::Wrap(LineLogf([this](std::string_view l) {
                        MutexLock lk(mu);
                        lines.emplace_back(l);
                      }),
                      std::move(d), reg, bus, WrapOptions{clock});
  }
  ~Fixture() {
    (void)w->Close();
    w.reset();
    bus.Close();
  }
  // One Read as the WireGuard reader does it.
  tun::Batch Read() { return w->Read(slab, packets); }
  Bytes Packet(int i) const {
    return Bytes(slab.begin() + packets[i].Offset,
                 slab.begin() + packets[i].Offset + packets[i].Size);
  }
  // Write with the device's 16 bytes of headroom.
  tun::Batch Write(std::vector<Bytes> pkts, const key::NodePublic& peer = {}) {
    bufs.clear();
    for (auto& p : pkts) {
      Bytes b(16, 0);
      b.insert(b.end(), p.begin(), p.end());
      bufs.push_back(std::move(b));
    }
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    return w->Write(spans, 16, peer.Raw32());
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu);
    return lines;
  }

  usermetric::Registry reg;
  eventbus::Bus bus = eventbus::New();
  TestTUN* dev = nullptr;
  std::unique_ptr<Wrapper> w;
  Bytes slab = Bytes(65536 + 128);
  std::vector<tun::ReadPacket> packets = std::vector<tun::ReadPacket>(128);
  std::vector<Bytes> bufs;
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);
};

// ---- lifecycle ----

TEST(Wrapper, ReadAwaitsStartAndCloseReleasesIt) {
  FakeClock clock;
  Fixture f(true, &clock);
  Signal done;
  tun::Batch got;
  Go("reader", [&] {
    got = f.Read();
    done.Close();
  });
  for (int i = 1; i <= 3; ++i) {
    // Each fake second yields one line, once the reader waits on the clock.
    EXPECT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); }));
    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Eventually([&] { return f.Lines().size() == size_t(i); }));
  }
  for (const auto& l : f.Lines()) EXPECT_EQ(l, "cvtun: cvtun: awaiting Wrapper.Start call");
  EXPECT_FALSE(f.w->Close());
  done.Wait();
  EXPECT_EQ(got.n, 0);
  EXPECT_TRUE(Is(got.err, net::ErrEOF()));
  auto again = f.Read();
  EXPECT_EQ(again.n, 0);
  EXPECT_TRUE(Is(again.err, net::ErrEOF()));
  EXPECT_FALSE(f.w->Close());  // a second Close is no error
}

TEST(Wrapper, QueuedItemIsDeliveredBeforeEOF) {
  Fixture f;
  Bytes p = Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22);
  ASSERT_FALSE(f.w->InjectOutbound(p));
  f.w->Start();
  (void)f.w->Close();
  auto b = f.Read();
  ASSERT_EQ(b.n, 1);
  EXPECT_EQ(f.Packet(0), p);
  EXPECT_TRUE(Is(f.Read().err, net::ErrEOF()));
}

TEST(WrapperDeathTest, StartMisuseAborts) {
  // The process has task and timer threads by now: re-execute rather than fork from them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Fixture f(true);
        f.w->Start();
        f.w->Start();
      },
      "Start called twice");
  EXPECT_DEATH(
      {
        Fixture f(true);
        (void)f.w->Close();
        f.w->Start();
      },
      "Start called after Close");
}

TEST(Wrapper, FakeTUNAndInboundInjectionsFailAfterClose) {
  Fixture f(true);
  EXPECT_EQ(f.w->Name().value(), "FakeTUN");
  EXPECT_EQ(f.w->MTU().value(), 1500);
  Bytes p = Pkt(6, "100.64.0.1", 1000, "100.64.0.2", 22);
  EXPECT_FALSE(f.w->InjectInboundCopy(p));
  (void)f.w->Close();
  EXPECT_TRUE(Is(f.w->InjectInboundCopy(p), ErrDeviceClosed()));
  auto pool = PacketBufferPool::New(1400);
  Bytes slab(2000);
  EXPECT_TRUE(Is(f.w->InjectInboundPacketBuffer(pool->Get(p), slab), ErrDeviceClosed()));
  EXPECT_EQ(pool->Outstanding(), 0);
  tun::Device* fake = f.w->Unwrap();
  Bytes b(16 + p.size());
  std::span<uint8_t> one[1] = {b};
  EXPECT_TRUE(Is(fake->Write(one, 16, std::array<uint8_t, 32>{}).err, ErrDeviceClosed()));
  EXPECT_TRUE(IsFakeTUN(fake));
}

// ---- outbound, device reads ----

TEST(Wrapper, OutboundTable) {
  const auto self = DiscoKey(7);
  struct Case {
    const char* name;
    Bytes pkt;
    bool noFilter = false;
    bool disableFilter = false;
    Response engineHook = Response::Accept;
    bool accepted;
    std::map<std::string, int64_t> counters;
    const char* userReason = nullptr;
    Bytes echoReply;  // expected InjectInboundCopy
  };
  Bytes echo4 = Pkt(1, "100.64.0.2", 8, "100.100.100.100", 0, 0, {1, 2, 3});
  Bytes reply4 = Pkt(1, "100.100.100.100", 0, "100.64.0.2", 0, 0, {1, 2, 3});
  reply4[4] = 0x54, reply4[5] = 0x32;  // ID 0xabcd inverted
  FixChecksums(reply4);
  Bytes echo6 = Pkt(58, "fd7a:115c:a1e0::2", 128, "fd7a:115c:a1e0::53", 0, 0, {9});
  Bytes reply6 = Pkt(58, "fd7a:115c:a1e0::53", 129, "fd7a:115c:a1e0::2", 0, 0, {9});
  reply6[1] = 0x05, reply6[2] = 0x43, reply6[3] = 0x21;  // flow label 0xabcde inverted
  FixChecksums(reply6);
  Bytes tcp = Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22);
  std::vector<Case> cases = {
      {"echo to service v4", echo4, false, false, Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}}, nullptr, reply4},
      {"echo to service v6", echo6, false, false, Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}}, nullptr, reply6},
      {"echo elsewhere", Pkt(1, "100.64.0.2", 8, "100.64.0.1", 0), false, false,
       Response::Accept, true, {{"cvtun_out_to_wg", 1}}},
      {"cvmp from device", CVMP("100.64.0.2", "100.64.0.1", Bytes(9, 'p')), false, false,
       Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}, {"cvtun_out_to_wg_drop_cvmp", 1}}},
      {"self disco", Pkt(17, "100.64.0.2", 41641, "100.64.0.1", 41641, 0, DiscoPayload(self)),
       false, false, Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1},
        {"cvtun_out_to_wg_drop_self_disco", 1}}},
      {"other disco", Pkt(17, "100.64.0.2", 41641, "100.64.0.1", 41641, 0, DiscoPayload(DiscoKey(8))),
       false, false, Response::Accept, true, {{"cvtun_out_to_wg", 1}}},
      {"no filter", tcp, true, false, Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}}},
      {"refused, named reason", Pkt(17, "100.64.0.2", 1, "224.0.0.1", 2), false, false,
       Response::Accept, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}, {"cvtun_out_to_wg_drop_filter", 1}},
       "multicast"},
      {"engine hook drops", tcp, false, false, Response::DropSilently, false,
       {{"cvtun_out_to_wg", 1}, {"cvtun_out_to_wg_drop", 1}}},
      {"disableFilter passes", CVMP("100.64.0.2", "100.64.0.1", Bytes(9, 'p')), true, true,
       Response::Accept, true, {{"cvtun_out_to_wg", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w->Start();
    f.w->SetDiscoKey(self);
    if (!c.noFilter) f.w->SetFilter(SSHOnly());
    f.w->disableFilter = c.disableFilter;
    Response hr = c.engineHook;
    f.w->PreFilterPacketOutboundToWireGuardEngineIntercept.Set(
        [hr](packet::Parsed&, Wrapper&) { return hr; });
    std::vector<uint8_t> paths;
    f.w->InstallCaptureHook([&](uint8_t path, Time, std::span<const uint8_t>,
                                const packet::CaptureMeta&) { paths.push_back(path); });
    const int64_t multicastBefore = DropCount(f.reg.DroppedPacketsOutbound(), "multicast");
    auto before = Snap();
    f.dev->Yield({c.pkt});
    auto b = f.Read();
    EXPECT_FALSE(b.err);
    ASSERT_EQ(b.n, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(f.Packet(0), c.pkt);
    }
    EXPECT_EQ(Delta(before), c.counters);
    EXPECT_EQ(paths, std::vector<uint8_t>{CaptureFromLocal});
    EXPECT_EQ(DropCount(f.reg.DroppedPacketsOutbound(), "multicast") - multicastBefore,
              c.userReason ? 1 : 0);
    auto written = f.dev->Written();
    if (!c.echoReply.empty()) {
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(HexEncode(written[0]), HexEncode(c.echoReply));
      gsotest::ExpectScapyAgrees({{c.name[10] == 'v' && c.name[13] == '4' ? "echo4" : "echo6", written[0]}}, "cvtun");
    } else {
      EXPECT_TRUE(written.empty());
    }
  }
}

TEST(Wrapper, OutboundHookOrderAndJailedFilter) {
  Fixture f;
  f.w->Start();
  std::vector<std::string> order;
  auto mark = [&](const char* n, Response r) {
    return [&order, n, r](packet::Parsed&, Wrapper&) {
      order.push_back(n);
      return r;
    };
  };
  f.w->PreFilterPacketOutboundToWireGuardNetstackIntercept.Set(
      [&](packet::Parsed&, Wrapper&, InboundBatch* b) {
        order.push_back("netstack");
        return std::pair{Response::Accept, b};
      });
  f.w->PreFilterPacketOutboundToWireGuardEngineIntercept.Set(mark("engine", Response::Accept));
  f.w->PreFilterPacketOutboundToWireGuardAppConnectorIntercept.Set(mark("appc", Response::Accept));
  f.w->PostFilterPacketOutboundToWireGuard.Set(mark("post", Response::Accept));
  // The normal filter accepts anything outbound; the jailed one is never reached without a
  // table.
  f.w->SetFilter(SSHOnly());
  f.dev->Yield({Pkt(6, "100.64.0.2", 1000, "100.64.0.9", 80)});
  ASSERT_EQ(f.Read().n, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"netstack", "engine", "appc", "post"}));

  // A jailed peer with no jailed filter: Drop.
  routemanager::PeerRoute jailed;
  jailed.Jailed = true;
  auto table = std::make_shared<const routemanager::PeerRouteTable>(
      std::vector<std::pair<Prefix, routemanager::PeerRoute>>{{P("100.64.0.9/32"), jailed}});
  f.w->SetPeerRoutes(A("100.64.0.2"), Addr(), table);
  order.clear();
  f.dev->Yield({Pkt(6, "100.64.0.2", 1000, "100.64.0.9", 80), Pkt(6, "100.64.0.2", 1000, "100.64.0.8", 80)});
  auto b = f.Read();
  ASSERT_EQ(b.n, 1);
  EXPECT_EQ(f.Packet(0)[19], 8);
  f.w->SetJailedFilter(SSHOnly());
  f.dev->Yield({Pkt(6, "100.64.0.2", 1000, "100.64.0.9", 80)});
  EXPECT_EQ(f.Read().n, 1);
}

TEST(Wrapper, DeviceReadErrorIsReturned) {
  Fixture f;
  f.w->Start();
  f.dev->Yield({});
  auto b = f.Read();
  EXPECT_EQ(b.n, 0);
  EXPECT_TRUE(Is(b.err, TestTUN::readErr()));
}

// ---- outbound, injected ----

TEST(Wrapper, InjectedPath) {
  Fixture f;
  f.w->Start();
  // No filter at all: injected packets are never refused.
  auto pool = PacketBufferPool::New(1400);
  std::vector<uint8_t> paths;
  f.w->InstallCaptureHook([&](uint8_t path, Time, std::span<const uint8_t>,
                              const packet::CaptureMeta&) { paths.push_back(path); });
  routemanager::PeerRoute masq;
  masq.MasqAddr4 = A("100.99.0.2");
  auto table = std::make_shared<const routemanager::PeerRouteTable>(
      std::vector<std::pair<Prefix, routemanager::PeerRoute>>{{P("100.64.0.1/32"), masq}});
  f.w->SetPeerRoutes(A("100.64.0.2"), Addr(), table);
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> counted;
  f.w->SetConnectionCounter([&](ipproto::Proto, netip::AddrPort s, netip::AddrPort d, uint64_t,
                                uint64_t, bool recv) {
    if (!recv) counted.push_back({s, d});
  });
  auto before = Snap();
  Bytes p = Pkt(17, "100.64.0.2", 5000, "100.64.0.1", 53, 0, {1, 2, 3, 4});
  ASSERT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(p)));
  EXPECT_EQ(pool->Outstanding(), 1);
  auto b = f.Read();
  ASSERT_EQ(b.n, 1);
  EXPECT_EQ(f.packets[0].Offset, 64);
  EXPECT_EQ(pool->Outstanding(), 0);
  Bytes out = f.Packet(0);
  EXPECT_EQ(netip::AddrFrom4({out[12], out[13], out[14], out[15]}), A("100.99.0.2"));
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].first.Addr(), A("100.99.0.2"));  // counted after the mapping
  EXPECT_EQ(paths, std::vector<uint8_t>{CaptureSynthesizedToPeer});
  EXPECT_EQ(Delta(before), (std::map<std::string, int64_t>{{"cvtun_out_to_wg", 1}}));
  gsotest::ExpectScapyAgrees({{"snat_udp", out}}, "cvtun");

  // The packet was recorded as a flow: the reply from the peer passes a filter with no rules.
  f.w->SetFilter(filter::New({}, nullptr, &kLocal, nullptr, nullptr, Discard()));
  f.w->SetPeerRoutes(Addr(), Addr(), nullptr);
  ASSERT_FALSE(f.w->InjectOutbound(Pkt(17, "100.64.0.2", 5001, "100.64.0.1", 53)));
  ASSERT_EQ(f.Read().n, 1);
  f.dev->Clear();
  EXPECT_EQ(f.Write({Pkt(17, "100.64.0.1", 53, "100.64.0.2", 5001)}).n, 1);

  // Empty and oversized buffers.
  EXPECT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get({})));
  EXPECT_EQ(pool->Outstanding(), 0);
  Bytes big(65496);
  EXPECT_TRUE(Is(f.w->InjectOutboundPacketBuffer(pool->Get(big)), ErrPacketTooBig()));
  EXPECT_EQ(pool->Outstanding(), 0);
  EXPECT_EQ(pool->OneOffs(), 1);
}

TEST(Wrapper, BlockedInjectorsAreReleasedByClose) {
  auto pool = PacketBufferPool::New(1400);
  Fixture f;
  Bytes p = Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22);
  for (size_t i = 0; i < kOutboundQueue; ++i)
    ASSERT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(p)));
  // The queue is full: these wait, with Read not started.
  WaitGroup wg;
  std::atomic<int> returned{0};
  for (int i = 0; i < 2; ++i) {
    wg.Go("injector", [&] {
      EXPECT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(p)));
      returned++;
    });
  }
  EXPECT_TRUE(Eventually([&] { return pool->Outstanding() == int64_t(kOutboundQueue) + 2; }));
  EXPECT_EQ(returned.load(), 0);
  (void)f.w->Close();
  wg.Wait();
  EXPECT_EQ(returned.load(), 2);
  // Queued items still hold their buffers until Read takes them, in batches.
  EXPECT_EQ(pool->Outstanding(), int64_t(kOutboundQueue));
  int64_t got = 0;
  for (auto b = f.Read(); b.n > 0; b = f.Read()) got += b.n;
  EXPECT_EQ(got, int64_t(kOutboundQueue));
  EXPECT_EQ(pool->Outstanding(), 0);
}

TEST(Wrapper, ReadGathersQueuedInjectionsInOrder) {
  Fixture f;
  f.w->Start();
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 5; ++i) {
    sent.push_back(Pkt(6, "100.64.0.2", 1000 + i, "100.64.0.1", 22));
    ASSERT_FALSE(f.w->InjectOutbound(sent.back()));
  }
  // A device batch behind them waits for the next Read.
  Bytes dev = Pkt(6, "100.64.0.2", 2000, "100.64.0.1", 22);
  f.w->SetFilter(SSHOnly());
  auto b = f.Read();
  ASSERT_EQ(b.n, 5);
  int64_t next = 64;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.packets[i].Offset, next);
    EXPECT_EQ(f.Packet(i), sent[i]);
    next = f.packets[i].Offset + f.packets[i].Size + 64;
  }
  f.dev->Yield({dev});
  b = f.Read();
  ASSERT_EQ(b.n, 1);
  EXPECT_EQ(f.Packet(0), dev);
}

// The device's hand-over function as a test sees it: the packets, in order; a hand-over may be
// held at a gate.
struct directReader {
  Mutex mu;
  std::vector<Bytes> got HOLLIN_GUARDED_BY(mu);
  Signal gate = [] {
    Signal s;
    s.Close();
    return s;
  }();
  std::atomic<bool> inside{false}, finished{false};
  std::atomic<int> calls{0};
  size_t slots = 1;  // packets one hand-over takes
  size_t slabSize = 65536 + 128;

  tun::Reader::Direct fn() {
    return [this](size_t, const tun::Reader::Fill& fill) {
      inside = true;
      calls++;
      Bytes slab(slabSize);
      std::vector<tun::ReadPacket> pkts(slots);
      tun::Batch b = fill(slab, pkts);
      for (int i = 0; i < b.n; i++) {
        MutexLock l(mu);
        got.emplace_back(slab.begin() + pkts[i].Offset,
                         slab.begin() + pkts[i].Offset + pkts[i].Size);
      }
      gate.Wait();
      finished = true;
    };
  }
  std::vector<Bytes> Got() {
    MutexLock l(mu);
    return got;
  }
};

// An injected packet goes to the device on the injecting thread only while nothing is queued or
// in Read's hands; the order holds across both ways and nothing is lost.
TEST(Wrapper, DirectHandOverOnlyWithNothingWaiting) {
  Fixture f;
  f.w->Start();
  auto pool = PacketBufferPool::New(1400);
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 7; ++i) sent.push_back(Pkt(6, "100.64.0.2", 1000 + i, "100.64.0.1", 22));
  auto inject = [&](size_t i) {
    ASSERT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(sent[i])));
  };
  std::vector<Bytes> read;
  auto readOnce = [&] {
    auto b = f.Read();
    for (int k = 0; k < b.n; ++k) read.push_back(f.Packet(k));
  };
  directReader d;
  inject(0);
  inject(1);
  f.w->SetDirect(d.fn());
  inject(2);  // two ahead of it
  EXPECT_EQ(f.w->OutboundPending(), 3);
  readOnce();
  inject(3);  // taken, but the device may still be at them
  readOnce();
  EXPECT_EQ(read, std::vector<Bytes>(sent.begin(), sent.begin() + 4));
  std::thread waiting(readOnce);
  ASSERT_TRUE(Eventually([&] { return f.w->OutboundPending() == 0; }));
  inject(4);
  inject(5);
  EXPECT_EQ(d.Got(), std::vector<Bytes>(sent.begin() + 4, sent.begin() + 6));
  f.w->SetDirect(nullptr);
  inject(6);
  waiting.join();
  EXPECT_EQ(read, (std::vector<Bytes>{sent[0], sent[1], sent[2], sent[3], sent[6]}));
  EXPECT_EQ(d.Got().size(), 2u);
  EXPECT_EQ(pool->Outstanding(), 0);
}

// The reader's empty function waits for a hand-over in progress; after Close nothing is handed
// over and the buffer goes back.
TEST(Wrapper, DirectHandOverInProgressHoldsTheReaderEnd) {
  Fixture f;
  f.w->Start();
  auto pool = PacketBufferPool::New(1400);
  Bytes p = Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22);
  directReader d;
  d.gate = Signal();
  f.w->SetDirect(d.fn());
  std::thread injector([&] { EXPECT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(p))); });
  ASSERT_TRUE(Eventually([&] { return d.inside.load(); }));
  (void)f.w->Close();
  std::atomic<bool> ended{false};
  bool finishedFirst = false;
  std::thread end([&] {
    f.w->SetDirect(nullptr);
    finishedFirst = d.finished.load();
    ended = true;
  });
  EXPECT_FALSE(ended.load());
  d.gate.Close();
  end.join();
  injector.join();
  EXPECT_TRUE(finishedFirst);
  EXPECT_EQ(d.Got(), std::vector<Bytes>{p});
  f.w->SetDirect(d.fn());
  EXPECT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(p)));
  EXPECT_EQ(d.Got().size(), 1u);
  EXPECT_EQ(pool->Outstanding(), 0);
}

// A run of packets goes over in hand-overs of as many as one read holds, in order, each one
// captured once; what no hand-over takes is left to the caller.
TEST(Wrapper, DirectRunTakesWhatOneReadHolds) {
  Fixture f;
  f.w->Start();
  std::vector<Bytes> sent;
  for (uint16_t i = 0; i < 5; ++i) sent.push_back(Pkt(6, "100.64.0.2", 1000 + i, "100.64.0.1", 22));
  std::vector<std::span<const uint8_t>> run(sent.begin(), sent.end());
  size_t captured = 0;
  f.w->InstallCaptureHook([&](uint8_t path, Time, std::span<const uint8_t>, const packet::CaptureMeta&) {
    EXPECT_EQ(path, CaptureSynthesizedToPeer);
    captured++;
  });
  EXPECT_EQ(f.w->InjectOutboundDirect(run), 0u);  // no reader has lent its function
  directReader d;
  d.slots = 3;
  f.w->SetDirect(d.fn());
  EXPECT_EQ(f.w->InjectOutboundDirect(run), 3u);
  EXPECT_EQ(d.calls.load(), 1);
  EXPECT_EQ(f.w->InjectOutboundDirect(std::span(run).subspan(3)), 2u);
  EXPECT_EQ(d.Got(), sent);
  EXPECT_EQ(captured, 5u);

  // A slab with room for two packets and their margins: the third waits for the next read.
  d.slabSize = 2 * (sent[0].size() + 2 * cvtun::kInjectOffset);
  EXPECT_EQ(f.w->InjectOutboundDirect(run), 2u);

  // With a packet queued for Read, nothing may pass it.
  auto pool = PacketBufferPool::New(1400);
  f.w->SetDirect(nullptr);
  ASSERT_FALSE(f.w->InjectOutboundPacketBuffer(pool->Get(sent[0])));
  f.w->SetDirect(d.fn());
  EXPECT_EQ(f.w->InjectOutboundDirect(run), 0u);
  EXPECT_EQ(d.calls.load(), 3);
  f.Read();
  EXPECT_EQ(pool->Outstanding(), 0);
}

TEST(Wrapper, InjectionErrors) {
  Fixture f;
  Bytes p = Pkt(6, "100.64.0.1", 1000, "100.64.0.2", 22);
  Bytes buf(16 + p.size());
  struct Case {
    const char* name;
    Error err;
    const Error* want;
  };
  Bytes big(65496), shortBuf(10);
  Case cases[] = {
      {"outbound too big", f.w->InjectOutbound(big), &ErrPacketTooBig()},
      {"outbound empty", f.w->InjectOutbound({}), nullptr},
      {"copy too big", f.w->InjectInboundCopy(big), &ErrPacketTooBig()},
      {"copy empty", f.w->InjectInboundCopy({}), nullptr},
      {"direct offset 15", f.w->InjectInboundDirect(buf, 15), &ErrOffsetTooSmall()},
      {"direct short", f.w->InjectInboundDirect(shortBuf, 16), &ErrOffsetTooLarge()},
      {"direct too big", f.w->InjectInboundDirect(big, 16), &ErrPacketTooBig()},
      {"direct ok", f.w->InjectInboundDirect(buf, 16), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(c.err);
    } else {
      EXPECT_TRUE(Is(c.err, *c.want));
    }
  }
  EXPECT_EQ(ErrOffsetTooSmall().Message(), "offset smaller than WritePacketStartOffset");
  EXPECT_EQ(ErrOffsetTooLarge().Message(), "offset larger than buffer length");
  EXPECT_EQ(ErrPacketTooBig().Message(), "packet too big");
}

// ---- inbound ----

TEST(Wrapper, InboundTable) {
  const auto self = DiscoKey(7);
  std::array<uint8_t, 32> peerRaw;
  peerRaw.fill(0x42);
  const key::NodePublic peer = key::NodePublicFromRaw32(peerRaw);
  Bytes ping = {'p', 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes pong = {'o', 1, 2, 3, 4, 5, 6, 7, 8, 0x1f, 0x90};
  Bytes adv = {'a'};
  Bytes advKey(32, 9);
  Bytes advZero(32, 0);
  Bytes advNon = adv, advZ = adv;
  advNon.insert(advNon.end(), advKey.begin(), advKey.end());
  advZ.insert(advZ.end(), advZero.begin(), advZero.end());
  Bytes transitReject;
  {
    packet::CorvaneRejectedHeader h;
    h.IPSrc = A("100.64.0.1");
    h.IPDst = A("100.64.0.2");
    h.Src = netip::MustParseAddrPort("100.64.0.2:1000");
    h.Dst = netip::MustParseAddrPort("100.64.0.1:80");
    h.Proto = ipproto::TCP;
    h.Reason = packet::CorvaneRejectReason::AppConnectorTransitIPUnknown;
    transitReject = packet::Generate(h, {}).value();
  }
  struct Case {
    const char* name;
    Bytes pkt;
    bool accepted;
    std::map<std::string, int64_t> counters;
    std::string sideEffect;  // what the callbacks saw, in order
    bool shields = false;
    bool withPeerAPI = true;
    bool noFilter = false;
  };
  std::vector<Case> cases = {
      {"cvmp ping v4", CVMP("100.64.0.1", "100.64.0.2", ping), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, "pong4:8080"},
      {"cvmp ping v6, no peer api", CVMP("fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", ping), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, "pong6:0", false, false},
      {"disco adv", CVMP("100.64.0.1", "100.64.0.2", advNon), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, "event"},
      {"disco adv zero", CVMP("100.64.0.1", "100.64.0.2", advZ), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, ""},
      // The filter lets CVMP between mesh addresses pass.
      {"pong then filter", CVMP("100.64.0.1", "100.64.0.2", pong), true,
       {{"cvtun_in_from_wg", 1}}, "pong:8080,pre,post"},
      {"transit reject", transitReject, true, {{"cvtun_in_from_wg", 1}}, "transit,pre,post"},
      {"echo reply consumed", Pkt(1, "100.64.0.1", 0, "100.64.0.2", 0), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, "echo"},
      {"self disco", Pkt(17, "100.64.0.1", 41641, "100.64.0.2", 41641, 0, DiscoPayload(self)),
       false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1},
        {"cvtun_in_from_wg_drop_self_disco", 1}}, ""},
      {"no filter", Pkt(6, "100.64.0.1", 1000, "100.64.0.2", 22), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}}, "pre", false, true, true},
      {"accepted", Pkt(6, "100.64.0.1", 1000, "100.64.0.2", 22), true,
       {{"cvtun_in_from_wg", 1}}, "pre,post"},
      {"peer api syn passes", Pkt(6, "100.64.0.7", 1000, "100.64.0.2", 8080), true,
       {{"cvtun_in_from_wg", 1}}, "pre,post"},
      {"refused syn v4", Pkt(6, "100.64.0.7", 1000, "100.64.0.2", 80), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}, {"cvtun_in_from_wg_drop_filter", 1}},
       "pre,reject:A"},
      {"refused syn shields", Pkt(6, "100.64.0.7", 1000, "100.64.0.2", 80), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}, {"cvtun_in_from_wg_drop_filter", 1}},
       "pre,reject:S", true},
      {"refused syn v6", Pkt(6, "fd7a:115c:a1e0::7", 1000, "fd7a:115c:a1e0::2", 80), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}, {"cvtun_in_from_wg_drop_filter", 1}},
       "pre"},
      {"refused udp", Pkt(17, "100.64.0.7", 1000, "100.64.0.2", 80), false,
       {{"cvtun_in_from_wg", 1}, {"cvtun_in_from_wg_drop", 1}, {"cvtun_in_from_wg_drop_filter", 1}},
       "pre"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.w->Start();
    f.w->SetDiscoKey(self);
    if (!c.noFilter)
      f.w->SetFilter(c.shields ? filter::NewShieldsUpFilter(&kLocal, nullptr, nullptr, Discard())
                               : SSHOnly());
    std::vector<std::string> seen;
    auto sub = eventbus::Subscribe<events::DiscoKeyAdvertisement>(f.bus.Client("test"));
    f.w->OnCVMPPongReceived.Set([&](const packet::CVMPPongReply& p) {
      seen.push_back("pong:" + std::to_string(p.PeerAPIPort));
    });
    f.w->OnUnmappedTransitIPMessage.Set(
        [&](const packet::CorvaneRejectedHeader&) { seen.push_back("transit"); });
    f.w->OnICMPEchoResponseReceived.Set([&](const packet::Parsed&) {
      seen.push_back("echo");
      return true;
    });
    f.w->PreFilterPacketInboundFromWireGuard.Set([&](packet::Parsed&, Wrapper&) {
      seen.push_back("pre");
      return Response::Accept;
    });
    f.w->PostFilterPacketInboundFromWireGuard.Set(
        [&](packet::Parsed&, Wrapper&, InboundBatch* b) {
          seen.push_back("post");
          return std::pair{Response::Accept, b};
        });
    if (c.withPeerAPI)
      f.w->PeerAPIPort.Set([](Addr) { return std::pair<uint16_t, bool>{8080, true}; });
    const int64_t aclBefore = DropCount(f.reg.DroppedPacketsInbound(), "acl");
    auto before = Snap();
    auto b = f.Write({c.pkt}, peer);
    EXPECT_FALSE(b.err);
    EXPECT_EQ(b.n, c.accepted ? 1 : 0);
    EXPECT_EQ(f.dev->Written().size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(Delta(before), c.counters);
    EXPECT_EQ(DropCount(f.reg.DroppedPacketsInbound(), "acl") - aclBefore,
              c.counters.count("cvtun_in_from_wg_drop_filter") ? 1 : 0);
    // Replies come back out through Read.
    (void)f.w->Close();
    for (auto r = f.Read(); r.n > 0; r = f.Read()) {
      Bytes out = f.Packet(0);
      packet::Parsed q;
      q.Decode(out);
      ASSERT_EQ(q.IPProto, ipproto::CVMP);
      {
        Bytes orig = c.pkt;
        packet::Parsed o;
        o.Decode(orig);
        EXPECT_EQ(q.Dst.Addr(), o.Src.Addr());  // back to the sender
      }
      if (auto rej = q.AsCorvaneRejectedHeader()) {
        seen.push_back(std::string("reject:") + char(rej->Reason));
        // Matches the codec's own reject for the same flow.
        packet::Parsed in;
        Bytes inCopy = c.pkt;
        in.Decode(inCopy);
        packet::CorvaneRejectedHeader h;
        h.IPSrc = in.Dst.Addr();
        h.IPDst = in.Src.Addr();
        h.Src = in.Src;
        h.Dst = in.Dst;
        h.Proto = in.IPProto;
        h.Reason = rej->Reason;
        EXPECT_EQ(HexEncode(out), HexEncode(packet::Generate(h, {}).value()));
        gsotest::ExpectScapyAgrees({{"reject", out}}, "cvtun");
      } else {
        auto p = q.Payload();
        ASSERT_GE(p.size(), 11u);
        EXPECT_EQ(p[0], 'o');
        EXPECT_TRUE(std::equal(ping.begin() + 1, ping.end(), p.begin() + 1));
        const uint16_t port = checksum::Load16(&p[9]);
        if (q.IPVersion == 4) {
          EXPECT_EQ(out[4], 0x54);
          EXPECT_EQ(out[5], 0x32);
          seen.push_back("pong4:" + std::to_string(port));
        } else {
          EXPECT_EQ(out[1] & 0x0f, 0x05);
          EXPECT_EQ(out[2], 0x43);
          EXPECT_EQ(out[3], 0x21);
          seen.push_back("pong6:" + std::to_string(port));
        }
        gsotest::ExpectScapyAgrees({{"pong", out}}, "cvtun");
      }
    }
    if (c.sideEffect == "event") {
      auto ev = sub.Events().Recv();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Src, A("100.64.0.1"));
      EXPECT_EQ(ev->Key, key::DiscoPublicFromRaw32(advKey));
      EXPECT_EQ(ev->SessionKey, peer);
      seen.push_back("event");
    }
    std::string got;
    for (const auto& s : seen) got += (got.empty() ? "" : ",") + s;
    EXPECT_EQ(got, c.sideEffect);
  }
}

// With nobody reading the outbound queue, pings and refused connections keep arriving: their
// replies past the queue's room are dropped and counted, and the receive path never waits.
TEST(Wrapper, RepliesNeverBlockTheReceivePath) {
  Fixture f;
  f.w->Start();
  f.w->SetFilter(SSHOnly());
  Bytes ping = {'p', 1, 2, 3, 4, 5, 6, 7, 8};
  constexpr int kPings = int(kOutboundQueue) + 50, kSyns = 30;
  std::vector<Bytes> pkts;
  for (int i = 0; i < kPings; i++) pkts.push_back(CVMP("100.64.0.1", "100.64.0.2", ping));
  for (int i = 0; i < kSyns; i++) pkts.push_back(Pkt(6, "100.64.0.7", uint16_t(1000 + i), "100.64.0.2", 80));
  auto before = Snap();
  Signal done;
  WaitGroup wg;
  wg.Go("receive", [&] {
    for (size_t i = 0; i < pkts.size(); i += 16) {
      std::vector<Bytes> batch(pkts.begin() + i, pkts.begin() + std::min(pkts.size(), i + 16));
      (void)f.Write(batch);
    }
    done.Close();
  });
  const bool returned = done.WaitFor(std::chrono::seconds(30));
  if (!returned) (void)f.w->Close();  // unblocks a receive path stuck on the queue
  wg.Wait();
  ASSERT_TRUE(returned) << "the receive path waited for the outbound reader";
  EXPECT_EQ(Delta(before)["cvtun_in_from_wg_reply_drop"], kPings + kSyns - int64_t(kOutboundQueue));
  (void)f.w->Close();
  int replies = 0;
  for (auto r = f.Read(); r.n > 0; r = f.Read()) replies += r.n;
  EXPECT_EQ(replies, int(kOutboundQueue));
}

TEST(Wrapper, InboundKeepsOrderAndCountsDeviceErrors) {
  Fixture f;
  f.w->SetFilter(SSHOnly());
  Bytes a = Pkt(6, "100.64.0.1", 1001, "100.64.0.2", 22, packet::TCPAck);
  Bytes refused = Pkt(17, "100.64.0.1", 1002, "100.64.0.2", 80);
  Bytes b = Pkt(6, "100.64.0.1", 1003, "100.64.0.2", 22, packet::TCPAck);
  auto r = f.Write({a, refused, b});
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(f.dev->Written(), (std::vector<Bytes>{a, b}));
  f.dev->failWrites = true;
  const int64_t before = DropCount(f.reg.DroppedPacketsInbound(), "error");
  r = f.Write({a, b});
  EXPECT_EQ(r.n, 2);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(DropCount(f.reg.DroppedPacketsInbound(), "error") - before, 2);
}

// ---- address mapping ----

TEST(Wrapper, MappingTable) {
  Fixture f;
  f.w->Start();
  f.w->SetFilter(filter::New({}, nullptr, &kLocal, nullptr, nullptr, Discard()));
  routemanager::PeerRoute r1, r2;
  r1.MasqAddr4 = A("100.99.0.2");
  r1.MasqAddr6 = A("fd7a:115c:a1e0:99::2");
  auto table = std::make_shared<const routemanager::PeerRouteTable>(
      std::vector<std::pair<Prefix, routemanager::PeerRoute>>{
          {P("100.64.0.1/32"), r1}, {P("fd7a:115c:a1e0::1/128"), r1}, {P("100.64.0.3/32"), r2}});
  auto logs = [&] { return f.Lines().size(); };

  f.w->SetPeerRoutes(Addr(), Addr(), table);  // null over null: silent
  EXPECT_EQ(logs(), 0u);
  f.w->SetPeerRoutes(A("100.64.0.2"), A("fd7a:115c:a1e0::2"), table);
  f.w->SetPeerRoutes(A("100.64.0.2"), A("fd7a:115c:a1e0::2"), table);
  auto table2 = std::make_shared<const routemanager::PeerRouteTable>(*table);
  f.w->SetPeerRoutes(A("100.64.0.2"), A("fd7a:115c:a1e0::2"), table2);  // new object: no line
  ASSERT_EQ(f.Lines(), (std::vector<std::string>{
                           "cvtun: peer config: peerConfigTable{nativeAddr4: 100.64.0.2, "
                           "nativeAddr6: fd7a:115c:a1e0::2}"}));

  struct Case {
    const char* name;
    bool outbound;
    Bytes pkt;
    const char* wantAddr;  // the rewritten source (outbound) or destination (inbound)
  };
  Case cases[] = {
      {"snat v4", true, Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22), "100.99.0.2"},
      {"snat v6", true, Pkt(17, "fd7a:115c:a1e0::2", 1000, "fd7a:115c:a1e0::1", 53, 0, {1, 2}),
       "fd7a:115c:a1e0:99::2"},
      {"snat not own source", true, Pkt(6, "100.64.0.5", 1000, "100.64.0.1", 22), "100.64.0.5"},
      {"snat no masq", true, Pkt(6, "100.64.0.2", 1000, "100.64.0.3", 22), "100.64.0.2"},
      {"dnat v4", false, Pkt(6, "100.64.0.1", 22, "100.99.0.2", 1000, packet::TCPAck),
       "100.64.0.2"},
      {"dnat v6", false,
       Pkt(17, "fd7a:115c:a1e0::1", 53, "fd7a:115c:a1e0:99::2", 1000, 0, {3, 4}),
       "fd7a:115c:a1e0::2"},
      {"dnat other peer", false, Pkt(6, "100.64.0.3", 22, "100.99.0.2", 1000, packet::TCPAck),
       "100.99.0.2"},
  };
  std::vector<std::pair<std::string, Bytes>> check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    packet::CaptureMeta meta;
    f.w->InstallCaptureHook([&](uint8_t, Time, std::span<const uint8_t>,
                                const packet::CaptureMeta& m) { meta = m; });
    if (c.outbound) {
      f.dev->Yield({c.pkt});
      ASSERT_EQ(f.Read().n, 1);
      out = f.Packet(0);
    } else {
      f.dev->Clear();
      f.Write({c.pkt});
      auto w = f.dev->Written();
      ASSERT_EQ(w.size(), 1u);
      out = w[0];
      if (std::string(c.wantAddr) != "100.99.0.2") {
        EXPECT_TRUE(meta.DidDNAT);
      }
    }
    packet::Parsed q;
    q.Decode(out);
    EXPECT_EQ((c.outbound ? q.Src : q.Dst).Addr(), A(c.wantAddr));
    check.push_back({c.name[0] == 's' ? "snat" + std::to_string(check.size())
                                      : "dnat" + std::to_string(check.size()),
                     out});
  }
  f.w->InstallCaptureHook(nullptr);
  gsotest::ExpectScapyAgrees(check, "cvtun");

  // The inbound stack injection maps the destination too.
  auto pool = PacketBufferPool::New(1400);
  Bytes slab(1500);
  f.dev->Clear();
  ASSERT_FALSE(f.w->InjectInboundPacketBuffer(
      pool->Get(Pkt(6, "100.64.0.1", 22, "100.99.0.2", 1000, packet::TCPAck)), slab));
  auto w = f.dev->Written();
  ASSERT_EQ(w.size(), 1u);
  packet::Parsed q;
  q.Decode(w[0]);
  EXPECT_EQ(q.Dst.Addr(), A("100.64.0.2"));

  const size_t n = f.Lines().size();
  f.w->SetPeerRoutes(Addr(), Addr(), table);
  f.w->SetPeerRoutes(Addr(), Addr(), table);
  auto lines = f.Lines();
  ASSERT_EQ(lines.size(), n + 1);
  EXPECT_EQ(lines.back(), "cvtun: peer config: peerConfigTable(nil)");
}

// ---- concurrency ----

TEST(Wrapper, ConcurrentTrafficAndClose) {
  Fixture f;
  f.w->Start();
  f.w->SetFilter(SSHOnly());
  auto pool = PacketBufferPool::New(1400);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> read{0}, injected{0}, written{0};
  WaitGroup wg;
  wg.Go("reader", [&] {
    Bytes slab(65536 + 128);
    std::vector<tun::ReadPacket> pk(128);
    for (;;) {
      auto b = f.w->Read(slab, pk);
      if (b.n == 0 && b.err) return;
      read += b.n;
    }
  });
  const Bytes out = Pkt(6, "100.64.0.2", 1000, "100.64.0.1", 22);
  for (int i = 0; i < 2; ++i) {
    wg.Go("injector", [&] {
      while (!stop) {
        if (!f.w->InjectOutboundPacketBuffer(pool->Get(out))) injected++;
      }
    });
  }
  const Bytes in = Pkt(6, "100.64.0.1", 1000, "100.64.0.2", 22, packet::TCPAck);
  for (int i = 0; i < 4; ++i) {
    wg.Go("writer", [&] {
      Bytes b(16 + in.size());
      std::memcpy(b.data() + 16, in.data(), in.size());
      while (!stop) {
        Bytes copy = b;
        std::span<uint8_t> one[1] = {copy};
        written += f.w->Write(one, 16, std::array<uint8_t, 32>{}).n;
      }
    });
  }
  wg.Go("swapper", [&] {
    while (!stop) {
      f.w->SetFilter(SSHOnly());
      f.w->PreFilterPacketInboundFromWireGuard.Set(
          [](packet::Parsed&, Wrapper&) { return Response::Accept; });
      f.w->SetPeerRoutes(A("100.64.0.2"), Addr(),
                         std::make_shared<const routemanager::PeerRouteTable>());
      f.w->SetPeerRoutes(Addr(), Addr(), nullptr);
    }
  });
  EXPECT_TRUE(Eventually([&] { return read.load() > 200 && written.load() > 200; }));
  (void)f.w->Close();
  stop = true;
  wg.Wait();
  EXPECT_GT(injected.load(), 0);
  // Every buffer is back: delivered, or discarded by Close.
  EXPECT_EQ(pool->Outstanding(), 0);
}

}  // namespace
}  // namespace hollin::cvtun
