/*
 * Compares and prints network conditions, and decodes host info views. Decoding stamps a valid
 * view with the size and SHA-256 of its text, which HostinfoView::Equal later uses to skip the
 * deep comparison.
 */
#include "vellcfg/hostinfo.h"

#include "base/crypto/sha256.h"
#include "base/fmt.h"

namespace hollin::vellcfg {

// The fields are listed by hand, unlike in the defaulted operator==, so a field added to NetInfo
// goes unnoticed here until it is added too.
bool NetInfo::BasicallyEqual(const NetInfo& o) const {
  return MappingVariesByDestIP == o.MappingVariesByDestIP && WorkingIPv6 == o.WorkingIPv6 &&
         OSHasIPv6 == o.OSHasIPv6 && WorkingUDP == o.WorkingUDP &&
         WorkingICMPv4 == o.WorkingICMPv4 && HavePortMap == o.HavePortMap && UPnP == o.UPnP &&
         PMP == o.PMP && PCP == o.PCP && PreferredDERP == o.PreferredDERP &&
         LinkType == o.LinkType && FirewallMode == o.FirewallMode;
}

bool BasicallyEqual(const Box<NetInfo>& a, const Box<NetInfo>& b) {
  // Past this line both boxes are set and can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->BasicallyEqual(*b);
}

std::string NetInfo::portMapSummary() const {
  if (!HavePortMap && UPnP.empty() && PMP.empty() && PCP.empty()) return "?";
  std::string s;
  if (HavePortMap) s = "active-";
  // An unset value gives '_', false gives nothing, and text other than true or false gives 'x'. An
  // active mapping with UPnP true, PMP false and PCP unset reads "active-U_".
  auto part = [&](const opt::Bool& b, char letter) {
    const std::string& v = b.String();
    if (v.empty()) {
      s.push_back('_');
    } else if (v == "true") {
      s.push_back(letter);
    } else if (v != "false") {
      s.push_back('x');
    }
  };
  part(UPnP, 'U');
  part(PMP, 'M');
  part(PCP, 'C');
  return s;
}

std::string NetInfo::String() const {
  return Sprintf(
      "NetInfo{varies=%v ipv6=%v ipv6os=%v udp=%v icmpv4=%v derp=#%v portmap=%v link=%q "
      "firewallmode=%q}",
      MappingVariesByDestIP.String(), WorkingIPv6.String(), OSHasIPv6.String(),
      WorkingUDP.String(), WorkingICMPv4.String(), PreferredDERP.Int(), portMapSummary(),
      LinkType, FirewallMode);
}

std::string String(const Box<NetInfo>& ni) {
  if (!ni) return "NetInfo(nil)";
  return ni->String();
}

bool Equal(const std::optional<Hostinfo>& a, const std::optional<Hostinfo>& b) { return a == b; }

Error HostinfoView::UnmarshalJSON(std::string_view raw) {
  if (Error err = RecordView::UnmarshalJSON(raw)) return err;
  if (Valid()) {
    src_.size = raw.size();
    // The hash covers the exact bytes, so the same record with different white space gets another
    // source and is compared deeply.
    src_.sum = crypto::Sha256Sum(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  }
  return {};
}

}  // namespace hollin::vellcfg
