// Read-only views of the preferences, login profiles and serving configuration. A view refers to
// a record nobody changes any more; AsStruct gives a deep copy that may be changed. Reading JSON
// into a view that already refers to a record fails with "already initialized".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "types/persist/persist.h"
#include "types/views/views.h"

namespace hollin::ipn {

class PrefsView : public views::RecordView<Prefs> {
 public:
  using RecordView::RecordView;

  const std::string& ControlURL() const { return Deref().ControlURL; }
  bool RouteAll() const { return Deref().RouteAll; }
  const vellcfg::StableNodeID& ExitNodeID() const { return Deref().ExitNodeID; }
  netip::Addr ExitNodeIP() const { return Deref().ExitNodeIP; }
  const ExitNodeExpression& AutoExitNode() const { return Deref().AutoExitNode; }
  const vellcfg::StableNodeID& InternalExitNodePrior() const {
    return Deref().InternalExitNodePrior;
  }
  bool ExitNodeAllowLANAccess() const { return Deref().ExitNodeAllowLANAccess; }
  bool CorpDNS() const { return Deref().CorpDNS; }
  bool RunSSH() const { return Deref().RunSSH; }
  bool RunWebClient() const { return Deref().RunWebClient; }
  bool WantRunning() const { return Deref().WantRunning; }
  bool LoggedOut() const { return Deref().LoggedOut; }
  bool ShieldsUp() const { return Deref().ShieldsUp; }
  views::Slice<std::string> AdvertiseTags() const {
    return views::SliceOver(Ptr(), Deref().AdvertiseTags);
  }
  const std::string& Hostname() const { return Deref().Hostname; }
  bool NotepadURLs() const { return Deref().NotepadURLs; }
  bool ForceDaemon() const { return Deref().ForceDaemon; }
  bool Egg() const { return Deref().Egg; }
  views::Slice<netip::Prefix> AdvertiseRoutes() const {
    return views::SliceOver(Ptr(), Deref().AdvertiseRoutes);
  }
  views::Slice<std::string> AdvertiseServices() const {
    return views::SliceOver(Ptr(), Deref().AdvertiseServices);
  }
  const opt::Bool& Sync() const { return Deref().Sync; }
  bool NoSNAT() const { return Deref().NoSNAT; }
  const opt::Bool& NoStatefulFiltering() const { return Deref().NoStatefulFiltering; }
  preftype::NetfilterMode NetfilterMode() const { return Deref().NetfilterMode; }
  const std::string& OperatorUser() const { return Deref().OperatorUser; }
  const std::string& ProfileName() const { return Deref().ProfileName; }
  const AutoUpdatePrefs& AutoUpdate() const { return Deref().AutoUpdate; }
  const AppConnectorPrefs& AppConnector() const { return Deref().AppConnector; }
  bool PostureChecking() const { return Deref().PostureChecking; }
  const std::string& NetfilterKind() const { return Deref().NetfilterKind; }
  bool RemoteConfig() const { return Deref().RemoteConfig; }
  views::SliceView<Box<drive::Share>, drive::ShareView> DriveShares() const {
    return views::SliceViewOver<drive::ShareView>(Ptr(), Deref().DriveShares);
  }
  views::ValuePointer<uint16_t> RelayServerPort() const {
    return views::ValuePointerOver(Ptr(), Deref().RelayServerPort);
  }
  views::Slice<netip::AddrPort> RelayServerStaticEndpoints() const {
    return views::SliceOver(Ptr(), Deref().RelayServerStaticEndpoints);
  }
  persist::PersistView Persist() const {
    const auto& p = Deref().Persist;
    if (!p) return {};
    return persist::PersistView(std::shared_ptr<const persist::Persist>(Ptr(), &*p));
  }

  std::string ToBytes() const { return Deref().ToBytes(); }
  std::string Pretty() const { return Deref().Pretty(); }
  std::string ControlURLOrDefault(const policyclient::Client& polc) const {
    return Deref().ControlURLOrDefault(polc);
  }
  // False for an invalid view.
  bool AdvertisesExitNode() const { return Valid() && Deref().AdvertisesExitNode(); }
  bool ShouldSSHBeRunning() const { return Deref().ShouldSSHBeRunning(); }

  // Equals of the viewed records; two invalid views are equal.
  bool Equals(const PrefsView& o) const {
    if (!Valid() || !o.Valid()) return !Valid() && !o.Valid();
    return Deref().Equals(o.Deref());
  }
  bool Equal(const PrefsView& o) const { return Equals(o); }
};

inline PrefsView View(std::shared_ptr<const Prefs> p) { return PrefsView(std::move(p)); }

class LoginProfileView : public views::RecordView<LoginProfile> {
 public:
  using RecordView::RecordView;

  const ProfileID& ID() const { return Deref().ID; }
  const std::string& Name() const { return Deref().Name; }
  const ipn::NetworkProfile& NetworkProfile() const { return Deref().NetworkProfile; }
  const StateKey& Key() const { return Deref().Key; }
  vellcfg::UserProfileView UserProfile() const {
    return views::ViewOver<vellcfg::UserProfileView>(Ptr(), Deref().UserProfile);
  }
  const vellcfg::StableNodeID& NodeID() const { return Deref().NodeID; }
  const WindowsUserID& LocalUserID() const { return Deref().LocalUserID; }
  const std::string& ControlURL() const { return Deref().ControlURL; }
  const Time& Created() const { return Deref().Created; }

