// The backend's network-lock state for the current profile.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ipn/ipnstate/ipnstate.h"
#include "vellcfg/node.h"
#include "vellcfg/vka.h"
#include "vka/authority.h"
#include "vka/chonk.h"

namespace hollin::ipnlocal {

struct vkaState {
  std::string profile;
  // Absent while the store could not be opened: the lock is then on but nothing verifies, so
  // enforcement drops every peer it would check (openErr says why).
  std::optional<vka::Authority> authority;
  std::shared_ptr<vka::CompactableChonk> storage;
  std::optional<std::map<vellcfg::NodeID, ipnstate::VKAPeer>> filtered;
  Error openErr;

  bool unverifiable() const { return !authority.has_value(); }
};

ipnstate::VKAPeer vkaStateFromPeer(const vellcfg::Node& n);

// A direct signature of si's node key by nl, as the initialisation exchange submits; fails only
// for a zero key.
Result<vka::NodeKeySignature> signNodeKey(const vellcfg::VKASignInfo& si,
                                          const key::NLPrivate& nl);

// Control requests carry this capability version.
inline constexpr int vkaCapVersion = 148;

}  // namespace hollin::ipnlocal
