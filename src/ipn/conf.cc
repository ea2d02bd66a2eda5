#include "ipn/conf.h"

#include "base/fmt.h"
#include "types/preftype/preftype.h"

namespace hollin::ipn {

Result<MaskedPrefs> ConfigVAlpha::ToPrefs() const {
  MaskedPrefs mp;
  Prefs& p = mp.Prefs;
  auto isTrue = [](const opt::Bool& b) { return b.EqualBool(true); };

  p.WantRunning = !Enabled.EqualBool(false);
  mp.WantRunningSet = true;

  if (ServerURL) {
    p.ControlURL = *ServerURL;
    mp.ControlURLSet = true;
  }
  if (AuthKey && !AuthKey->empty()) {
    p.LoggedOut = false;
    mp.LoggedOutSet = true;
  }
  if (OperatorUser) {
    p.OperatorUser = *OperatorUser;
    mp.OperatorUserSet = true;
  }
  if (Hostname) {
    p.Hostname = *Hostname;
    mp.HostnameSet = true;
  }
  if (!AcceptDNS.empty()) {
    p.CorpDNS = isTrue(AcceptDNS);
    mp.CorpDNSSet = true;
  }
  if (!AcceptRoutes.empty()) {
    p.RouteAll = isTrue(AcceptRoutes);
    mp.RouteAllSet = true;
  }
  if (ExitNode) {
    if (Result<netip::Addr> ip = netip::ParseAddr(*ExitNode); ip.ok()) {
      p.ExitNodeIP = *ip;
      mp.ExitNodeIPSet = true;
    } else {
      p.ExitNodeID = vellcfg::StableNodeID(*ExitNode);
      mp.ExitNodeIDSet = true;
    }
  }
  if (!AllowLANWhileUsingExitNode.empty()) {
    p.ExitNodeAllowLANAccess = isTrue(AllowLANWhileUsingExitNode);
    mp.ExitNodeAllowLANAccessSet = true;
  }
  if (AdvertiseRoutes) {
    std::vector<Error> errs;
    for (const netip::Prefix& r : *AdvertiseRoutes) {
      netip::Prefix m = r.Masked();
      if (m != r) errs.push_back(Errorf("route %s has non-address bits set; expected %s", r, m));
    }
    if (!errs.empty()) return Join(std::move(errs));
    p.AdvertiseRoutes = *AdvertiseRoutes;
    mp.AdvertiseRoutesSet = true;
  }
  if (isTrue(AdvertiseExitNode)) {
    if (!mp.AdvertiseRoutesSet) p.AdvertiseRoutes.emplace();
    p.AdvertiseRoutes->push_back(*netip::ParsePrefix("0.0.0.0/0"));
    p.AdvertiseRoutes->push_back(*netip::ParsePrefix("::/0"));
    mp.AdvertiseRoutesSet = true;
  }
  if (!DisableSNAT.empty()) {
    p.NoSNAT = isTrue(DisableSNAT);
    mp.NoSNATSet = true;
  }
  if (!NoStatefulFiltering.empty()) {
    p.NoStatefulFiltering = NoStatefulFiltering;
    mp.NoStatefulFilteringSet = true;
  }
  if (NetfilterMode) {
    Result<preftype::NetfilterMode> m = preftype::ParseNetfilterMode(*NetfilterMode);
    if (!m.ok()) return m.err();
    p.NetfilterMode = *m;
    mp.NetfilterModeSet = true;
  }
  struct BoolPref {
    const opt::Bool& from;
    bool& to;
    bool& set;
  };
  for (const BoolPref& b : {BoolPref{PostureChecking, p.PostureChecking, mp.PostureCheckingSet},
                            BoolPref{RunSSHServer, p.RunSSH, mp.RunSSHSet},
                            BoolPref{RunWebClient, p.RunWebClient, mp.RunWebClientSet},
                            BoolPref{ShieldsUp, p.ShieldsUp, mp.ShieldsUpSet},
                            BoolPref{RemoteConfig, p.RemoteConfig, mp.RemoteConfigSet}}) {
    if (b.from.empty()) continue;
    b.to = isTrue(b.from);
    b.set = true;
  }
  if (AutoUpdate) {
    p.AutoUpdate = *AutoUpdate;
    mp.AutoUpdateSet.CheckSet = true;
    mp.AutoUpdateSet.ApplySet = true;
  }
  if (AppConnector) {
    p.AppConnector.Advertise = AppConnector->Advertise;
    mp.AppConnectorSet = true;
  }
  p.AdvertiseServices = AdvertiseServices;
  mp.AdvertiseServicesSet = true;
  p.RelayServerPort = RelayServerPort;
  mp.RelayServerPortSet = true;
  p.RelayServerStaticEndpoints = RelayServerStaticEndpoints;
  mp.RelayServerStaticEndpointsSet = true;
  return mp;
}

Result<MaskedPrefs> ToPrefs(const ConfigVAlpha* c) {
  if (c == nullptr) return MaskedPrefs{};
  return c->ToPrefs();
}

}  // namespace hollin::ipn
