// The per-node registry of the node's shared components. Each component has one typed slot,
// written once (during assembly) and read many times; reading an empty slot or overwriting one
// with a different value is a programming error. Nothing here is process-wide.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"
#include "base/sync.h"
#include "drive/drive.h"
#include "ipn/store.h"
#include "proxymap/proxymap.h"
#include "util/eventbus/eventbus.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/usermetric/usermetric.h"

// Components whose packages come later; their owners define them.
namespace hollin::health {
class Tracker;
}
namespace hollin::cvdial {
class Dialer;
}
namespace hollin::dns {
class Manager;
}
namespace hollin::wgengine {
class Engine;
}
namespace hollin::netmon {
class Monitor;
}
namespace hollin::magicsock {
class Conn;
}
namespace hollin::router {
class Router;
}
namespace hollin::cvtun {
class Wrapper;
}
namespace hollin::netmap {
struct NetworkMap;
}
namespace hollin::controlknobs {
struct Knobs;
}
namespace hollin::conffile {
struct Config;
}

namespace hollin::cvd {

// The user-space stack glue as the registry holds it.
class NetstackImpl {
 public:
  virtual ~NetstackImpl() = default;
  // backend: the local backend, untyped.
  virtual Error Start(std::shared_ptr<void> backend) = 0;
  virtual void UpdateActiveVIPServices(const std::vector<std::string>& names) = 0;
  virtual void UpdateIPServiceMappings(const netmap::NetworkMap& nm) = 0;
  virtual void UpdateNetstackIPs(const netmap::NetworkMap& nm) = 0;
};

// One slot. T is a pointer-like handle: shared_ptr, eventbus::Bus, or bool.
template <class T>
class SubSystem {
 public:
  explicit SubSystem(std::string_view typeName) : name_(typeName) {}

  // Stores v; the same value again does nothing, a different one aborts.
  void Set(T v) {
    MutexLock l(mu_);
    if (set_) {
      if (v == v_) return;
      Fatal(std::string(name_) + " is already set");
    }
    v_ = std::move(v);
    set_ = true;
  }
  // The value; aborts when the slot is empty.
  T Get() const {
    MutexLock l(mu_);
    if (!set_) Fatal(std::string(name_) + " is not set");
    return v_;
  }
  // The value (empty when unset) and whether it is set.
  std::pair<T, bool> GetOK() const {
    MutexLock l(mu_);
    return {v_, set_};
  }

 private:
  // Tasks the engine starts while it is being created read slots the assembly is still writing.
  mutable Mutex mu_;
  std::string_view name_;
  bool set_ HOLLIN_GUARDED_BY(mu_) = false;
  T v_ HOLLIN_GUARDED_BY(mu_){};
};

class System;
using HealthTrackerFactory = std::function<std::shared_ptr<health::Tracker>(const eventbus::Bus&)>;
// Makes the tracker NewSystemWithBus puts into a new registry; without one the slot stays empty.
// Init installs the health package's tracker; tests may install their own.
void SetHealthTrackerFactory(HealthTrackerFactory f);
// Installs the health tracker factory, and registers the warnings of the packages the registry
// holds (the state store's). Idempotent; run at load.
void Init();

class System {
 public:
  SubSystem<eventbus::Bus> Bus{"*eventbus.Bus"};
  SubSystem<std::shared_ptr<cvdial::Dialer>> Dialer{"*cvdial.Dialer"};
  SubSystem<std::shared_ptr<dns::Manager>> DNSManager{"*dns.Manager"};
  SubSystem<std::shared_ptr<wgengine::Engine>> Engine{"wgengine.Engine"};
  SubSystem<std::shared_ptr<netmon::Monitor>> NetMon{"*netmon.Monitor"};
  SubSystem<std::shared_ptr<magicsock::Conn>> MagicSock{"*magicsock.Conn"};
  SubSystem<bool> NetstackRouter{"bool"};
  SubSystem<std::shared_ptr<router::Router>> Router{"router.Router"};
  SubSystem<std::shared_ptr<cvtun::Wrapper>> Tun{"*cvtun.Wrapper"};
  SubSystem<std::shared_ptr<ipn::StateStore>> StateStore{"ipn.StateStore"};
  SubSystem<std::shared_ptr<NetstackImpl>> Netstack{"cvd.NetstackImpl"};
  SubSystem<std::shared_ptr<drive::FileSystemForLocal>> DriveForLocal{"drive.FileSystemForLocal"};
  SubSystem<std::shared_ptr<drive::FileSystemForRemote>> DriveForRemote{"drive.FileSystemForRemote"};
  SubSystem<std::shared_ptr<policyclient::Client>> PolicyClient{"policyclient.Client"};
  SubSystem<std::shared_ptr<health::Tracker>> HealthTracker{"*health.Tracker"};
  SubSystem<std::shared_ptr<http::RoundTripper>> NoiseRoundTripper{"http.RoundTripper"};

