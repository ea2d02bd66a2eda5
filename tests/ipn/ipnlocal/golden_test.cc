// The engine's three configurations for fixed maps and preferences, kept as golden files so
// later changes to the road show up as a reviewable difference.
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "road.h"
#include "wgengine/router/router.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using testing::MustParsePrefix;

// The private key is written as its public half: goldens hold no secret.
struct goldenWG {
  std::string PublicKey;
  std::vector<netip::Prefix> Addresses;
  HOLLIN_RECORD(goldenWG, "ipnlocal.goldenWG", HOLLIN_FIELD(PublicKey), HOLLIN_FIELD(Addresses))
};
struct goldenRouter {
  // Being optional, these lists can hold "not set" apart from "set but empty".
  std::optional<std::vector<netip::Prefix>> LocalAddrs, Routes, LocalRoutes, SubnetRoutes;
  bool SNATSubnetRoutes = false, StatefulFiltering = false, RemoveCGNATDropRule = false;
  int NetfilterMode = 0;
  std::string NetfilterKind;
  HOLLIN_RECORD(goldenRouter, "ipnlocal.goldenRouter", HOLLIN_FIELD(LocalAddrs),
                HOLLIN_FIELD(Routes), HOLLIN_FIELD(LocalRoutes), HOLLIN_FIELD(SubnetRoutes),
                HOLLIN_FIELD(SNATSubnetRoutes), HOLLIN_FIELD(StatefulFiltering),
                HOLLIN_FIELD(RemoveCGNATDropRule), HOLLIN_FIELD(NetfilterMode),
                HOLLIN_FIELD(NetfilterKind))
};
struct goldenReconfig {
  goldenWG WireGuard;
  goldenRouter Router;
  std::optional<dns::Config> DNS;
  HOLLIN_RECORD(goldenReconfig, "ipnlocal.goldenReconfig", HOLLIN_FIELD(WireGuard),
                HOLLIN_FIELD(Router), HOLLIN_FIELD(DNS))
};

// Fields are copied one by one, so a setting added to the engine's configuration stays out of the
// goldens until it is added here and to the golden structs.
std::string render(const ipnlocaltest::FakeEngine::ReconfigCall& rc) {
  goldenReconfig g;
  // A zero private key leaves PublicKey empty instead of deriving a public half from it.
  if (!rc.wg.PrivateKey.IsZero()) g.WireGuard.PublicKey = rc.wg.PrivateKey.Public().String();
  g.WireGuard.Addresses = rc.wg.Addresses;
  g.Router.LocalAddrs = rc.router.LocalAddrs;
  g.Router.Routes = rc.router.Routes;
  g.Router.LocalRoutes = rc.router.LocalRoutes;
  g.Router.SubnetRoutes = rc.router.SubnetRoutes;
  g.Router.SNATSubnetRoutes = rc.router.SNATSubnetRoutes;
  g.Router.StatefulFiltering = rc.router.StatefulFiltering;
  g.Router.RemoveCGNATDropRule = rc.router.RemoveCGNATDropRule;
  g.Router.NetfilterMode = int(rc.router.NetfilterMode);
  g.Router.NetfilterKind = rc.router.NetfilterKind;
  if (rc.dns) g.DNS = *rc.dns;
  auto j = json::MarshalIndent(g, "", "  ");
  // A marshalling failure becomes the text itself; it then differs from the golden, and the test
  // fails with the reason in view.
  return j.ok() ? *j + "\n" : "marshal error: " + j.err().Message();
}

// A node key fixed across runs, so the goldens are stable.
key::NodePrivate fixedKey() {
  // The raw key is the bytes 1, 2, 3 up to 32.
  std::array<uint8_t, 32> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i + 1);
  return key::NodePrivateFromRaw32(raw);
}

void checkGolden(const std::string& name, const std::string& got) {
  // Without HOLLIN_SOURCE_DIR the path is relative to the working directory, which must then be
  // the source root.
  const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
  const std::string path =
      std::string(dir ? dir : ".") + "/tests/ipn/ipnlocal/testdata/reconfig_" + name + ".json";
  // A golden that does not exist reads as empty text, so the comparison fails and the rendered
  // form is written out, ready to become the file for a new case.
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() == got) return;
  const std::string out = ::testing::TempDir() + "reconfig_" + name + ".json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the failure message names it.
  std::ofstream(out) << got;
  ADD_FAILURE() << "golden " << path << " differs; the new form is in " << out << ":\n" << got;
}

struct netmonGetter {
  netmonGetter() {
    netmon::RegisterInterfaceGetter([]() -> Result<netmon::InterfaceList> {
      netmon::Interface wlan;
      wlan.Rec = netmon::InterfaceRecord{};
      wlan.Rec->Name = "wlan0";
      wlan.Rec->Flags = netmon::FlagUp;
      wlan.AltAddrs = std::vector{MustParsePrefix("192.168.1.5/24")};
      return netmon::InterfaceList{wlan};
    });
  }
  ~netmonGetter() { netmon::RegisterInterfaceGetter(nullptr); }
};

TEST(Golden, Reconfig) {
  // Declared ahead of the loop so that it outlives each Road built there.
  netmonGetter host;
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> edit;
  } cases[] = {
      {"two_peers", nullptr},
      {"exit_node", [](ipn::Prefs& p) {
         p.ExitNodeID = vellcfg::StableNodeID("stable2");
         p.AdvertiseRoutes = std::vector{MustParsePrefix("10.1.0.0/16")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r(c.edit);
    ASSERT_TRUE(r.cc);
    // The key has to be replaced before runningPrefs and twoPeerMap read r.nk; preferences and map
    // then carry the same fixed key.
    r.nk = fixedKey();
    ipn::Prefs p = runningPrefs(r.nk);
    // These preferences start afresh from runningPrefs, so the case's edit is applied again
    // although Road was given it too. The two_peers case has no edit, and calling an empty
    // std::function would throw.
    if (c.edit) c.edit(p);
    mapRoadTestAccess::setPrefs(r.b(), p);
    auto nm = twoPeerMap(r.nk);
    nm->DNS.Proxied = true;
    // The map holds its peers as const nodes, so the peer is cloned, changed and put back. It
    // offers both default routes in both cases; the goldens therefore differ through the
    // preferences alone.
    auto peer = nm->Peers[0]->Clone();
    peer.AllowedIPs->push_back(MustParsePrefix("0.0.0.0/0"));
    peer.AllowedIPs->push_back(MustParsePrefix("::/0"));
    nm->Peers[0] = testing::Ptr(std::move(peer));
    r.Install(nm);
    auto rs = r.t->engine->Reconfigs();
    ASSERT_FALSE(rs.empty());
    // Only the last configuration is compared, since the engine may have been configured more than
    // once by then. The check for an empty list above guards back().
    checkGolden(c.name, render(rs.back()));
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
