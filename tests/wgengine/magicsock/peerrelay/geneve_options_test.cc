// Geneve headers with options at the test relay server, from two bare clients over the
// namespace's IPv4 and IPv6 loopback: the option length finds the payload, options the server
// need not understand are skipped and left behind, and the rest drops the packet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "support/netns_tun.h"
#include "support/peerrelay/client.h"
#include "support/peerrelay/peerrelay.h"
#include "support/peerrelay/wire.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::testsupport::peerrelay {
namespace {

// One option: class, type (its top bit: critical), and dataWords × 4 bytes of data; lenField
// overrides the length the option states.
std::vector<uint8_t> opt(uint8_t type, size_t dataWords, int lenField = -1) {
  std::vector<uint8_t> o = {0x01, 0x04, type,
                            uint8_t(lenField < 0 ? dataWords : size_t(lenField))};
  for (size_t i = 0; i < dataWords * 4; i++) o.push_back(uint8_t(0xD0 + i));
  return o;
}
std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct header {
  uint8_t version = 0;
  bool control = false, critical = false;
  uint8_t reserved1 = 0, reserved7 = 0;  // byte 1's low six bits, byte 7
  uint16_t proto = wire::kProtoWireGuard;
  std::vector<uint8_t> options = {};
  int optWords = -1;  // the length field; -1: the options' own length
};

std::vector<uint8_t> build(const header& h, uint32_t vni) {
  const size_t words = h.optWords < 0 ? h.options.size() / 4 : size_t(h.optWords);
  std::vector<uint8_t> out = {uint8_t(h.version << 6 | words),
                              uint8_t((h.control ? 0x80 : 0) | (h.critical ? 0x40 : 0) |
                                      h.reserved1),
                              uint8_t(h.proto >> 8),
                              uint8_t(h.proto),
                              uint8_t(vni >> 16),
                              uint8_t(vni >> 8),
                              uint8_t(vni),
                              h.reserved7};
  out.insert(out.end(), h.options.begin(), h.options.end());
  return out;
}

// A server on one loopback address and two bare clients with one endpoint between them.
struct relay {
  std::unique_ptr<magicsocktest::Hub> hub = std::make_unique<magicsocktest::Hub>();
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> x, y;
  Allocation ax, ay;
  netip::AddrPort at;

  // The client index of x at the server.
  int xi() {
    const auto eps = server->Endpoints();
    return !eps.empty() && eps[0].clients[0] == x->DiscoKey() ? 0 : 1;
  }
};

// host: "127.0.0.1" or "[::1]". bindX: whether x binds as well as y.
void setUp(relay& r, const std::string& host, bool bindX) {
  r.server = Server::Start(r.hub.get(), {.listen = {host + ":0"}});
  ASSERT_TRUE(r.server);
  r.x = Client::Start(r.hub.get(), host + ":0");
  r.y = Client::Start(r.hub.get(), host + ":0");
  ASSERT_TRUE(r.x && r.y);
  auto ax = r.x->Allocate(r.server->NodeKey(), r.server->DiscoKey(), r.y->DiscoKey(), 1);
  ASSERT_TRUE(ax.ok()) << ax.err().Message();
  auto ay = r.y->Allocate(r.server->NodeKey(), r.server->DiscoKey(), r.x->DiscoKey(), 2);
  ASSERT_TRUE(ay.ok()) << ay.err().Message();
  r.ax = *ax;
  r.ay = *ay;
  // The pair has one endpoint, whoever asks, on the server's one address.
  ASSERT_EQ(r.ax.vni, r.ay.vni);
  ASSERT_EQ(r.ax.generation, 1u);
  ASSERT_EQ(r.ay.generation, 2u);
  ASSERT_EQ(r.ax.addrs, r.server->Addrs());
  r.at = r.ax.addrs.at(0);
  ASSERT_FALSE(r.y->Bind(r.ay, r.x->DiscoKey(), r.at));
  if (bindX) {
    ASSERT_FALSE(r.x->Bind(r.ax, r.y->DiscoKey(), r.at));
  }
  ASSERT_TRUE(Eventually([&] {
    const auto e = r.server->Endpoints();
    return e.size() == 1 && e[0].bound[size_t(1 - r.xi())] &&
           (!bindX || e[0].bound[size_t(r.xi())]);
  }));
}

const char* const kHosts[] = {"127.0.0.1", "[::1]"};

class GeneveOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (InNetns()) {
      ASSERT_EQ(Sh("ip link set lo up"), 0);
    }
  }
  void SetUp() override { HOLLIN_REQUIRE_NETNS(); }
};

