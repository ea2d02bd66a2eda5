// Packet filter building: the map's matches and the node's local networks turned into the engine's
// filter, skipped when nothing it depends on changed.
#include "base/json/json.h"
#include "base/netip/ipset.h"
#include "health/health.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/reconfig.h"
#include "ipn/ipnlocal/registrations.h"
#include "net/cvaddr/cvaddr.h"
#include "types/netmap/netmap.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

// The values updateFilterLocked compares, member by member, with those of its last run; equal
// values mean the engine keeps the filters it has. A new input to the filter needs a member here,
// or a change in that input alone goes unnoticed.
struct filterInputs {
  // Keeps "no map yet" apart from a map with no addresses and no matches, which would otherwise
  // compare equal although they lead to different filters.
  bool HaveNetmap = false;
  std::vector<netip::Prefix> Addrs;
  std::string FilterMatch;  // the matches as JSON: they hold function members
  std::vector<netip::Prefix> LocalNets;
  std::vector<netip::Prefix> LogNets;
  bool ShieldsUp = false;
  bool operator==(const filterInputs&) const = default;
};

namespace {

// Adds the addresses the node's service capability maps to. A null node adds nothing, and a
// decoding error returns before the first Add, so the builder is then unchanged and the caller
// just logs and goes on.
Error addServiceIPs(netip::IPSetBuilder& b, const vellcfg::Node* self) {
  if (!self) return {};
  auto vals = vellcfg::UnmarshalNodeCapJSON<vellcfg::ServiceIPMappings>(self->CapMap,
                                                                        nodecap::ServiceHost);
  if (!vals.ok()) return vals.err();
  for (const auto& m : *vals) {
    for (const auto& [_, addrs] : m) {
      for (const auto& a : addrs) b.Add(a);
    }
  }
  return {};
}

// The extension hooks in the filter's shape. The filter reads a match's reason only for the log
// line it writes right after that match, before any other hook runs on the thread, so the last
// reason per thread is all that must stay alive.
std::vector<filter::PacketMatch> filterHooks(const feature::Hooks<ipnext::PacketMatch>& hooks) {
  std::vector<filter::PacketMatch> out;
  for (const auto& h : hooks) {
    out.push_back([h](packet::Parsed q) -> std::pair<bool, std::string_view> {
      thread_local std::string why;
      auto [ok, reason] = h(q);
      why = std::move(reason);
      return {ok, why};
    });
  }
  return out;
}

}  // namespace

Result<std::pair<netip::IPSet, std::vector<netip::Addr>>> interfaceRoutes() {
  netip::IPSetBuilder b;
  std::vector<netip::Addr> hostIPs;
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return ifs.err();
  Error err = netmon::ForeachInterfaceAddress(*ifs, [&](const netmon::Interface&, netip::Prefix p) {
    if (cvaddr::IsCorvaneIP(p.Addr()) || p.IsSingleIP()) return;
    hostIPs.push_back(p.Addr());
    b.AddPrefix(p.Masked());
  });
  if (err) return err;
  auto [set, _] = b.Build();
  return std::make_pair(std::move(set), std::move(hostIPs));
}

Result<netip::IPSet> shrinkDefaultRoute(netip::Prefix route, const netip::IPSet& localInterfaceRoutes,
                                        const std::vector<netip::Addr>& hostIPs) {
  netip::IPSetBuilder b;
  b.AddPrefix(route);
  b.RemoveSet(localInterfaceRoutes);
  for (const auto& ip : hostIPs) {
    // Contains is false across address families, so an IPv4 default route gets no IPv6 host
    // address.
    if (route.Contains(ip)) b.Add(ip);
  }
  for (const char* p : {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16",
                        "224.0.0.0/4", "100.64.0.0/10", "fe80::/10", "ff00::/8",
                        "fd7a:115c:a1e0::/48"}) {
    b.RemovePrefix(netip::MustParsePrefix(p));
  }
  auto [set, err] = b.Build();
  if (err) return err;
  return set;
}

