#include "wgengine/wgcfg/wgcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::wgcfg {
namespace {

netip::Prefix P(std::string_view s) { return netip::MustParsePrefix(s); }

TEST(ConfigTest, Equal) {
  const auto k1 = key::NewNode();
  const auto k2 = key::NewNode();
  const Config a{k1, {P("100.64.0.1/32"), P("fd7a::1/128")}};
  struct Case {
    const char* name;
    Config other;
    bool want;
  } cases[] = {
      {"same", Config{k1, {P("100.64.0.1/32"), P("fd7a::1/128")}}, true},
      {"reordered", Config{k1, {P("fd7a::1/128"), P("100.64.0.1/32")}}, false},
      {"other key", Config{k2, {P("100.64.0.1/32"), P("fd7a::1/128")}}, false},
      {"shorter", Config{k1, {P("100.64.0.1/32")}}, false},
      {"prefix length", Config{k1, {P("100.64.0.1/24"), P("fd7a::1/128")}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.Equal(c.other), c.want) << c.name;
    EXPECT_EQ(c.other.Equal(a), c.want) << c.name;
  }
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
  // No addresses and an empty list are the same configuration.
  const Config none{k1, {}};
  Config empty{k1, std::vector<netip::Prefix>{}};
  empty.Addresses.reserve(4);
  EXPECT_TRUE(Equal(&none, &empty));
}

TEST(ConfigTest, CloneIsIndependent) {
  EXPECT_EQ(Clone(nullptr), nullptr);
  Config a{key::NewNode(), {P("100.64.0.1/32")}};
  auto b = Clone(&a);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(Equal(&a, b.get()));
  b->Addresses.push_back(P("100.64.0.2/32"));
  EXPECT_EQ(a.Addresses.size(), 1u);
}

TEST(DeviceTest, QueueSize) {
  for (auto [cpus, want] : {std::pair{1, 4}, {2, 8}, {256, 1024}, {512, 1024}}) {
    EXPECT_EQ(QueueSize(cpus), want) << cpus;
  }
}

// Records the texts it is asked to parse; fails them while err is set.
class RecordingBind final : public conn::Bind {
 public:
  int BatchSize() override { return 1; }
  Error Close() override { return {}; }
  Result<conn::OpenResult> Open(uint16_t) override { return NewError("unused"); }
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    parsed.emplace_back(s);
    if (err) return err;
    return std::shared_ptr<conn::Endpoint>(std::make_shared<Ep>());
  }
  Error Send(std::span<const std::span<uint8_t>>, const std::shared_ptr<conn::Endpoint>&,
             int) override {
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }

  struct Ep final : conn::Endpoint {
    void ClearSrc() override {}
    netip::Addr DstIP() const override { return {}; }
    std::string DstToBytes() const override { return {}; }
    std::string DstToString() const override { return {}; }
    netip::Addr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return {}; }
  };
  std::vector<std::string> parsed;
  Error err;
};

TEST(PeerLookupTest, Cases) {
  const auto known = key::NewNode().Public();
  const auto unknown = key::NewNode().Public();
  std::vector<std::string> logs;
  auto bind = std::make_shared<RecordingBind>();
  auto lookup = NewPeerLookupFunc(
      LineLogf([&](std::string_view l) { logs.emplace_back(l); }), bind,
      [&](const key::NodePublic& k) -> std::pair<PeerConfig, bool> {
        if (k != known) return {{}, false};
        return {PeerConfig{{P("100.64.0.2/32")}, {}}, true};
      });
  auto pk = [](const key::NodePublic& k) { return device::NoisePublicKey(k.Raw32()); };

  EXPECT_FALSE(lookup(pk(unknown)));
  EXPECT_TRUE(bind->parsed.empty());

  auto got = lookup(pk(known));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AllowedIPs, std::vector<netip::Prefix>{P("100.64.0.2/32")});
  ASSERT_NE(got->Endpoint, nullptr);
  ASSERT_EQ(bind->parsed.size(), 1u);
  EXPECT_EQ(bind->parsed[0], known.UntypedHexString());
  EXPECT_EQ(bind->parsed[0].size(), 64u);
  EXPECT_TRUE(logs.empty());

  bind->err = NewError("bad endpoint");
  EXPECT_FALSE(lookup(pk(known)));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "wgcfg: failed to parse endpoint for peer " +
                         known.UntypedHexString().substr(0, 16) + ": bad endpoint");
}

}  // namespace
}  // namespace hollin::wgcfg