// What a bound client's packet becomes on its way to the other client. A dropped packet is
// followed by a plain one, which must then be the first to arrive.
TEST_F(GeneveOptionsTest, ForwardedWithoutOptionsOrDropped) {
  const std::vector<uint8_t> wg = {4, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const std::vector<uint8_t> disco = cat({{wire::kMagic.begin(), wire::kMagic.end()},
                                          std::vector<uint8_t>(32 + 24 + 16, 0x42)});
  const struct {
    const char* name;
    header h;
    bool forwarded;
  } cases[] = {
      {"no options", {}, true},
      {"one option with 4 bytes of data", {.options = opt(0x01, 1)}, true},
      {"an empty option, then one with 8 bytes", {.options = cat({opt(0x02, 0), opt(0x03, 2)})},
       true},
      {"options filling all 252 bytes the length allows",
       {.options = cat({opt(0x04, 31), opt(0x05, 30)})},
       true},
      {"the reserved bits set", {.reserved1 = 0x3F, .reserved7 = 0xFF}, true},
      {"a disco message behind an option",
       {.proto = wire::kProtoDisco, .options = opt(0x06, 1)},
       true},
      {"a critical option under the critical bit",
       {.critical = true, .options = opt(0x81, 1)},
       false},
      {"a critical option without the critical bit", {.options = opt(0x82, 1)}, false},
      {"the critical bit without options", {.critical = true}, false},
      {"an option length past the end of the packet", {.options = opt(0x07, 1), .optWords = 4},
       false},
      {"an option running past the option area", {.options = opt(0x08, 1, 2)}, false},
      {"version 1", {.version = 1}, false},
      {"the control bit on WireGuard", {.control = true}, false},
      {"another protocol", {.proto = 0x6558}, false},
  };
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    relay r;
    ASSERT_NO_FATAL_FAILURE(setUp(r, host, true));
    const std::vector<uint8_t> plainHeader = build({}, r.ax.vni);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // An option length past the end leaves no room for a payload.
      const auto& payload = c.h.proto == wire::kProtoDisco ? disco : wg;
      auto pkt = build(c.h, r.ax.vni);
      if (c.h.optWords < 0) pkt.insert(pkt.end(), payload.begin(), payload.end());
      const int64_t refused = r.server->Refused();
      ASSERT_FALSE(r.x->Send(pkt, r.at));
      const std::vector<uint8_t> marker = cat({plainHeader, wg, {uint8_t(0x01)}});
      ASSERT_FALSE(r.x->Send(marker, r.at));

      auto got = r.y->Recv();
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(got->from, r.at);
      if (c.forwarded) {
        // The fixed header alone, version 0 and reserved bits clear, then the payload.
        auto want = build({.proto = c.h.proto}, r.ax.vni);
        want.insert(want.end(), payload.begin(), payload.end());
        EXPECT_EQ(got->data, want);
        got = r.y->Recv();
        ASSERT_TRUE(got.ok()) << got.err().Message();
        EXPECT_EQ(r.server->Refused(), refused);
      } else {
        EXPECT_EQ(r.server->Refused(), refused + 1);
      }
      EXPECT_EQ(got->data, marker);
    }
  }
}

// A bind behind options the server may skip is challenged, and an answer behind them binds; a
// bind behind ones it would have to understand is dropped, so the plain bind after it is the
// only one challenged.
TEST_F(GeneveOptionsTest, HandshakeBehindOptions) {
  const struct {
    const char* name;
    header h;
    bool challenged;
  } cases[] = {
      {"no options", {}, true},
      {"two skippable options", {.options = cat({opt(0x11, 2), opt(0x12, 0)})}, true},
      {"the reserved bits set", {.reserved1 = 0x15, .reserved7 = 0x01}, true},
      {"a critical option", {.critical = true, .options = opt(0x91, 1)}, false},
      {"an option length past the end of the packet", {.optWords = 63}, false},
      {"version 2", {.version = 2}, false},
  };
  const std::array<uint8_t, 32> zero{};
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      relay r;
      ASSERT_NO_FATAL_FAILURE(setUp(r, host, false));
      header h = c.h;
      h.control = true;
      h.proto = wire::kProtoDisco;
      const auto geneve = build(h, r.ax.vni);
      const int64_t refused = r.server->Refused();
      // A header claiming more option bytes than the packet holds stays that short.
      auto bind = r.x->Handshake(geneve, wire::kBind, r.ax, r.y->DiscoKey(), zero);
      if (c.h.optWords >= 0) bind.resize(geneve.size());
      ASSERT_FALSE(r.x->Send(bind, r.at));
      if (!c.challenged) {
        ASSERT_FALSE(r.x->Send(
            r.x->Handshake(build({.control = true, .proto = wire::kProtoDisco}, r.ax.vni),
                           wire::kBind, r.ax, r.y->DiscoKey(), zero),
            r.at));
      }
      auto got = r.x->Recv();
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(got->from, r.at);
      // The challenge itself carries no options.
      ASSERT_GE(got->data.size(), 8u);
      EXPECT_EQ(got->data[0], 0);
      EXPECT_EQ(got->data[1], 0x80);
      auto ch = r.x->ChallengeIn(*got, r.ax, r.y->DiscoKey());
      ASSERT_TRUE(ch);
      EXPECT_EQ(r.server->Refused(), c.challenged ? refused : refused + 1);
      EXPECT_EQ(r.server->Endpoints().at(0).challenges[size_t(r.xi())], 1);
      if (!c.challenged) continue;

      ASSERT_FALSE(r.x->Send(r.x->Handshake(geneve, wire::kAnswer, r.ax, r.y->DiscoKey(), *ch),
                             r.at));
      ASSERT_TRUE(Eventually(
          [&] { return r.server->Endpoints().at(0).bound[size_t(r.xi())].has_value(); }));
      EXPECT_EQ(*r.server->Endpoints().at(0).bound[size_t(r.xi())], r.x->Addr());
      // Bound: x's packets now reach y.
      auto data = cat({build({}, r.ax.vni), {4, 0, 0, 0, 0x77}});
      ASSERT_FALSE(r.x->Send(data, r.at));
      auto fwd = r.y->Recv();
      ASSERT_TRUE(fwd.ok()) << fwd.err().Message();
      EXPECT_EQ(fwd->data, data);
      EXPECT_EQ(r.server->Refused(), refused);
    }
  }
}

}  // namespace
}  // namespace hollin::testsupport::peerrelay