// Collects the inputs, compares them with the last run's, and only on a difference builds and
// installs a normal and a jailed filter. It reads and replaces lastFilterInputs without locking,
// so the caller must hold the backend's lock.
void localBackendImpl::updateFilterLocked(const ipn::PrefsView& prefs) {
  // Without valid preferences the stricter answer is taken.
  const bool shieldsUp = !prefs.Valid() || prefs.ShieldsUp();
  netip::IPSetBuilder logB, localB;
  logB.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
  logB.AddPrefix(netip::MustParsePrefix("fd7a:115c:a1e0::/48"));
  logB.RemovePrefix(netip::MustParsePrefix("100.115.92.0/23"));

  auto nb = currentNode();
  auto nm = nb->NetMap();
  std::vector<netip::Prefix> addrs;
  std::vector<filtertype::Match> matches;
  if (nm) {
    if (nm->SelfNode && nm->SelfNode->Addresses) addrs = *nm->SelfNode->Addresses;
    for (const auto& p : addrs) localB.AddPrefix(p);
    matches = nb->PacketFilter();
    // One bad finding discards the whole match list, not just the entry concerned. This runs
    // before the comparison below, so the health warning is brought up to date even when the
    // filter stays as it is.
    if (nb->unlockedNodesPermitted(matches)) {
      health_.SetUnhealthy(warnables().invalidPacketFilter);
      matches.clear();
    } else {
      health_.SetHealthy(warnables().invalidPacketFilter);
    }
    if (Error err = addServiceIPs(localB, nm->SelfNode.get())) logf("addServiceIPs: %v", err);
  }
  if (prefs.Valid()) {
    auto ps = prefs.AsStruct();
    if (ps->AdvertiseRoutes) {
      for (const auto& r : *ps->AdvertiseRoutes) {
        // A default route enters the local set only in shrunk form and is kept out of the log set;
        // when shrinking fails it is left out altogether. Interfaces are read afresh on each run,
        // so a changed host network shows up in LocalNets and forces a rebuild.
        if (r.Bits() == 0) {
          // An exit node's clients reach the internet through it, not this host's networks.
          auto ir = interfaceRoutes();
          if (!ir.ok()) {
            logf("getting local interface routes: %v", ir.err());
            continue;
          }
          auto s = shrinkDefaultRoute(r, ir->first, ir->second);
          if (!s.ok()) {
            logf("computing default route filter: %v", s.err());
            continue;
          }
          localB.AddSet(*s);
          continue;
        }
        localB.AddPrefix(r);
        logB.AddPrefix(r);
      }
    }
    // Adds just the two unspecified addresses, not the default routes.
    if (prefs.AppConnector().Advertise) {
      localB.Add(netip::MustParseAddr("0.0.0.0"));
      localB.Add(netip::MustParseAddr("::"));
    }
  }
  auto [localSet, e1] = localB.Build();
  auto [logSet, e2] = logB.Build();
  (void)e1;
  (void)e2;

  filterInputs in;
  in.HaveNetmap = nm != nullptr;
  in.Addrs = addrs;
  if (auto j = json::Marshal(matches); j.ok()) in.FilterMatch = *j;
  in.LocalNets = localSet.Prefixes();
  in.LogNets = logSet.Prefixes();
  in.ShieldsUp = shieldsUp;
  if (lastFilterInputs && *lastFilterInputs == in) return;
  // The filters are given pointers to LocalNets and LogNets inside this object, so the inputs move
  // to their lasting place before any filter is made.
  auto stored = std::make_shared<const filterInputs>(std::move(in));
  lastFilterInputs = stored;

  if (!nm) {
    logf("[v1] netmap packet filter: (not ready yet)");
    std::shared_ptr<const filter::Filter> none = filter::NewAllowNone(logf, &stored->LogNets);
    setFilter(none);
    e->SetJailedFilter(none);
    return;
  }
  // Must be fetched before setFilter replaces it, since the new filter is built with its
  // predecessor at hand.
  auto old = e->GetFilter();
  if (shieldsUp) {
    logf("[v1] netmap packet filter: (shields up)");
    setFilter(filter::NewShieldsUpFilter(&stored->LocalNets, &stored->LogNets, old.get(), logf));
  } else {
    logf("[v1] netmap packet filter: %v filters", matches.size());
    // The node backend stores the filter and the filter stores this function, so a shared pointer
    // here would form a cycle that keeps both alive. Once the node backend is gone, the test
    // answers false.
    std::weak_ptr<nodeBackend> wnb = nb;
    filter::CapTestFunc capTest = [wnb](netip::Addr src, std::string_view cap) {
      if (cap.empty()) return false;
      auto n = wnb.lock();
      if (!n) return false;
      auto [id, ok] = n->NodeByAddr(src);
      if (!ok) return false;
      auto [node, found] = n->NodeByID(id);
      if (!found || node.UnsignedPeerAPIOnly()) return false;
      return node.HasCap(cap);
    };
    // This empties matches, so the log line above has to read the size first.
    auto f = filter::New(std::move(matches), capTest, &stored->LocalNets, &stored->LogNets,
                         old.get(), logf);
    // Hooks are attached while the filter is still private to this function; setFilter publishes
    // it as const.
    if (extHost_) {
      f->IngressAllowHooks = filterHooks(extHost_->Hooks().Filter.IngressAllowHooks);
      f->LinkLocalAllowHooks = filterHooks(extHost_->Hooks().Filter.LinkLocalAllowHooks);
    }
    setFilter(std::move(f));
  }
  // Jailed traffic gets a shields-up filter whatever the preference says, built on its own
  // predecessor rather than on the normal one.
  auto jailed = e->GetJailedFilter();
  e->SetJailedFilter(
      filter::NewShieldsUpFilter(&stored->LocalNets, &stored->LogNets, jailed.get(), logf));
}

// Publishes one filter to the node backend, the engine and, if there is one, the magic socket, so
// that all of them judge packets alike. The jailed filter is set separately.
void localBackendImpl::setFilter(std::shared_ptr<const filter::Filter> f) {
  currentNode()->filterAtomic().Store(f);
  e->SetFilter(f);
  if (nb_.magicSock) nb_.magicSock->SetFilter(f);
}

}  // namespace hollin::ipnlocal
