// What a node reports about itself: host information, network conditions, location and
// trusted-platform information.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/box.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "types/opt/opt.h"
#include "types/views/views.h"
#include "vellcfg/ids.h"

namespace hollin::vellcfg {

// Network conditions, as the last network-conditions report found them.
struct NetInfo {
  // The NAT maps one local port to different public ports per destination.
  opt::Bool MappingVariesByDestIP;
  opt::Bool WorkingIPv6;
  opt::Bool OSHasIPv6;
  opt::Bool WorkingUDP;
  opt::Bool WorkingICMPv4;
  bool HavePortMap = false;  // a port mapping is active
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  DERPRegionID PreferredDERP;  // the home relay region; 0 for none
  std::string LinkType;
  // Latency to each relay region in seconds, keyed "%d-v4" and "%d-v6".
  std::map<std::string, double> DERPLatency;
  std::string FirewallMode;

  HOLLIN_RECORD(NetInfo, "vellcfg.NetInfo",
                HOLLIN_FIELD(MappingVariesByDestIP, json::OmitZero),
                HOLLIN_FIELD(WorkingIPv6, json::OmitZero),
                HOLLIN_FIELD(OSHasIPv6, json::OmitZero),
                HOLLIN_FIELD(WorkingUDP, json::OmitZero),
                HOLLIN_FIELD(WorkingICMPv4, json::OmitZero),
                HOLLIN_FIELD(HavePortMap, json::OmitZero),
                HOLLIN_FIELD(UPnP, json::OmitZero),
                HOLLIN_FIELD(PMP, json::OmitZero),
                HOLLIN_FIELD(PCP, json::OmitZero),
                HOLLIN_FIELD(PreferredDERP, json::OmitZero),
                HOLLIN_FIELD(LinkType, json::OmitZero),
                HOLLIN_FIELD(DERPLatency, json::OmitEmpty),
                HOLLIN_FIELD(FirewallMode, json::OmitZero))
  bool operator==(const NetInfo&) const = default;

  // Every field but DERPLatency equal: an update that only moves latencies changes nothing else.
  bool BasicallyEqual(const NetInfo& o) const;
  // "NetInfo{varies=... portmap=... link=\"...\" firewallmode=\"...\"}".
  std::string String() const;
  NetInfo Clone() const { return *this; }

 private:
  std::string portMapSummary() const;
};

// Two missing records are basically equal; a missing and a present one are not.
bool BasicallyEqual(const Box<NetInfo>& a, const Box<NetInfo>& b);
// "NetInfo(nil)" for a missing record.
std::string String(const Box<NetInfo>& ni);

using ServiceProto = std::string;

// A service the node offers ("peerapi4", "peerapi6", "peerapi-dns-proxy").
struct Service {
  ServiceProto Proto;
  uint16_t Port = 0;
  std::string Description;

  HOLLIN_RECORD(Service, "vellcfg.Service",
                HOLLIN_FIELD(Proto),
                HOLLIN_FIELD(Port),
                HOLLIN_FIELD(Description, json::OmitEmpty))
  bool operator==(const Service&) const = default;
};

struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  // The node's score in traffic steering.
  int64_t Priority = 0;

  HOLLIN_RECORD(Location, "vellcfg.Location",
                HOLLIN_FIELD(Country, json::OmitEmpty),
                HOLLIN_FIELD(CountryCode, json::OmitEmpty),
                HOLLIN_FIELD(City, json::OmitEmpty),
                HOLLIN_FIELD(CityCode, json::OmitEmpty),
                HOLLIN_FIELD(Latitude, json::OmitEmpty),
                HOLLIN_FIELD(Longitude, json::OmitEmpty),
                HOLLIN_FIELD(Priority, json::OmitEmpty))
  bool operator==(const Location&) const = default;
  Location Clone() const { return *this; }
};

struct TPMInfo {
  std::string Manufacturer;
  std::string Vendor;
  int64_t Model = 0;
  uint64_t FirmwareVersion = 0;
  int64_t SpecRevision = 0;
  std::string FamilyIndicator;

