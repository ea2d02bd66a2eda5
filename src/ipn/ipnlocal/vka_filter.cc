// Enforcement of node-key signatures on network maps and deltas.
#include <algorithm>
#include <set>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/build_settings.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::ipnlocal {

namespace {

// Gives the log calls a plain integer for %d.
int64_t idOf(const vellcfg::Node& n) { return static_cast<int64_t>(n.ID); }

// Peers whose node key a rotation replaced, and per wrapping key the rotated nodes that compete.
struct rotationTracker {
  // One node that claims a wrapping key; numPrevKeys is the number of earlier node keys its
  // signature chain replaced.
  struct sigRotationDetails {
    key::NodePublic np;
    size_t numPrevKeys = 0;
  };
  // Holds the keys named as replaced by some verified chain and, once obsoleteKeys has run, the
  // losers of each group as well.
  std::set<key::NodePublic> obsolete;
  std::map<Bytes, std::vector<sigRotationDetails>> byWrappingKey;
  // Held by reference, so the tracker must not outlive the logger it was built with.
  const Logf& logf;

  void addRotationDetails(const key::NodePublic& np, const vka::RotationDetails& d) {
    for (const key::NodePublic& k : d.PrevNodeKeys) obsolete.insert(k);
    // Only chains that start from a direct signature compete. For chains that start from another
    // kind, a shared wrapping key does not make the nodes rivals.
    if (d.InitialSig && d.InitialSig->SigKind == vka::SigKind::Direct) {
      byWrappingKey[d.InitialSig->WrappingPubkey].push_back({np, d.PrevNodeKeys.size()});
    }
  }

  // Settles each group of nodes with the same wrapping key in favour of the longest chain. Call it
  // after all peers have been added, because a later peer can make an earlier one's key obsolete.
  // With chains of 3, 2 and 1 previous keys the first node stays and the other two become
  // obsolete; with 2, 2 and 1 there is no winner and all three do.
  const std::set<key::NodePublic>& obsoleteKeys() {
    for (auto& [_, list] : byWrappingKey) {
      std::vector<sigRotationDetails> rest;
      for (const auto& e : list) {
        // Nodes already replaced by a newer key take no part, so they cannot cause a tie.
        if (!obsolete.count(e.np)) rest.push_back(e);
      }
      if (rest.empty()) continue;
      std::stable_sort(rest.begin(), rest.end(),
                       [](const auto& a, const auto& b) { return a.numPrevKeys > b.numPrevKeys; });
      if (rest.size() >= 2 && rest[0].numPrevKeys == rest[1].numPrevKeys) {
        logf("at least two nodes (%s and %s) have equally valid rotation signatures with the same "
             "wrapping pubkey, rejecting",
             rest[0].np.String(), rest[1].np.String());
        for (const auto& e : rest) obsolete.insert(e.np);
        continue;
      }
      for (size_t i = 1; i < rest.size(); i++) obsolete.insert(rest[i].np);
    }
    return obsolete;
  }
};

}  // namespace

ipnstate::VKAPeer vkaStateFromPeer(const vellcfg::Node& n) {
  ipnstate::VKAPeer p;
  p.Name = n.Name;
  p.ID = n.ID;
  p.StableID = n.StableID;
  for (const netip::Prefix& pfx : n.Addresses.value_or(std::vector<netip::Prefix>{})) {
    // Takes single addresses only, meaning a /32 for IPv4 or a /128 for IPv6; wider prefixes are
    // routes and are left out.
    if (pfx.Bits() == pfx.Addr().BitLen() && cvaddr::IsCorvaneIP(pfx.Addr())) {
      p.CorvaneIPs.push_back(pfx.Addr());
    }
  }
  p.NodeKey = n.Key;
  if (!n.KeySignature.empty()) {
    vka::NodeKeySignature sig;
    // Unserialize returns an error on failure, so a signature that does not decode leaves the
    // field at its default and the peer is still reported.
    if (!sig.Unserialize(n.KeySignature)) p.NodeKeySignature = std::move(sig);
  }
  return p;
}

