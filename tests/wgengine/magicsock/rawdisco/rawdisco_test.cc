#include "wgengine/magicsock/rawdisco.h"

#include <unistd.h>

#include <cstdlib>

#include "base/net/errors.h"
#include "base/strconv.h"
#include "support/emulation.h"
#include "support/netns_tun.h"
#include "support/python_cases.h"
#include "support/tools.h"
#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/knobs.h"

namespace hollin::magicsock::testing {
namespace {

struct Insn {
  uint16_t code;
  uint8_t jt, jf;
  uint32_t k;
};

template <size_t N>
void ExpectProgram(const std::array<sock_filter, N>& got, const std::vector<Insn>& want) {
  ASSERT_EQ(N, want.size());
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].jt, want[i].jt);
    EXPECT_EQ(got[i].jf, want[i].jf);
    EXPECT_EQ(got[i].k, want[i].k);
  }
}

TEST(RawDisco, FilterPrograms) {
  constexpr uint32_t m4 = 0x4356F09F, m2 = 0x92AC;
  ExpectProgram(magicsockFilterV4(),
                {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 17},
                 {BPF_RET | BPF_K, 0, 0, 0},               {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},
                 {BPF_JMP | BPF_JSET | BPF_K, 8, 0, 0x2000}, {BPF_JMP | BPF_JSET | BPF_K, 7, 0, 0x1fff},
                 {BPF_LDX | BPF_MSH | BPF_B, 0, 0, 0},     {BPF_LD | BPF_B | BPF_IND, 0, 0, 69},
                 {BPF_LD | BPF_W | BPF_IND, 0, 0, 8},      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, m4},
                 {BPF_LD | BPF_H | BPF_IND, 0, 0, 12},     {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, m2},
                 {BPF_RET | BPF_K, 0, 0, 0xffffffff},      {BPF_RET | BPF_K, 0, 0, 0}});
  ExpectProgram(magicsockFilterV6(),
                {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 109}, {BPF_LD | BPF_B | BPF_ABS, 0, 0, 6},
                 {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 17}, {BPF_LD | BPF_W | BPF_ABS, 0, 0, 48},
                 {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, m4}, {BPF_LD | BPF_H | BPF_ABS, 0, 0, 52},
                 {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, m2}, {BPF_RET | BPF_K, 0, 0, 0xffffffff},
                 {BPF_RET | BPF_K, 0, 0, 0}});
}

TEST(RawDisco, ParseUDPPacket) {
  // IPv4 with a 24-byte header (one option word), ports 0x1234 -> 0x0050, payload "ab".
  std::vector<uint8_t> v4(24 + 8 + 2, 0);
  v4[0] = 0x46;
  v4[12] = 10, v4[15] = 1, v4[16] = 10, v4[19] = 2;
  v4[24] = 0x12, v4[25] = 0x34, v4[27] = 0x50;
  v4[32] = 'a', v4[33] = 'b';
  auto p = parseUDPPacket(v4, false);
  ASSERT_TRUE(p.payload.has_value());
  EXPECT_EQ(p.src.String(), "10.0.0.1:4660");
  EXPECT_EQ(p.dst.String(), "10.0.0.2:80");
  EXPECT_EQ(p.payload->size(), 2u);
  EXPECT_FALSE(parseUDPPacket(std::span(v4).first(31), false).payload) << "header + 8 needed";
  EXPECT_FALSE(parseUDPPacket(std::span(v4).first(19), false).payload);
  std::vector<uint8_t> v6(48, 0);
  v6[23] = 1, v6[39] = 2, v6[41] = 7, v6[43] = 9;
  p = parseUDPPacket(v6, true);
  ASSERT_TRUE(p.payload.has_value());
  EXPECT_EQ(p.src.String(), "[::1]:7");
  EXPECT_EQ(p.dst.String(), "[::2]:9");
  EXPECT_TRUE(p.payload->empty());
  EXPECT_FALSE(parseUDPPacket(std::span(v6).first(47), true).payload);
}

TEST(RawDisco, OffWithoutTheKnob) {
  Fixture f;
  ASSERT_TRUE(f.conn) << f.err.Message();
  Error err = f.conn->listenRawDisco("ip4");
  EXPECT_TRUE(Is(err, net::ErrUnsupported())) << err.Message();
  EXPECT_EQ(err.Message(), "raw disco not enabled: unsupported operation");
  EXPECT_EQ(f.logs.Count("raw"), 0);
  EXPECT_EQ(f.conn->closeDisco4, nullptr);
}

int64_t Count(const char* name) { return CatalogueCounter(name)->Value(); }

// A datagram of the disco magic and pad bytes (or other first bytes) to port.
void SendTo(uint16_t port, size_t size, bool magic = true) {
  auto tx = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(tx.ok());
  std::vector<uint8_t> b(size, 0x33);
  if (magic) std::copy(disco::Magic.begin(), disco::Magic.end(), b.begin());
  ASSERT_TRUE(
      (*tx)->WriteToUDPAddrPort(b, netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port))
          .ok());
  (void)(*tx)->Close();
}

class RawDiscoNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::InNetns()) {
      ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    }
  }
  void SetUp() override { HOLLIN_REQUIRE_NETNS(); }
  // qemu-user does not translate SO_MARK, without which the raw listener is refused; the native
  // runs check these.
  static bool Emulated() { return testsupport::UnderUserEmulation(); }

  KnobScope raw{"CV_ENABLE_RAW_DISCO", "true"};
  KnobScope rawDebug{"CV_DEBUG_RAW_DISCO", "true"};
};

TEST_F(RawDiscoNetns, ListenerPassesDiscoForItsPortOnly) {
  if (Emulated()) return;
  auto f = std::make_unique<Fixture>(Fixture::Config{
      .relayOnly = false, .fakeClock = true,
      .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f->conn) << f->err.Message();
  Conn& c = *f->conn;
  EXPECT_EQ(f->logs.Count("[v1] listenRawDisco: self-test passed for ip4"), 1);
  EXPECT_EQ(f->logs.Count("[v1] listenRawDisco: self-test passed for ip6"), 1);
  EXPECT_EQ(f->logs.Count("[v1] using BPF disco receiver for IPv4"), 1);
  ASSERT_NE(c.closeDisco4, nullptr);
  ASSERT_NE(c.closeDisco6, nullptr);
  const uint16_t port = c.pconn4.Port();
  ASSERT_NE(port, 0);

  const int64_t before = Count("magicsock_disco_recv_bpf_ipv4");
  // Filtered out in the kernel: 61 payload bytes, and another magic.
  SendTo(port, 61);
  SendTo(port, 100, false);
  // Passed, but for another port.
  SendTo(uint16_t(port + 1), 62);
  ASSERT_TRUE(Eventually([&] {
    return f->logs.Count(Sprintf("[v1] dropping packet for port %d that isn't our local port",
                                 port + 1)) == 1;
  }));
  // For this socket: counted once (the loopback's outgoing copy is not), then disco handling.
  SendTo(port, 62);
  ASSERT_TRUE(Eventually([&] { return Count("magicsock_disco_recv_bpf_ipv4") == before + 1; }));
  SendTo(port, 200);
  ASSERT_TRUE(Eventually([&] { return Count("magicsock_disco_recv_bpf_ipv4") == before + 2; }));
  for (const auto& line : f->logs.Lines()) {
    EXPECT_EQ(line.find("dropping packet for port " + std::to_string(port) + " "),
              std::string::npos)
        << line;
    // The filtered datagrams (IP packets of 89 and 128 bytes) never reached the reader.
    EXPECT_EQ(line.find(" = (89, "), std::string::npos) << line;
    EXPECT_EQ(line.find(" = (128, "), std::string::npos) << line;
  }
  EXPECT_GE(f->logs.Count(" = (90, "), 1) << "the reader logs what it reads";

  // Close ends both tasks (it waits for them) quietly.
  ASSERT_FALSE(c.Close());
  EXPECT_TRUE(c.closeDisco4->closed());
  EXPECT_TRUE(c.closeDisco6->closed());
  EXPECT_EQ(f->logs.Count("reader failed"), 0);
  EXPECT_EQ(f->logs.Count("recovered from panic"), 0);
}

TEST_F(RawDiscoNetns, RelayOnlySocketAcceptsNothing) {
  if (Emulated()) return;
  Fixture f;  // relay only: the holders' port is 0
  ASSERT_TRUE(f.conn) << f.err.Message();
  ASSERT_NE(f.conn->closeDisco4, nullptr);
  SendTo(41641, 62);
  ASSERT_TRUE(Eventually([&] {
    return f.logs.Count("disco raw ip4: [v1] dropping packet for port 41641 as acceptPort=0") == 1;
  }));
}

// Shapes no UDP socket can send, made with scapy: each case has a size of its own, so the
// reader's "= (size, " lines show which ones passed the kernel filter.
TEST_F(RawDiscoNetns, FilterDropsFragmentsAndOtherProtocols) {
  if (Emulated()) return;
  auto f = std::make_unique<Fixture>(Fixture::Config{
      .relayOnly = false, .fakeClock = true,
      .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f->conn) << f->err.Message();
  Conn& c = *f->conn;
  ASSERT_NE(c.closeDisco4, nullptr);
  ASSERT_NE(c.closeDisco6, nullptr);
  const uint16_t p4 = c.pconn4.Port(), p6 = c.pconn6.Port();
  ASSERT_NE(p4, 0);
  ASSERT_NE(p6, 0);
  struct Case {
    const char* shape;
    uint16_t port;
    size_t payload, ipSize;
    bool passes;
  };
  const Case cases[] = {
      {"mf4", p4, 71, 20 + 8 + 71, false},
      {"frag4", p4, 72, 20 + 8 + 72, false},
      {"proto4", p4, 73, 20 + 8 + 73, false},
      {"dstopt6", p6, 71, 40 + 8 + 8 + 71, false},
      {"udp4", 0, 74, 20 + 8 + 74, true},
      // Last, so that their arrival means the ones before were read or dropped.
      {"udp6", p6, 70, 40 + 8 + 70, true},
      {"udp4", p4, 70, 20 + 8 + 70, true},
  };
  std::string args = HexEncode(disco::Magic);
  for (const Case& k : cases) args += Sprintf(" %s:%d:%d", k.shape, k.port, k.payload);
  const int64_t v4 = Count("magicsock_disco_recv_bpf_ipv4");
  const int64_t v6 = Count("magicsock_disco_recv_bpf_ipv6");
  bool ok = false;
  testsupport::PythonLines("tests/wgengine/magicsock/rawdisco/craft.py " + args, &ok);
  ASSERT_TRUE(ok) << "craft.py failed";
  ASSERT_TRUE(Eventually([&] {
    return Count("magicsock_disco_recv_bpf_ipv4") == v4 + 1 &&
           Count("magicsock_disco_recv_bpf_ipv6") == v6 + 1;
  }));
  for (const Case& k : cases) {
    SCOPED_TRACE(Sprintf("%s to %d", k.shape, k.port));
    const int reads = f->logs.Count(Sprintf(" = (%d, ", k.ipSize));
    if (k.passes) {
      EXPECT_GE(reads, 1);
    } else {
      EXPECT_EQ(reads, 0);
    }
  }
  EXPECT_EQ(f->logs.Count("disco raw ip4: [unexpected] received packet for port 0"), 1);
  EXPECT_EQ(
      f->logs.Count("disco raw ip4: [v1] dropping packet for port 0 that isn't our local port"), 1);
  ASSERT_FALSE(c.Close());
}

// An unprivileged app has no CAP_NET_ADMIN (so no SO_MARK) and no CAP_NET_RAW (no AF_PACKET).
// The case below runs in a copy of this program started with every capability dropped.
constexpr char kUnprivilegedChild[] = "HOLLIN_RAWDISCO_UNPRIVILEGED_CHILD";

TEST_F(RawDiscoNetns, WithoutCapabilitiesTheSocketWorksOnWithoutTheListener) {
  if (Emulated()) return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto [status, out] = testsupport::RunWithInput(
      Sprintf("%s=1 setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all -- '%s' "
              "--gtest_filter=RawDiscoUnprivileged.* 2>&1",
              kUnprivilegedChild, self),
      "");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// Does its work only in the unprivileged copy started above.
TEST(RawDiscoUnprivileged, FallsBackToTheRegularListener) {
  if (!std::getenv(kUnprivilegedChild)) return;
  KnobScope raw{"CV_ENABLE_RAW_DISCO", "true"};
  auto f = std::make_unique<Fixture>(Fixture::Config{
      .relayOnly = false, .fakeClock = true,
      .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f->conn) << f->err.Message();
  Conn& c = *f->conn;
  for (const char* fam : {"v4", "v6"}) {
    const std::string prefix = Sprintf(
        "[v1] couldn't create raw %s disco listener, using regular listener instead: ", fam);
    EXPECT_EQ(f->logs.Count(prefix + "raw disco listening disabled, SO_MARK unavailable") +
                  f->logs.Count(prefix + "creating AF_PACKET socket: "),
              1)
        << fam;
  }
  EXPECT_EQ(c.closeDisco4, nullptr);
  EXPECT_EQ(c.closeDisco6, nullptr);
  // Without CAP_NET_ADMIN the buffers cannot be forced past the system's cap: the portable sizes
  // stand in, quietly.
  for (const char* dir : {"read", "write"}) {
    EXPECT_GE(
        f->logs.Count(Sprintf("magicsock: [warning] failed to force-set UDP %s buffer size", dir)),
        1)
        << dir;
    EXPECT_EQ(f->logs.Count(Sprintf("magicsock: failed to set UDP %s buffer size", dir)), 0) << dir;
  }
  // The regular receive path still reads disco: a frame from an unknown sender is counted.
  ASSERT_FALSE(c.SetPrivateKey(key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 4))));
  auto bind = c.Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened.ok()) << opened.err().Message();
  WaitGroup wg;
  wg.Go("receiveIPv4", [fn = opened->fns[0]]() mutable {
    std::vector<uint8_t> slab(2 * 65536);
    std::vector<conn::ReceivedPacket> pkts(128);
    while (!fn(slab, pkts).err) {
    }
  });
  const int64_t before = Count("magicsock_disco_recv_bad_peer");
  ASSERT_NE(c.pconn4.Port(), 0);
  SendTo(c.pconn4.Port(), 100);
  EXPECT_TRUE(Eventually([&] { return Count("magicsock_disco_recv_bad_peer") == before + 1; }));
  ASSERT_FALSE(bind->Close());
  wg.Wait();
  ASSERT_FALSE(c.Close());
}

}  // namespace
}  // namespace hollin::magicsock::testing
