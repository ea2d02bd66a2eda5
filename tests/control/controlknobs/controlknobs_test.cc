/*
 * Applies node attribute maps to Knobs and reads the result back, mostly through AsDebugJSON,
 * which lists each knob by field name. An update sets the whole state from the map it is given: an
 * attribute that is absent turns its knob off and is not left as it was. The expected names come
 * from kAttrs, which both the per-attribute test and the JSON test walk.
 */
#include "control/controlknobs/controlknobs.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::controlknobs {
namespace {

// Gives each name an empty value list, as tests that use it depend on the keys alone.
vellcfg::NodeCapMap caps(std::initializer_list<const char*> names) {
  vellcfg::NodeCapMap m;
  for (const char* n : names) m[n] = std::vector<vellcfg::RawMessage>{};
  return m;
}

// The field each attribute sets, written out from the attribute table rather than read back from
// the code's own table.
const std::pair<const char*, const char*> kAttrs[] = {
    {"debug-disable-upnp", "DisableUPnP"},
    {"randomize-client-port", "RandomizeClientPort"},
    {"debug-always-stun", "ForceBackgroundSTUN"},
    {"disable-delta-updates", "DisableDeltaUpdates"},
    {"peer-mtu-enable", "PeerMTUEnable"},
    {"dns-forwarder-disable-tcp-retries", "DisableDNSForwarderTCPRetries"},
    {"silent-disco", "SilentDisco"},
    {"linux-netfilter?v=iptables", "LinuxForceIPTables"},
    {"linux-netfilter?v=nftables", "LinuxForceNfTables"},
    {"probe-udp-lifetime", "ProbeUDPLifetime"},
    {"store-appc-routes", "AppCStoreRoutes"},
    {"user-dial-routes", "UserDialUseRoutes"},
    {"disable-split-dns-when-no-custom-resolvers", "DisableSplitDNSWhenNoCustomResolvers"},
    {"disable-local-dns-override-via-nrpt", "DisableLocalDNSOverrideViaNRPT"},
    {"disable-captive-portal-detection", "DisableCaptivePortalDetection"},
    {"disable-skip-status-queue", "DisableSkipStatusQueue"},
    {"disable-hosts-file-updates", "DisableHostsFileUpdates"},
    {"force-register-quilldns-ipv4-only", "ForceRegisterQuillDNSIPv4Only"},
    {"emit-runtime-metrics", "EmitRuntimeMetrics"},
    {"disable-udp-gro", "DisableUDPGRO"},
    {"disable-udp-gso", "DisableUDPGSO"},
    {"disable-tun-udp-gro", "DisableTUNUDPGRO"},
    {"disable-tun-tcp-gro", "DisableTUNTCPGRO"},
    {"never-gso-equal-tail", "NeverGSOEqualTail"},
    {"cache-network-maps", "CacheNetworkMaps"},
    {"scope-quad100-macos", "ScopeQuad100OnMacOS"},
};

TEST(Knobs, EachAttributeSetsExactlyItsKnob) {
  for (auto [attr, field] : kAttrs) {
    SCOPED_TRACE(attr);
    // A fresh object each round keeps one attribute's effect from hiding in the next.
    Knobs k;
    k.UpdateFromNodeAttributes(caps({attr}));
    for (const auto& [name, v] : k.AsDebugJSON()) {
      if (name == "OneCGNAT") {
        // This one has three states and shows null until an attribute decides it, so it cannot be
        // compared with false like the others.
        EXPECT_FALSE(v.has_value());
      } else {
        // Looks at all the other fields too: "silent-disco" must give true for SilentDisco and
        // false elsewhere, which catches an attribute wired to two knobs.
        EXPECT_EQ(v, std::optional<bool>(name == field)) << name;
      }
    }
    // The next map without it turns it off again.
    k.UpdateFromNodeAttributes({});
    // Comparing against true lets both false and the null of OneCGNAT pass.
    for (const auto& [name, v] : k.AsDebugJSON()) EXPECT_NE(v, std::optional<bool>(true)) << name;
  }
}

TEST(Knobs, ValuesAreNotLookedAtAndKeysMatchExactly) {
  Knobs k;
  vellcfg::NodeCapMap m;
  // The value says false, yet the knob turns on because the key is there.
  m["disable-delta-updates"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("false")};
  // Different case here and a trailing space in the next key: neither matches "silent-disco", so
  // the knob stays off.
  m["Silent-Disco"] = std::nullopt;
  m["silent-disco "] = std::nullopt;
  k.UpdateFromNodeAttributes(m);
  EXPECT_TRUE(k.DisableDeltaUpdates.load());
  EXPECT_FALSE(k.SilentDisco.load());
}

TEST(Knobs, OneCGNAT) {
  struct tc {
    std::initializer_list<const char*> attrs;
    std::string want;
  };
  // With both forms present true wins, and the name without a value part decides nothing.
  const tc cases[] = {
      {{}, ""},
      {{"one-cgnat?v=true"}, "true"},
      {{"one-cgnat?v=false"}, "false"},
      {{"one-cgnat?v=false", "one-cgnat?v=true"}, "true"},
      {{"one-cgnat"}, ""},
  };
  for (const tc& c : cases) {
    Knobs k;
    // Starts from false so that an expected empty result proves the update cleared the old value.
    k.OneCGNAT.Store(opt::NewBool(false));
    k.UpdateFromNodeAttributes(caps(c.attrs));
    EXPECT_EQ(k.OneCGNAT.Load().String(), c.want);
  }
}

TEST(Knobs, DebugJSON) {
  Knobs k;
  auto got = json::Marshal(k.AsDebugJSON());
  ASSERT_TRUE(got.ok());
  std::string want = "{";
  std::map<std::string, std::string> all;
  for (auto [attr, field] : kAttrs) all[field] = "false";
  all["OneCGNAT"] = "null";
  // The map iterates in name order, which fixes the order expected in the output. The first entry
  // finds only "{" in want, so it gets no comma.
  for (const auto& [f, v] : all) want += (want.size() > 1 ? "," : "") + ("\"" + f + "\":" + v);
  want += "}";
  EXPECT_EQ(*got, want);
  // The 26 rows of kAttrs plus OneCGNAT; two rows naming the same field would make this smaller.
  EXPECT_EQ(all.size(), 27u);

  k.UpdateFromNodeAttributes(caps({"one-cgnat?v=true"}));
  EXPECT_EQ(k.AsDebugJSON()["OneCGNAT"], std::optional<bool>(true));
  // Without a Knobs object the result is JSON null, not an empty object.
  EXPECT_EQ(json::Marshal(AsDebugJSON(nullptr)).value_or(""), "null");
  UpdateFromNodeAttributes(nullptr, caps({"silent-disco"}));  // does nothing
}

}  // namespace
}  // namespace hollin::controlknobs