  // Never set in this system.
  std::shared_ptr<const conffile::Config> InitialConfig;
  std::string SocketPath;

  // Puts v into the slot its type names: exact component types first, then the interfaces in
  // the order Engine, Router, state store, NetstackImpl, local and remote shared-folder file
  // systems, policy client. A type without a slot does not compile; an empty pointer aborts
  // with "unknown type <nil>".
  template <class V>
  void Set(std::shared_ptr<V> v);
  void Set(const eventbus::Bus& bus);
  void Set(std::nullptr_t) { Fatal("unknown type <nil>"); }

  // The PolicyClient slot's value, else the process's default client.
  policyclient::Client& PolicyClientOrDefault() const;

  // Held by the registry and handed out by reference. The control knobs come with their type.
  proxymap::Mapper& ProxyMapper() { return proxyMap_; }
  usermetric::Registry& UserMetricsRegistry() { return userMetricsRegistry_; }
  std::shared_ptr<controlknobs::Knobs> ControlKnobs() const { return controlKnobs_; }
  void SetControlKnobs(std::shared_ptr<controlknobs::Knobs> k) { controlKnobs_ = std::move(k); }

  // Whether the node runs on the user-space stack alone (its TUN wrapper wraps the fake TUN).
  bool IsNetstack() const;
  // The NetstackRouter slot when set and true, else IsNetstack.
  bool IsNetstackRouter() const;

 private:
  mutable Mutex mu_;
  bool onlyNetstack_ HOLLIN_GUARDED_BY(mu_) = false;
  std::shared_ptr<controlknobs::Knobs> controlKnobs_;
  proxymap::Mapper proxyMap_;
  usermetric::Registry userMetricsRegistry_;
};

// A registry with a new default bus.
std::shared_ptr<System> NewSystem();
// A registry holding bus and a health tracker bound to it; a nil bus aborts ("nil eventbus").
std::shared_ptr<System> NewSystemWithBus(const eventbus::Bus& bus);

// ---- implementation ----

template <class V>
void System::Set(std::shared_ptr<V> v) {
  if (!v) Fatal("unknown type <nil>");
  if constexpr (std::is_same_v<V, netmon::Monitor>) {
    NetMon.Set(std::move(v));
  } else if constexpr (std::is_same_v<V, dns::Manager>) {
    DNSManager.Set(std::move(v));
  } else if constexpr (std::is_same_v<V, cvdial::Dialer>) {
    Dialer.Set(std::move(v));
  } else if constexpr (std::is_same_v<V, magicsock::Conn>) {
    MagicSock.Set(std::move(v));
  } else if constexpr (std::is_same_v<V, health::Tracker>) {
    HealthTracker.Set(std::move(v));
  } else if constexpr (std::is_same_v<V, cvtun::Wrapper>) {
    // The wrapper answers whether its device is the fake TUN.
    if constexpr (requires { v->IsFakeTun(); }) {
      if (v->IsFakeTun()) {
        MutexLock l(mu_);
        onlyNetstack_ = true;
      }
    }
    Tun.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<wgengine::Engine, V>) {
    Engine.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<router::Router, V>) {
    Router.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<ipn::StateStore, V>) {
    StateStore.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<NetstackImpl, V>) {
    Netstack.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<drive::FileSystemForLocal, V>) {
    DriveForLocal.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<drive::FileSystemForRemote, V>) {
    DriveForRemote.Set(std::move(v));
  } else if constexpr (std::is_base_of_v<policyclient::Client, V>) {
    PolicyClient.Set(std::move(v));
  } else {
    static_assert(sizeof(V) == 0, "cvd: unknown type");
  }
}

}  // namespace hollin::cvd
