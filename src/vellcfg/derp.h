// The relay map: relay servers (DERP) grouped into numbered regions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "types/views/views.h"
#include "vellcfg/ids.h"

namespace hollin::vellcfg {

// 127.3.3.40: with a region number as port, the path through that relay region.
netip::Addr DERPPseudoIP();

struct DERPNode {
  std::string Name;  // unique name of the server
  DERPRegionID RegionID;
  // DNS name, sent as the TLS server name; the certificate is checked against CertName when set.
  std::string HostName;
  // The certificate's expected name, or "sha256-raw:" and a digest that pins it.
  std::string CertName;
  // Address to use instead of resolving HostName; "none" for no address of that family.
  std::string IPv4;
  std::string IPv6;
  // 0 means 3478; below 0: no STUN and no ICMP probes.
  int64_t STUNPort = 0;
  bool STUNOnly = false;
  int64_t DERPPort = 0;  // 0 means 443
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;

  HOLLIN_RECORD(DERPNode, "vellcfg.DERPNode",
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(RegionID),
                HOLLIN_FIELD(HostName),
                HOLLIN_FIELD(CertName, json::OmitEmpty),
                HOLLIN_FIELD(IPv4, json::OmitEmpty),
                HOLLIN_FIELD(IPv6, json::OmitEmpty),
                HOLLIN_FIELD(STUNPort, json::OmitEmpty),
                HOLLIN_FIELD(STUNOnly, json::OmitEmpty),
                HOLLIN_FIELD(DERPPort, json::OmitEmpty),
                HOLLIN_FIELD(InsecureForTests, json::OmitEmpty),
                HOLLIN_FIELD(STUNTestIP, json::OmitEmpty),
                HOLLIN_FIELD(CanPort80, json::OmitEmpty))
  bool operator==(const DERPNode&) const = default;

  // Probed even when the host lacks the address family: STUNTestIP set, or IPv4 "127.0.0.1".
  bool IsTestNode() const { return !STUNTestIP.empty() || IPv4 == "127.0.0.1"; }
  DERPNode Clone() const { return *this; }
};

struct DERPRegion {
  DERPRegionID RegionID;  // equals its key in the map's Regions
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;            // not to be chosen as a new home region
  bool NoMeasureNoHome = false;  // neither measured nor chosen as home
  std::optional<std::vector<std::optional<DERPNode>>> Nodes;

  HOLLIN_RECORD(DERPRegion, "vellcfg.DERPRegion",
                HOLLIN_FIELD(RegionID),
                HOLLIN_FIELD(RegionCode),
                HOLLIN_FIELD(RegionName),
                HOLLIN_FIELD(Latitude, json::OmitEmpty),
                HOLLIN_FIELD(Longitude, json::OmitEmpty),
                HOLLIN_FIELD(Avoid, json::OmitEmpty),
                HOLLIN_FIELD(NoMeasureNoHome, json::OmitEmpty),
                HOLLIN_FIELD(Nodes))
  bool operator==(const DERPRegion&) const = default;
  DERPRegion Clone() const { return *this; }
};

struct DERPHomeParams {
  // A factor per region; above 0 it multiplies the region's measured latency.
  std::map<DERPRegionID, double> RegionScore;

  HOLLIN_RECORD(DERPHomeParams, "vellcfg.DERPHomeParams",
                HOLLIN_FIELD(RegionScore, json::OmitEmpty))
  bool operator==(const DERPHomeParams&) const = default;
  DERPHomeParams Clone() const { return *this; }
};

using DERPRegionMap = std::map<DERPRegionID, std::optional<DERPRegion>>;

struct DERPMap {
  std::optional<DERPHomeParams> HomeParams;
  // In a map response a null region deletes that region.
  std::optional<DERPRegionMap> Regions;
  bool OmitDefaultRegions = false;  // add no built-in default regions

  HOLLIN_RECORD(DERPMap, "vellcfg.DERPMap",
                HOLLIN_FIELD(HomeParams, json::OmitEmpty),
                HOLLIN_FIELD(Regions),
                HOLLIN_FIELD(OmitDefaultRegions, json::Key("omitDefaultRegions"), json::OmitEmpty))
  bool operator==(const DERPMap&) const = default;

  // The region numbers, ascending.
  std::vector<DERPRegionID> RegionIDs() const;
  DERPMap Clone() const { return *this; }
};

class DERPMapView : public views::RecordView<DERPMap> {
 public:
  using RecordView::RecordView;

  views::RecordView<DERPHomeParams> HomeParams() const {
    const auto& hp = Deref().HomeParams;
    if (!hp) return {};
    return views::RecordView<DERPHomeParams>(std::shared_ptr<const DERPHomeParams>(Ptr(), &*hp));
  }
  views::Map<DERPRegionID, std::optional<DERPRegion>, DERPRegionMap> Regions() const {
    return views::MapOver(Ptr(), Deref().Regions);
  }
  bool OmitDefaultRegions() const { return Deref().OmitDefaultRegions; }
  std::vector<DERPRegionID> RegionIDs() const { return Deref().RegionIDs(); }

  friend bool operator==(const DERPMapView& a, const DERPMapView& b) { return a.Equal(b); }
};

}  // namespace hollin::vellcfg