  HOLLIN_RECORD(TPMInfo, "vellcfg.TPMInfo",
                HOLLIN_FIELD(Manufacturer, json::OmitZero),
                HOLLIN_FIELD(Vendor, json::OmitZero),
                HOLLIN_FIELD(Model, json::OmitZero),
                HOLLIN_FIELD(FirmwareVersion, json::OmitZero),
                HOLLIN_FIELD(SpecRevision, json::OmitZero),
                HOLLIN_FIELD(FamilyIndicator, json::OmitZero))
  bool operator==(const TPMInfo&) const = default;
};

// The description of a node that the node itself reports.
struct Hostinfo {
  std::string IPNVersion;
  std::string FrontendLogID;
  std::string BackendLogID;  // a map request is refused while it is empty
  std::string OS;
  std::string OSVersion;
  opt::Bool Container;
  std::string Env;
  std::string Distro;
  std::string DistroVersion;
  std::string DistroCodeName;
  std::string App;
  opt::Bool Desktop;
  std::string Package;
  std::string DeviceModel;
  std::string PushDeviceToken;
  std::string Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool RemoteConfig = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  std::string Machine;
  std::string GoArch;
  std::string GoArchVar;
  std::string GoVersion;
  std::optional<std::vector<netip::Prefix>> RoutableIPs;
  std::optional<std::vector<std::string>> RequestTags;
  std::optional<std::vector<std::string>> WoLMACs;
  std::optional<std::vector<Service>> Services;
  // NetInfo, Location and TPM are large and rarely set: boxed, they cost a pointer when missing.
  Box<vellcfg::NetInfo> NetInfo;
  std::optional<std::vector<std::string>> SSH_HostKeys;
  std::string Cloud;
  opt::Bool Userspace;
  opt::Bool UserspaceRouter;
  opt::Bool AppConnector;
  std::string ServicesHash;
  bool PeerRelay = false;
  StableNodeID ExitNodeID;
  Box<vellcfg::Location> Location;
  Box<TPMInfo> TPM;
  opt::Bool StateEncrypted;

  HOLLIN_RECORD(Hostinfo, "vellcfg.Hostinfo",
                HOLLIN_FIELD(IPNVersion, json::OmitZero),
                HOLLIN_FIELD(FrontendLogID, json::OmitZero),
                HOLLIN_FIELD(BackendLogID, json::OmitZero),
                HOLLIN_FIELD(OS, json::OmitZero),
                HOLLIN_FIELD(OSVersion, json::OmitZero),
                HOLLIN_FIELD(Container, json::OmitZero),
                HOLLIN_FIELD(Env, json::OmitZero),
                HOLLIN_FIELD(Distro, json::OmitZero),
                HOLLIN_FIELD(DistroVersion, json::OmitZero),
                HOLLIN_FIELD(DistroCodeName, json::OmitZero),
                HOLLIN_FIELD(App, json::OmitZero),
                HOLLIN_FIELD(Desktop, json::OmitZero),
                HOLLIN_FIELD(Package, json::OmitZero),
                HOLLIN_FIELD(DeviceModel, json::OmitZero),
                HOLLIN_FIELD(PushDeviceToken, json::OmitZero),
                HOLLIN_FIELD(Hostname, json::OmitZero),
                HOLLIN_FIELD(ShieldsUp, json::OmitZero),
                HOLLIN_FIELD(ShareeNode, json::OmitZero),
                HOLLIN_FIELD(NoLogsNoSupport, json::OmitZero),
                HOLLIN_FIELD(RemoteConfig, json::OmitZero),
                HOLLIN_FIELD(WireIngress, json::OmitZero),
                HOLLIN_FIELD(IngressEnabled, json::OmitZero),
                HOLLIN_FIELD(AllowsUpdate, json::OmitZero),
                HOLLIN_FIELD(Machine, json::OmitZero),
                HOLLIN_FIELD(GoArch, json::OmitZero),
                HOLLIN_FIELD(GoArchVar, json::OmitZero),
                HOLLIN_FIELD(GoVersion, json::OmitZero),
                HOLLIN_FIELD(RoutableIPs, json::OmitEmpty),
                HOLLIN_FIELD(RequestTags, json::OmitEmpty),
                HOLLIN_FIELD(WoLMACs, json::OmitEmpty),
                HOLLIN_FIELD(Services, json::OmitEmpty),
                HOLLIN_FIELD(NetInfo, json::OmitZero),
                HOLLIN_FIELD(SSH_HostKeys, json::Key("sshHostKeys"), json::OmitEmpty),
                HOLLIN_FIELD(Cloud, json::OmitZero),
                HOLLIN_FIELD(Userspace, json::OmitZero),
                HOLLIN_FIELD(UserspaceRouter, json::OmitZero),
                HOLLIN_FIELD(AppConnector, json::OmitZero),
                HOLLIN_FIELD(ServicesHash, json::OmitZero),
                HOLLIN_FIELD(PeerRelay, json::OmitZero),
                HOLLIN_FIELD(ExitNodeID, json::OmitZero),
                HOLLIN_FIELD(Location, json::OmitZero),
                HOLLIN_FIELD(TPM, json::OmitZero),
                HOLLIN_FIELD(StateEncrypted, json::OmitZero))
  // Deep equality; a missing list differs from an empty one.
  bool operator==(const Hostinfo&) const = default;
  bool Equal(const Hostinfo& o) const { return *this == o; }
  Hostinfo Clone() const { return *this; }
};

