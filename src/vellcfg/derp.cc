/*
 * Supplies the fixed relay pseudo address, built once, and lists a relay map's region numbers.
 */
#include "vellcfg/derp.h"

namespace hollin::vellcfg {

netip::Addr DERPPseudoIP() {
  static const netip::Addr ip = netip::AddrFrom4({127, 3, 3, 40});
  return ip;
}

std::vector<DERPRegionID> DERPMap::RegionIDs() const {
  std::vector<DERPRegionID> ids;
  if (!Regions) return ids;
  ids.reserve(Regions->size());
  // Only keys are read, so null regions are listed too.
  for (const auto& [id, region] : *Regions) ids.push_back(id);
  return ids;  // std::map keeps them ascending
}

}  // namespace hollin::vellcfg
