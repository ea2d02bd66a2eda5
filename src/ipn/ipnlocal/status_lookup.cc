// Node status and identity lookups.
#include <unistd.h>

#include <algorithm>

#include "ipn/ipnlocal/build_settings.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "net/cvaddr/cvaddr.h"
#include "version/version.h"

namespace hollin::ipnlocal {

namespace {

// Returns a reference into the argument, or to one shared empty vector, so the argument must
// outlive the use of the result; do not pass a temporary.
const std::vector<netip::Prefix>& orEmpty(const std::optional<std::vector<netip::Prefix>>& v) {
  static const std::vector<netip::Prefix> empty;
  return v ? *v : empty;
}

std::string osHostname() {
  // The buffer is zeroed and its last byte withheld from gethostname, so the name stays terminated
  // even if it is cut short. A failed call gives an empty name.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

// Fills the fields that self and peers have in common. Empty tags, routes and addresses leave the
// target's fields untouched, so they stay unset rather than becoming empty lists.
void peerStatusFromNode(ipnstate::PeerStatus& ps, const vellcfg::Node& n) {
  ps.PublicKey = n.Key;
  ps.ID = n.StableID;
  ps.NodeID = n.ID;
  ps.Created = n.Created;
  bool v4 = false, v6 = false;
  for (const auto& p : orEmpty(n.AllowedIPs)) {
    // A zero-length prefix is a default route. A node counts as an exit node option only when it
    // offers one for both IPv4 and IPv6; one family alone is not enough.
    if (p.Bits() == 0) (p.Addr().Is4() ? v4 : v6) = true;
  }
  ps.ExitNodeOption = v4 && v6;
  if (n.Tags && !n.Tags->empty()) ps.Tags = *n.Tags;
  if (!orEmpty(n.PrimaryRoutes).empty()) ps.PrimaryRoutes = n.PrimaryRoutes;
  if (!orEmpty(n.AllowedIPs).empty()) ps.AllowedIPs = n.AllowedIPs;
  if (n.Expired) ps.Expired = true;
  // A zero time means no expiry and is left unset; other times are rounded to whole seconds.
  if (n.KeyExpiry != Time()) ps.KeyExpiry = n.KeyExpiry.Round(std::chrono::seconds(1));
}

}  // namespace

// The engine adds its part before mu is taken, so the backend lock is not held while the engine
// answers.
void localBackendImpl::UpdateStatus(ipnstate::StatusBuilder& sb) {
  e->UpdateStatus(sb);
  MutexLock l(mu);
  updateStatusLocked(sb);
}

// Requires mu. Network-wide fields, the self node and its owner are filled on each call; the other
// users and the peers are added only when the builder asks for them, since that part grows with
// the network.
void localBackendImpl::updateStatusLocked(ipnstate::StatusBuilder& sb) {
  std::shared_ptr<nodeBackend> cn = currentNode();
  std::shared_ptr<const netmap::NetworkMap> nm = cn->NetMap();
  ipn::PrefsView prefs = pm->CurrentPrefs();
  std::string sshWarn = sshOnButUnusableHealthCheckMessageLocked();
  // Invalid preferences read as routes not accepted and no exit node chosen.
  bool routeAll = prefs.Valid() && prefs.RouteAll();
  vellcfg::StableNodeID exitID = prefs.Valid() ? prefs.ExitNodeID() : vellcfg::StableNodeID();
  // Read under mu here: the analysis cannot see that the callback runs while it is held.
  const ipn::State curState = state;
  const std::string curAuthURL = authURL;
  std::shared_ptr<vellcfg::ClientVersion> clientVersion;
  if (prefs.Valid() && prefs.Deref().AutoUpdate.Check && lastClientVersion) {
    // The status gets its own copy, so its holder does not share the backend's lastClientVersion.
    clientVersion = std::make_shared<vellcfg::ClientVersion>(*lastClientVersion);
  }
  const bool haveNodeKey = hasNodeKeyLocked();
  sb.MutateStatus([&](ipnstate::Status& s) {
    s.Version = version::Long();
    s.TUN = false;
    s.BackendState = ipn::String(curState);
    s.AuthURL = curAuthURL;
    if (clientVersion) s.ClientVersion = std::move(clientVersion);
    std::vector<std::string> h = health_.Strings();
    if (!sshWarn.empty()) h.push_back(sshWarn);
    // One peer with primary routes is enough for the warning, so the scan stops at the first and
    // the line appears once.
    if (nm && !routeAll) {
      for (const auto& p : nm->Peers) {
        if (!orEmpty(p->PrimaryRoutes).empty()) {
          h.push_back("Some peers are advertising routes but --accept-routes is false");
          break;
        }
      }
    }
    s.Health = std::move(h);
    s.HaveNodeKey = haveNodeKey;
    if (nm) {
      s.CertDomains = nm->DNS.CertDomains;
      s.ExtraRecords = nm->DNS.ExtraRecords;
      s.QuillDNSSuffix = nm->QuillDNSSuffix();
      if (!s.CurrentVellnet) s.CurrentVellnet = std::make_shared<ipnstate::VellnetStatus>();
      s.CurrentVellnet->QuillDNSSuffix = nm->QuillDNSSuffix();
      s.CurrentVellnet->QuillDNSEnabled = nm->DNS.Proxied;
      s.CurrentVellnet->Name = nm->Domain;
      if (nm->SelfNode) s.CurrentVellnet->StableID = nm->SelfNode->StableVellnetID;
      // The chosen exit node is looked up among the map's peers by stable ID. If it is not there,
      // ExitNodeStatus is not set here; if its online state is unknown, it is reported as offline.
      if (!exitID.empty()) {
        for (const auto& p : nm->Peers) {
          if (p->StableID != exitID) continue;
          auto es = std::make_shared<ipnstate::ExitNodeStatus>();
          es->ID = exitID;
          es->Online = p->Online.value_or(false);
          es->CorvaneIPs = p->Addresses;
          s.ExitNodeStatus = std::move(es);
          break;
        }
      }
    }
  });
  if (nm && nm->SelfNode) {
    for (const auto& a : orEmpty(nm->SelfNode->Addresses)) {
      // Only prefixes that cover a single address count as the node's own addresses; a wider
      // prefix has no one address to report.
      if (a.IsSingleIP()) sb.AddCorvaneIP(a.Addr());
    }
  }
  bool online = health_.GetInPollNetMap();
  sb.MutateSelfStatus([&](ipnstate::PeerStatus& ss) {
    ss.OS = "linux";
    ss.Online = online;
    if (nm && nm->SelfNode) {
      const vellcfg::Node& self = *nm->SelfNode;
      ss.InNetworkMap = true;
      if (self.Hostinfo.Valid()) ss.HostName = self.Hostinfo.Deref().Hostname;
      ss.DNSName = self.Name;
      ss.UserID = self.User;
      peerStatusFromNode(ss, self);
      if (!self.CapMap.empty()) {
        std::vector<std::string> caps;
        caps.reserve(self.CapMap.size() + 1);
        // The marker must stay first, so the sort below starts one past it: keys b and a come out
        // as marker, a, b. The reserve leaves room for that extra entry.
        caps.push_back(std::string(settings::DeprecatedCapabilitiesMarker));
        for (const auto& [k, v] : self.CapMap) caps.push_back(std::string(k));
        std::sort(caps.begin() + 1, caps.end());
        ss.Capabilities = std::move(caps);
        ss.CapMap = self.CapMap;
      }
      for (const auto& a : orEmpty(self.Addresses)) {
        if (a.IsSingleIP()) ss.CorvaneIPs.push_back(a.Addr());
      }
    } else {
      // Without a self node in a map, the operating system's host name is the one available.
      ss.HostName = osHostname();
    }
  });
  // The owner of this node is added even when peers were not requested, so the self entry's UserID
  // can still be resolved.
  if (nm && nm->SelfNode) {
    auto [up, ok] = cn->UserByID(nm->SelfNode->User);
    if (ok) sb.AddUser(nm->SelfNode->User, up.Deref());
  }
  if (sb.WantPeers && nm) {
    for (const auto& [id, up] : nm->UserProfiles) {
      if (up) sb.AddUser(vellcfg::UserID(id), *up);
    }
    const std::vector<vellcfg::NodeView> peers = cn->Peers();
    // One block holds every peer's record: a record is 1 KiB, and that many separate requests of
    // that size make the allocator consolidate its free lists each time.
    auto block = std::make_shared<std::vector<ipnstate::PeerStatus>>(peers.size());
    for (size_t i = 0; i < peers.size(); i++) {
      const vellcfg::Node& p = peers[i].Deref();
      // This pointer addresses one element but shares ownership of the whole block. Keeping a
      // single peer's status alive therefore keeps all of them alive, and the vector must not be
      // resized once these pointers exist.
      std::shared_ptr<ipnstate::PeerStatus> ps(block, &(*block)[i]);
      ps->InNetworkMap = true;
      ps->UserID = p.User;
      ps->AltSharerUserID = p.Sharer;
      ps->CorvaneIPs.reserve(orEmpty(p.Addresses).size());
      for (const auto& a : orEmpty(p.Addresses)) {
        // Stricter than the self node's list: a peer's address must also lie in the Corvane ranges
        // to be shown.
        if (a.IsSingleIP() && cvaddr::IsCorvaneIP(a.Addr())) ps->CorvaneIPs.push_back(a.Addr());
      }
      if (p.Hostinfo.Valid()) {
        const auto& hi = p.Hostinfo.Deref();
        ps->HostName = hi.Hostname;
        ps->OS = hi.OS;
        ps->ShareeNode = hi.ShareeNode;
        ps->SSH_HostKeys = hi.SSH_HostKeys;
        if (hi.Location) ps->Location = *hi.Location;
      }
      ps->DNSName = p.Name;
      ps->LastSeen = p.LastSeen.value_or(Time());
      ps->Online = p.Online.value_or(false);
      // With no exit node chosen, exitID is empty. Without the first test, a peer that lacks a
      // stable ID would then compare equal and be marked as the exit node.
      ps->ExitNode = !p.StableID.empty() && p.StableID == exitID;
      if (!p.CapMap.empty()) ps->CapMap = p.CapMap;
      peerStatusFromNode(*ps, p);
      sb.AddPeer(p.Key, std::move(ps));
    }
  }
}

std::string localBackendImpl::sshOnButUnusableHealthCheckMessageLocked() {
  ipn::PrefsView p = pm->CurrentPrefs();
  if (!p.Valid() || !p.RunSSH()) return {};
  return {};
}

// Finds the node behind an address, first directly and then through the proxy mapper, which knows
// the connections that a local proxy makes for a peer. The result is true only if the node and its
// user's profile are both found.
std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> localBackendImpl::WhoIs(
    std::string_view proto, netip::AddrPort ipp) {
  // No backend lock: the node backend's own lock covers each lookup, so a caller waiting in the
  // proxy-map retries stalls nobody.
  if (ipp.Addr().Is4In6()) ipp = netip::AddrPortFrom(ipp.Addr().Unmap(), ipp.Port());
  bool debug = knobDebugWhois();
  auto dlog = [&](const std::string& text) {
    if (debug) logf("whois(%q, %v) :%s", proto, ipp.String(), text);
  };
  std::shared_ptr<nodeBackend> cn = currentNode();
  auto [nid, ok] = cn->NodeByAddr(ipp.Addr());
  // The mapper is keyed by address and port, so port 0, an address without a connection, cannot be
  // looked up there and falls through with ok still false.
  if (!ok && ipp.Port() != 0) {
    netip::Addr mapped;
    bool found = false;
    auto& pmap = sys_->ProxyMapper();
    if (!proto.empty()) {
      std::tie(mapped, found) = pmap.WhoIsIPPort(proto, ipp);
    } else {
      // With no protocol given, TCP is tried first and UDP only if that misses, so a TCP mapping
      // wins when both exist.
      std::tie(mapped, found) = pmap.WhoIsIPPort("tcp", ipp);
      if (!found) std::tie(mapped, found) = pmap.WhoIsIPPort("udp", ipp);
    }
    if (!found) {
      dlog(Sprintf("no IP found in ProxyMapper for %v", ipp.String()));
      return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
    }
    std::tie(nid, ok) = cn->NodeByAddr(mapped);
    if (!ok) {
      dlog(Sprintf("no node for proxymapped IP %v", mapped.String()));
      return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
    }
  }
  if (!cn->NetMap()) {
    dlog("no netmap");
    return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
  }
  auto [n, nok] = cn->NodeByID(nid);
  if (!nok) return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
  auto [up, uok] = cn->UserByID(n.User());
  // A node without a user profile counts as not found here, whereas WhoIsNodeKey returns such a
  // node with an empty profile.
  if (!uok) {
    dlog(Sprintf("no userprofile for node %v", n.Key().ShortString()));
    return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
  }
  return {n, up.Deref(), true};
}

// Looks up by key alone, without the proxy mapper. A missing profile does not fail the call: the
// node comes back with an empty profile and true.
std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> localBackendImpl::WhoIsNodeKey(
    const key::NodePublic& k) {
  std::shared_ptr<nodeBackend> cn = currentNode();
  auto [nid, ok] = cn->NodeByKey(k);
  if (!ok) return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
  auto [n, nok] = cn->NodeByID(nid);
  if (!nok) return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
  auto [up, uok] = cn->UserByID(n.User());
  return {n, uok ? up.Deref() : vellcfg::UserProfile{}, true};
}

vellcfg::PeerCapMap localBackendImpl::PeerCaps(netip::Addr src) { return currentNode()->PeerCaps(src); }
vellcfg::PeerCapMap localBackendImpl::PeerCapsForIP(netip::Addr src, netip::Addr dst) {
  return currentNode()->PeerCapsForIP(src, dst);
}
vellcfg::PeerCapMap localBackendImpl::PeerCapsForService(netip::Addr src, std::string_view service) {
  return currentNode()->PeerCapsForService(src, service);
}
std::pair<vellcfg::NodeView, bool> localBackendImpl::PeerByID(vellcfg::NodeID id) {
  return currentNode()->NodeByID(id);
}
// Copies the profile out of the node backend's view, so the caller owns the result; an unknown ID
// gives an empty profile and false.
std::pair<vellcfg::UserProfile, bool> localBackendImpl::UserProfile(vellcfg::UserID id) {
  auto [up, ok] = currentNode()->UserByID(id);
  if (!ok) return {vellcfg::UserProfile{}, false};
  return {up.Deref(), true};
}

}  // namespace hollin::ipnlocal