bool Equal(const std::optional<Hostinfo>& a, const std::optional<Hostinfo>& b);

class LocationView : public views::RecordView<Location> {
 public:
  using RecordView::RecordView;

  const std::string& Country() const { return Deref().Country; }
  const std::string& CountryCode() const { return Deref().CountryCode; }
  const std::string& City() const { return Deref().City; }
  const std::string& CityCode() const { return Deref().CityCode; }
  double Latitude() const { return Deref().Latitude; }
  double Longitude() const { return Deref().Longitude; }
  int64_t Priority() const { return Deref().Priority; }

  friend bool operator==(const LocationView& a, const LocationView& b) { return a.Equal(b); }
};

// A view of a host info. A view the decoder made also keeps the source of its record: the length
// and SHA-256 of the exact JSON text it was decoded from, so that two views decoded from the same
// text are known equal without reading either record (identical text decodes identically). Views
// made in code have no source and compare deeply; different sources say nothing and compare deeply.
class HostinfoView : public views::RecordView<Hostinfo> {
 public:
  struct Source {
    uint64_t size = 0;  // 0: no source (a decoded record's text is never empty)
    std::array<uint8_t, 32> sum{};
    bool operator==(const Source&) const = default;
  };

  using RecordView::RecordView;
  HostinfoView() = default;
  HostinfoView(const HostinfoView&) = default;
  HostinfoView& operator=(const HostinfoView&) = default;
  // A moved-from view is invalid and keeps no source, so that no later record inherits it.
  HostinfoView(HostinfoView&& o) noexcept
      : RecordView(std::move(o)), src_(std::exchange(o.src_, {})) {}
  HostinfoView& operator=(HostinfoView&& o) noexcept {
    RecordView::operator=(std::move(o));
    src_ = std::exchange(o.src_, {});
    return *this;
  }

  // p with the source of the text it was decoded from; the caller vouches for that.
  static HostinfoView Decoded(std::shared_ptr<const Hostinfo> p, const Source& src) {
    HostinfoView v(std::move(p));
    if (v.Valid()) v.src_ = src;
    return v;
  }
  const Source& DecodedFrom() const { return src_; }
  bool HasSource() const { return src_.size != 0; }

  // As RecordView's, and also records the text's source.
  Error UnmarshalJSON(std::string_view raw);
  // Deep equality, short of reading the records when both were decoded from the same text.
  bool Equal(const HostinfoView& o) const {
    if (!Valid() || !o.Valid()) return !Valid() && !o.Valid();
    if (HasSource() && src_ == o.src_) return true;
    return RecordView::Equal(o);
  }
  // Both decoded from the same text: equal without a deep comparison.
  bool SameSource(const HostinfoView& o) const { return HasSource() && src_ == o.src_; }

