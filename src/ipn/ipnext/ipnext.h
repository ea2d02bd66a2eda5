// Backend extensions: a registry of constructors filled at load time, and the interfaces through
// which an extension and the local backend talk. The backend's extension host walks Extensions in
// registration order and builds each one with MakeExtension.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "feature/feature.h"
#include "ipn/backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "types/key/node.h"
#include "vellcfg/c2n.h"
#include "vellcfg/caps.h"
#include "vellcfg/derp.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

// Defined by the subsystems that own them.
namespace hollin::cvd {
class System;
}
namespace hollin::ipn {
struct Notify;
class PrefsView;
class LoginProfileView;
}  // namespace hollin::ipn
namespace hollin::netmap {
struct NetworkMap;
}
namespace hollin::packet {
class Parsed;
}
namespace hollin::controlclient {
class Client;
}

namespace hollin::ipnext {

// What a constructor returns (or wraps) when its extension does not apply in this process; the
// host then leaves it out.
const Error& ErrExtensionSkipped();

class Host;

class Extension {
 public:
  virtual ~Extension() = default;
  virtual Error Init(Host& host) = 0;
  virtual std::string Name() const = 0;
  virtual Error Shutdown() = 0;
};

// What a constructor may use before the host exists.
class SafeBackend {
 public:
  virtual ~SafeBackend() = default;
  virtual hollin::Clock& Clock() = 0;
  virtual cvd::System* Sys() = 0;
  // The node's state directory; empty when the backend knows none.
  virtual std::string CorvaneVarRoot() = 0;
};

using NewExtensionFn = std::function<Result<std::shared_ptr<Extension>>(Logf, SafeBackend&)>;

class Definition {
 public:
  Definition(std::string name, NewExtensionFn newFn)
      : name_(std::move(name)), newFn_(std::move(newFn)) {}
  const std::string& Name() const { return name_; }
  // Builds the extension. The constructor's error comes back unchanged; an extension that names
  // itself differently from its registration is an error.
  Result<std::shared_ptr<Extension>> MakeExtension(Logf logf, SafeBackend& sb) const;

 private:
  std::string name_;
  NewExtensionFn newFn_;
};

// Registers a constructor under the extension's (feature's) name; nothing when that feature is
// disabled. Aborts on an empty constructor or a name registered before.
void RegisterExtension(std::string name, NewExtensionFn newFn);
// Calls yield with each definition in registration order until it returns false.
void Extensions(const std::function<bool(const Definition&)>& yield);

// ---- what extensions plug into ----

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  virtual ipn::PrefsView CurrentPrefs() = 0;
  virtual ipn::LoginProfileView CurrentProfile() = 0;
  virtual std::string CurrentUserID() = 0;
  virtual ipn::LoginProfileView DefaultUserProfile(std::string_view uid) = 0;
};

class NodeBackend {
 public:
  virtual ~NodeBackend() = default;
  virtual std::vector<vellcfg::NodeView> AppendMatchingPeers(
      std::vector<vellcfg::NodeView> base,
      const std::function<bool(const vellcfg::NodeView&)>& pred) = 0;
  virtual bool CollectServices() = 0;
  virtual std::shared_ptr<const vellcfg::DERPMap> DERPMap() = 0;
  virtual std::string PeerAPIBase(const vellcfg::NodeView& peer) = 0;
  // The capabilities granted to a source address.
  virtual vellcfg::PeerCapMap PeerCaps(const netip::Addr& src) = 0;
  virtual bool PeerHasCap(const vellcfg::NodeView& peer, std::string_view cap) = 0;
  virtual bool PeerHasPeerAPI(const vellcfg::NodeView& peer) = 0;
  virtual std::vector<vellcfg::NodeView> Peers() = 0;
  virtual vellcfg::NodeView Self() = 0;
};

class ExtensionServices {
 public:
  virtual ~ExtensionServices() = default;
  virtual std::shared_ptr<Extension> FindExtensionByName(std::string_view name) = 0;
  // Whether an extension satisfies match.
  virtual bool FindMatchingExtension(
      const std::function<bool(const std::shared_ptr<Extension>&)>& match) = 0;
};

class ProfileServices {
 public:
  virtual ~ProfileServices() = default;
  virtual ipn::PrefsView CurrentPrefs() = 0;
  virtual std::pair<ipn::LoginProfileView, ipn::PrefsView> CurrentProfileState() = 0;
  virtual void SwitchToBestProfileAsync(std::string_view reason) = 0;
};

using AuditLogFunc =
    std::function<Error(const vellcfg::ClientAuditAction& action, std::string_view details)>;
using AuditLogProvider = std::function<AuditLogFunc()>;
using ProfileStateChangeCallback =
    std::function<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool sameNode)>;
using ProfileResolver = std::function<ipn::LoginProfileView(ProfileStore&)>;
// Returns a function the backend calls later, or an empty one.
using NewControlClientCallback =
    std::function<std::function<void()>(controlclient::Client&, const ipn::LoginProfileView&)>;
// (matched, reason).
using PacketMatch = std::pair<bool, std::string>(const packet::Parsed&);

struct FilterHooks {
  feature::Hooks<PacketMatch> IngressAllowHooks;
  feature::Hooks<PacketMatch> LinkLocalAllowHooks;
};

// One per host; every list starts empty.
struct Hooks {
  feature::Hooks<void(ipn::State)> BackendStateChange;
  feature::Hooks<void(const ipn::LoginProfileView&, const ipn::PrefsView&, bool)>
      ProfileStateChange;
  feature::Hooks<ipn::LoginProfileView(ProfileStore&)> BackgroundProfileResolvers;
  feature::Hooks<AuditLogFunc()> AuditLoggers;
  feature::Hooks<std::function<void()>(controlclient::Client&, const ipn::LoginProfileView&)>
      NewControlClient;
  feature::Hooks<void(const netmap::NetworkMap*)> OnNetMapToggle;
  feature::Hooks<void(const vellcfg::NodeView&)> OnSelfChange;
  // Called with the backend's lock held.
  feature::Hooks<void(ipn::Notify&)> MutateNotifyLocked;
  feature::Hooks<void(ipnstate::PeerStatus&, const vellcfg::NodeView&, NodeBackend&)>
      SetPeerStatus;
  // While unset the backend sends an empty service list.
  feature::Hook<bool()> ShouldUploadServices;
  FilterHooks Filter;
  feature::Hook<std::map<vellcfg::NodeID, std::vector<netip::Prefix>>(
      std::span<const std::pair<vellcfg::NodeID, key::NodePublic>>)>
      ExtraWireGuardAllowedIPs;
  feature::Hook<std::shared_ptr<const std::vector<netip::Prefix>>()> ExtraRouterConfigRoutes;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual AuditLogFunc AuditLogger() = 0;
  virtual void AuthReconfigAsync() = 0;
  virtual ExtensionServices& Extensions() = 0;
  virtual ipnext::Hooks& Hooks() = 0;
  virtual ipnext::NodeBackend& NodeBackend() = 0;
  virtual ProfileServices& Profiles() = 0;
  virtual void SendNotifyAsync(const ipn::Notify& n) = 0;
};

}  // namespace hollin::ipnext