// Removes from nm the peers that the lock does not accept, records them in vka->filtered for
// status, and sets the lock's health. It works in two passes, because whether a key was rotated
// away is known only after every peer's signature has been read.
void localBackendImpl::vkaFilterNetmapLocked(netmap::NetworkMap& nm) {
  // The knob skips the whole filter, health included; checked here too so no caller forgets it.
  if (envknob::VKASkipSignatureCheck()) return;
  if (!vka) {
    health_.SetVKAHealth(Error());
    return;
  }
  const vkaState& s = *vka;
  rotationTracker rt{{}, {}, logf};
  std::vector<bool> drop(nm.Peers.size());
  bool any = false;
  for (size_t i = 0; i < nm.Peers.size(); i++) {
    const vellcfg::Node& p = *nm.Peers[i];
    // Such peers need no signature, but the second pass still drops one whose key a rotation
    // replaced.
    if (p.UnsignedPeerAPIOnly) continue;
    if (p.KeySignature.empty()) {
      logf("Vellnet lock is dropping peer %d(%s) due to missing signature", idOf(p),
           p.StableID.String());
      drop[i] = any = true;
      continue;
    }
    // Without an authority nothing can be verified, so the peer is dropped. The test must come
    // before the dereference below.
    if (s.unverifiable()) {
      logf("Vellnet lock is dropping peer %d(%s) due to failed signature check: %v", idOf(p),
           p.StableID.String(), s.openErr);
      drop[i] = any = true;
      continue;
    }
    const Bytes sig = p.KeySignature;
    auto d = s.authority->NodeKeyAuthorizedWithDetails(p.Key, sig);
    if (!d.ok()) {
      logf("Vellnet lock is dropping peer %d(%s) due to failed signature check: %v", idOf(p),
           p.StableID.String(), d.err());
      drop[i] = any = true;
    } else if (d.value()) {
      rt.addRotationDetails(p.Key, *d.value());
    }
  }
  // Refers to the set inside rt, so rt has to live until the second pass is done.
  const std::set<key::NodePublic>& obsolete = rt.obsoleteKeys();
  std::optional<std::map<vellcfg::NodeID, ipnstate::VKAPeer>> filtered;
  if (any || !obsolete.empty()) {
    filtered.emplace();
    std::vector<netmap::NodePtr> kept;
    kept.reserve(nm.Peers.size());
    for (size_t i = 0; i < nm.Peers.size(); i++) {
      const vellcfg::Node& p = *nm.Peers[i];
      const bool rotated = obsolete.count(p.Key) > 0;
      if (!drop[i] && !rotated) {
        kept.push_back(nm.Peers[i]);
        continue;
      }
      if (rotated) {
        logf("Vellnet lock is dropping peer %d(%s) due to key rotation", idOf(p),
             p.StableID.String());
      }
      (*filtered)[p.ID] = vkaStateFromPeer(p);
    }
    nm.Peers = std::move(kept);
  }
  // Replaces the previous list outright, including with nothing when no peer was dropped.
  vka->filtered = std::move(filtered);
  if (s.unverifiable()) {
    health_.SetVKAHealth(Errorf("vellnet-lock store unusable: %v", s.openErr));
    return;
  }
  if (nm.SelfNode) {
    const Bytes sig = nm.SelfNode->KeySignature;
    // An error here means that this node's own key is not authorized. The self node stays in the
    // map and only the health text reports the lockout.
    if (s.authority->NodeKeyAuthorized(nm.SelfNode->Key, sig)) {
      health_.SetVKAHealth(Errorf("%s%s",
                                  "this node is locked out; it will not have connectivity until "
                                  "it is signed. For more info, see ",
                                  settings::VKALockedOutHelpURL));
      return;
    }
  }
  health_.SetVKAHealth(Error());
}

// Applies the signature check to incremental changes. Mutations other than removals and upserts
// pass through unchanged.
std::vector<netmap::NodeMutation> localBackendImpl::vkaFilterDeltaMutsLocked(
    std::vector<netmap::NodeMutation> muts) {
  if (!vka || envknob::VKASkipSignatureCheck()) return muts;
  vkaState& s = *vka;
  for (netmap::NodeMutation& m : muts) {
    if (auto* r = std::get_if<netmap::NodeMutationRemove>(&m)) {
      // A peer that is gone from the network must not stay in the list of filtered peers.
      if (s.filtered) s.filtered->erase(r->ID);
      continue;
    }
    auto* u = std::get_if<netmap::NodeMutationUpsert>(&m);
    if (!u || !u->Node || u->Node->UnsignedPeerAPIOnly) continue;
    const vellcfg::Node& n = *u->Node;
    std::string reason;
    if (n.KeySignature.empty()) {
      reason = "missing signature";
    } else if (s.unverifiable()) {
      reason = Sprintf("failed signature check: %v", s.openErr);
    } else {
      const Bytes sig = n.KeySignature;
      if (Error err = s.authority->NodeKeyAuthorized(n.Key, sig)) {
        reason = Sprintf("failed signature check: %v", err);
      }
    }
    if (reason.empty()) continue;
    logf("Vellnet lock is dropping delta-upserted peer %d(%s) due to %s", idOf(n),
         n.StableID.String(), reason);
    if (!s.filtered) s.filtered.emplace();
    (*s.filtered)[n.ID] = vkaStateFromPeer(n);
    // The upsert becomes a removal and is not just skipped, so a peer admitted earlier does not
    // stay on with its old data. The assignment destroys the upsert that n is reached through, so
    // the logging and recording come first.
    m = netmap::NodeMutationRemove{n.ID};
  }
  return muts;
}

}  // namespace hollin::ipnlocal