  // Equals of the viewed records (Created is not compared); two invalid views are equal.
  bool Equals(const LoginProfileView& o) const {
    return ipn::Equals(Ptr().get(), o.Ptr().get());
  }
  bool Equal(const LoginProfileView& o) const { return Equals(o); }
};

inline LoginProfileView View(std::shared_ptr<const LoginProfile> p) {
  return LoginProfileView(std::move(p));
}

// ---- serving configuration ----

class TCPPortHandlerView : public views::RecordView<TCPPortHandler> {
 public:
  using RecordView::RecordView;
  bool HTTPS() const { return Deref().HTTPS; }
  bool HTTP() const { return Deref().HTTP; }
  const std::string& TCPForward() const { return Deref().TCPForward; }
  const std::string& TerminateTLS() const { return Deref().TerminateTLS; }
  int ProxyProtocol() const { return Deref().ProxyProtocol; }
};

class HTTPHandlerView : public views::RecordView<HTTPHandler> {
 public:
  using RecordView::RecordView;
  const std::string& Path() const { return Deref().Path; }
  const std::string& Proxy() const { return Deref().Proxy; }
  const std::string& Text() const { return Deref().Text; }
  views::Slice<std::string> AcceptAppCaps() const {
    return views::SliceOver(Ptr(), Deref().AcceptAppCaps);
  }
  const std::string& Redirect() const { return Deref().Redirect; }
};

using TCPHandlerMapView =
    views::MapFn<uint16_t, std::shared_ptr<TCPPortHandler>, TCPPortHandlerView>;

class WebServerConfigView : public views::RecordView<WebServerConfig> {
 public:
  using RecordView::RecordView;
  views::MapFn<std::string, std::shared_ptr<HTTPHandler>, HTTPHandlerView> Handlers() const {
    return views::MapFnOver<HTTPHandlerView>(Ptr(), Deref().Handlers);
  }
};

using WebMapView = views::MapFn<HostPort, std::shared_ptr<WebServerConfig>, WebServerConfigView>;

class ServiceConfigView : public views::RecordView<ServiceConfig> {
 public:
  using RecordView::RecordView;
  TCPHandlerMapView TCP() const { return views::MapFnOver<TCPPortHandlerView>(Ptr(), Deref().TCP); }
  WebMapView Web() const { return views::MapFnOver<WebServerConfigView>(Ptr(), Deref().Web); }
  bool Tun() const { return Deref().Tun; }
  std::vector<vellcfg::ProtoPortRange> ServicePortRange() const {
    return Deref().ServicePortRange();
  }
};

class ServeConfigView : public views::RecordView<ServeConfig> {
 public:
  using RecordView::RecordView;

  TCPHandlerMapView TCP() const { return views::MapFnOver<TCPPortHandlerView>(Ptr(), Deref().TCP); }
  WebMapView Web() const { return views::MapFnOver<WebServerConfigView>(Ptr(), Deref().Web); }
  views::MapFn<std::string, std::shared_ptr<ServiceConfig>, ServiceConfigView> Services() const {
    return views::MapFnOver<ServiceConfigView>(Ptr(), Deref().Services);
  }
  views::Map<HostPort, bool> AllowIngrail() const {
    return views::MapOver(Ptr(), Deref().AllowIngrail);
  }
  views::MapFn<std::string, std::shared_ptr<ServeConfig>, ServeConfigView> Foreground() const {
    return views::MapFnOver<ServeConfigView>(Ptr(), Deref().Foreground);
  }
  const std::string& ETag() const { return Deref().ETag; }

  // Lookups: the view and whether one was found (an invalid view then). Foreground
  // configurations come first where they can hold the key.
  std::pair<TCPPortHandlerView, bool> FindTCP(uint16_t port) const {
    return Found<TCPPortHandlerView>(Deref().FindTCPPtr(port));
  }
  std::pair<TCPPortHandlerView, bool> FindForegroundTCP(uint16_t port) const {
    return Found<TCPPortHandlerView>(Deref().FindForegroundTCPPtr(port));
  }
  std::pair<WebServerConfigView, bool> FindWeb(const HostPort& hp) const {
    return Found<WebServerConfigView>(Deref().FindWebPtr(hp));
  }
  std::pair<TCPPortHandlerView, bool> FindServiceTCP(const std::string& svc, uint16_t port) const {
    return Found<TCPPortHandlerView>(Deref().FindServiceTCPPtr(svc, port));
  }
  std::pair<WebServerConfigView, bool> FindServiceWeb(const std::string& svc,
                                                      const HostPort& hp) const {
    return Found<WebServerConfigView>(Deref().FindServiceWebPtr(svc, hp));
  }
  bool HasAllowIngrail() const { return Deref().HasAllowIngrail(); }
  bool HasIngrailForTarget(const HostPort& hp) const { return Deref().HasIngrailForTarget(hp); }
  // False for an invalid view.
  bool IsIngrailOn() const { return Valid() && Deref().IsIngrailOn(); }
  bool IsServingUnixAny() const { return Valid() && Deref().IsServingUnixAny(); }
  bool HasPathHandler() const { return Deref().HasPathHandler(); }

  // (port, handler) of TCP, then of each foreground configuration, until fn returns false.
  void TCPs(const std::function<bool(uint16_t, TCPPortHandlerView)>& fn) const;
  // (host:port, web) of Web, each foreground configuration, then each service.
  void Webs(const std::function<bool(const HostPort&, WebServerConfigView)>& fn) const;

 private:
  template <class V, class T>
  static std::pair<V, bool> Found(std::shared_ptr<const T> p) {
    bool ok = p != nullptr;
    return {V(std::move(p)), ok};
  }
};

inline ServeConfigView View(std::shared_ptr<const ServeConfig> c) {
  return ServeConfigView(std::move(c));
}

}  // namespace hollin::ipn