  const std::string& IPNVersion() const { return Deref().IPNVersion; }
  const std::string& FrontendLogID() const { return Deref().FrontendLogID; }
  const std::string& BackendLogID() const { return Deref().BackendLogID; }
  const std::string& OS() const { return Deref().OS; }
  const std::string& OSVersion() const { return Deref().OSVersion; }
  const opt::Bool& Container() const { return Deref().Container; }
  const std::string& Env() const { return Deref().Env; }
  const std::string& Distro() const { return Deref().Distro; }
  const std::string& DistroVersion() const { return Deref().DistroVersion; }
  const std::string& DistroCodeName() const { return Deref().DistroCodeName; }
  const std::string& App() const { return Deref().App; }
  const opt::Bool& Desktop() const { return Deref().Desktop; }
  const std::string& Package() const { return Deref().Package; }
  const std::string& DeviceModel() const { return Deref().DeviceModel; }
  const std::string& PushDeviceToken() const { return Deref().PushDeviceToken; }
  const std::string& Hostname() const { return Deref().Hostname; }
  bool ShieldsUp() const { return Deref().ShieldsUp; }
  bool ShareeNode() const { return Deref().ShareeNode; }
  bool NoLogsNoSupport() const { return Deref().NoLogsNoSupport; }
  bool RemoteConfig() const { return Deref().RemoteConfig; }
  bool WireIngress() const { return Deref().WireIngress; }
  bool IngressEnabled() const { return Deref().IngressEnabled; }
  bool AllowsUpdate() const { return Deref().AllowsUpdate; }
  const std::string& Machine() const { return Deref().Machine; }
  const std::string& GoArch() const { return Deref().GoArch; }
  const std::string& GoArchVar() const { return Deref().GoArchVar; }
  const std::string& GoVersion() const { return Deref().GoVersion; }
  views::Slice<netip::Prefix> RoutableIPs() const {
    return views::SliceOver(Ptr(), Deref().RoutableIPs);
  }
  views::Slice<std::string> RequestTags() const {
    return views::SliceOver(Ptr(), Deref().RequestTags);
  }
  views::Slice<std::string> WoLMACs() const { return views::SliceOver(Ptr(), Deref().WoLMACs); }
  views::Slice<Service> Services() const { return views::SliceOver(Ptr(), Deref().Services); }
  views::RecordView<vellcfg::NetInfo> NetInfo() const { return Sub(Deref().NetInfo); }
  views::Slice<std::string> SSH_HostKeys() const {
    return views::SliceOver(Ptr(), Deref().SSH_HostKeys);
  }
  const std::string& Cloud() const { return Deref().Cloud; }
  const opt::Bool& Userspace() const { return Deref().Userspace; }
  const opt::Bool& UserspaceRouter() const { return Deref().UserspaceRouter; }
  const opt::Bool& AppConnector() const { return Deref().AppConnector; }
  const std::string& ServicesHash() const { return Deref().ServicesHash; }
  bool PeerRelay() const { return Deref().PeerRelay; }
  const StableNodeID& ExitNodeID() const { return Deref().ExitNodeID; }
  LocationView Location() const {
    const auto& loc = Deref().Location;
    if (!loc) return {};
    return LocationView(std::shared_ptr<const vellcfg::Location>(Ptr(), &*loc));
  }
  views::RecordView<TPMInfo> TPM() const { return Sub(Deref().TPM); }
  const opt::Bool& StateEncrypted() const { return Deref().StateEncrypted; }

  friend bool operator==(const HostinfoView& a, const HostinfoView& b) { return a.Equal(b); }

  // For deep hashing of the records that hold the view: the held record, or nothing.
  template <class H>
  void Hash(H& h) const {
    if (!Ptr()) {
      h.HashUint8(0);
      return;
    }
    h.HashUint8(1);
    h.HashValue(*Ptr());
  }

 private:
  template <class T>
  views::RecordView<T> Sub(const Box<T>& f) const {
    if (!f) return {};
    return views::RecordView<T>(std::shared_ptr<const T>(Ptr(), &*f));
  }

  Source src_;
};

}  // namespace hollin::vellcfg
