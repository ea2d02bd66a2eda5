/*
 * Converts machine statuses to and from text, compares node records, and prepares a received node
 * for use. ApplyReceiveRules settles the home region and the routes, while InitDisplayNames
 * derives the display names; they touch separate fields, so either may run first. Both change the
 * record in place and so belong before it is wrapped in a NodeView. Node::Equal also compares the
 * fields they write, so a prepared record can differ from its unprepared copy.
 */
#include "vellcfg/node.h"

#include "base/fmt.h"
#include "base/strconv.h"
#include "util/dnsname/dnsname.h"

namespace hollin::vellcfg {

namespace {

// The index is the enum's number, and String and UnmarshalText both rely on that, so the order
// must follow MachineStatus.
constexpr std::string_view kMachineStatusNames[] = {
    "machine-unknown", "machine-unauthorized", "machine-authorized", "machine-invalid"};

// Two absent times match, and an absent one differs from a present one. Present times go through
// Time::Equal, where comparing the optionals directly would use Time's own ==.
bool SameInstant(const std::optional<Time>& a, const std::optional<Time>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

// Parses "<prefix>(<decimal>)" as a number.
bool ParseNumbered(std::string_view text, std::string_view prefix, int64_t& out) {
  if (!text.starts_with(prefix) || !text.ends_with(")")) return false;
  // The prefix ends in "(" and the text in ")", so the two cannot overlap and the length cannot
  // wrap: "machine-unknown(7)" has 18 characters, less 16 and 1 leaves "7".
  std::string_view inner = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  auto n = ParseInt(inner, 10, 64);
  if (!n.ok()) return false;
  out = *n;
  return true;
}

}  // namespace

std::string String(MachineStatus s) {
  auto n = static_cast<int>(s);
  // Negative numbers also miss the table: -1 is written "machine-unknown(-1)".
  if (n >= 0 && n <= 3) return std::string(kMachineStatusNames[n]);
  return Sprintf("machine-unknown(%d)", n);
}

std::string MarshalText(MachineStatus s) { return String(s); }

void AppendText(std::string& out, MachineStatus s) { out += String(s); }

Error UnmarshalText(MachineStatus& s, std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (text == kMachineStatusNames[i]) {
      s = static_cast<MachineStatus>(i);
      return {};
    }
  }
  int64_t n = 0;
  // The range check keeps the cast from changing the number; 2147483648 fails it and ends as
  // Unknown.
  if (ParseNumbered(text, "machine-unknown(", n) && n >= INT32_MIN && n <= INT32_MAX) {
    s = static_cast<MachineStatus>(n);
    return {};
  }
  s = MachineStatus::Unknown;
  return {};
}

bool Node::Equal(const Node& o) const {
  if (this == &o) return true;
  // This list is kept by hand, unlike the defaulted ==, so a new field of Node counts here only
  // once it is added.
  return ID == o.ID && StableID == o.StableID && Name == o.Name && User == o.User &&
         Sharer == o.Sharer && UnsignedPeerAPIOnly == o.UnsignedPeerAPIOnly && Key == o.Key &&
         KeyExpiry.Equal(o.KeyExpiry) && KeySignature == o.KeySignature &&
         Machine == o.Machine && DiscoKey == o.DiscoKey && Online == o.Online &&
         Addresses == o.Addresses && AllowedIPs == o.AllowedIPs &&
         PrimaryRoutes == o.PrimaryRoutes && Endpoints == o.Endpoints &&
         LegacyDERPString == o.LegacyDERPString && HomeDERP == o.HomeDERP && Cap == o.Cap &&
         Hostinfo.Equal(o.Hostinfo) && Created.Equal(o.Created) &&
         SameInstant(LastSeen, o.LastSeen) && MachineAuthorized == o.MachineAuthorized &&
         Capabilities == o.Capabilities && vellcfg::Equal(CapMap, o.CapMap) &&
         ComputedName == o.ComputedName &&
         computedHostIfDifferent == o.computedHostIfDifferent &&
         ComputedNameWithHost == o.ComputedNameWithHost && Tags == o.Tags &&
         Expired == o.Expired &&
         SelfNodeV4MasqAddrForThisPeer == o.SelfNodeV4MasqAddrForThisPeer &&
         SelfNodeV6MasqAddrForThisPeer == o.SelfNodeV6MasqAddrForThisPeer &&
         IsWireGuardOnly == o.IsWireGuardOnly && IsJailed == o.IsJailed &&
         StableVellnetID == o.StableVellnetID;
}

bool Equal(const Node* a, const Node* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

bool Equal(const UserProfile* a, const UserProfile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

void Node::InitDisplayNames(std::string_view networkMagicDNSSuffix) {
  std::string name = dnsname::TrimSuffix(Name, networkMagicDNSSuffix);
  std::string host;
  // An invalid Hostinfo view leaves host empty, which the steps below treat as no host name.
  if (Hostinfo.Valid()) host = dnsname::SanitizeHostname(Hostinfo.Hostname());
  std::string hostIfDifferent = EqualFold(name, host) ? std::string() : host;
  if (!name.empty()) {
    ComputedName = std::move(name);
  } else if (!hostIfDifferent.empty()) {
    // The host name takes the main place, and clearing it afterwards keeps the result "laptop"
    // instead of repeating it in brackets.
    ComputedName = std::move(hostIfDifferent);
    hostIfDifferent.clear();
  } else {
    ComputedName = Key.String();
  }
  // With name "web" and host "laptop" this gives "web (laptop)"; host "WEB" counted as equal
  // above, so it gives just "web".
  ComputedNameWithHost = hostIfDifferent.empty()
                             ? ComputedName
                             : Sprintf("%s (%s)", ComputedName, hostIfDifferent);
  computedHostIfDifferent = std::move(hostIfDifferent);
}

void Node::ApplyReceiveRules() {
  if (!LegacyDERPString.empty() && HomeDERP.IsZero()) {
    std::string_view s = LegacyDERPString;
    size_t colon = s.rfind(':');
    if (colon != std::string_view::npos && s.substr(0, colon) == "127.3.3.40") {
      if (auto port = ParseDERPRegionID(s.substr(colon + 1)); port.ok()) HomeDERP = *port;
    }
  }
  LegacyDERPString.clear();
  // Only a missing list is filled in; a present but empty one stays empty.
  if (!AllowedIPs) AllowedIPs = Addresses;
  if (UnsignedPeerAPIOnly && AllowedIPs != Addresses) AllowedIPs = Addresses;
}

}  // namespace hollin::vellcfg
