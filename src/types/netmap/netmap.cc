/*
 * Answers queries about a network map and renders it as short log text. Most queries read the self
 * node or its capability map and give an empty answer when there is no self node; the free
 * functions of the same names add the same answer for a null map. The text forms share one header
 * writer and one peer writer, and the diff uses both, so its lines match the full listing apart
 * from the sign. Whatever these writers print has to be covered by the two equality helpers, or
 * the diff will miss a change.
 */
#include "types/netmap/netmap.h"

#include "base/fmt.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::netmap {

namespace {

// Returns a reference into the argument or to a shared empty list, so the optional must outlive
// its use.
template <class T>
const std::vector<T>& OrEmpty(const std::optional<std::vector<T>>& v) {
  static const std::vector<T> empty;
  return v ? *v : empty;
}

void AppendHeader(std::string& out, const NetworkMap& nm) {
  out += "netmap: self: ";
  out += nm.NodeKey.IsZero() ? std::string() : nm.NodeKey.ShortString();
  out += " auth=" + vellcfg::String(nm.GetMachineStatus());
  out += " u=";
  auto u = nm.User();
  auto it = nm.UserProfiles.find(static_cast<int64_t>(u));
  // The login name is preferred; without one, a zero user ID prints as "?" and another ID in its
  // own text form.
  if (it != nm.UserProfiles.end() && it->second && !it->second->LoginName.empty()) {
    out += it->second->LoginName;
  } else if (u == vellcfg::UserID{}) {
    out += "?";
  } else {
    out += vellcfg::String(u);
  }
  out += " [";
  auto addrs = nm.GetAddresses();
  for (size_t i = 0; i < addrs.size(); i++) out += (i ? " " : "") + addrs[i].String();
  out += "]\n";
}

// Users are compared by ID, so a new login name under the same ID produces no header lines in a
// diff.
bool EqualHeader(const NetworkMap& a, const NetworkMap& b) {
  return a.NodeKey == b.NodeKey && a.GetMachineStatus() == b.GetMachineStatus() &&
         a.User() == b.User() && a.GetAddresses() == b.GetAddresses();
}

// Absent and empty lists count as equal, since both print as nothing.
bool NodeConciseEqual(const vellcfg::Node& a, const vellcfg::Node& b) {
  return a.Key == b.Key && a.HomeDERP == b.HomeDERP && a.DiscoKey == b.DiscoKey &&
         OrEmpty(a.AllowedIPs) == OrEmpty(b.AllowedIPs) && OrEmpty(a.Endpoints) == OrEmpty(b.Endpoints);
}

// Pads but never cuts: text longer than w is written whole and pushes the rest of the line to the
// right.
void PadRight(std::string& out, std::string_view s, size_t w) {
  out += s;
  if (s.size() < w) out.append(w - s.size(), ' ');
}

}  // namespace

std::vector<netip::Prefix> NetworkMap::GetAddresses() const {
  return SelfNode ? OrEmpty(SelfNode->Addresses) : std::vector<netip::Prefix>{};
}

vellcfg::MachineStatus NetworkMap::GetMachineStatus() const {
  if (!SelfNode) return vellcfg::MachineStatus(0);
  return SelfNode->MachineAuthorized ? vellcfg::MachineStatus(2) : vellcfg::MachineStatus(1);
}

std::string NetworkMap::StableVellnetID() const {
  return SelfNode ? SelfNode->StableVellnetID.String() : "";
}

// A linear search, because peers are ordered by node ID and not by stable ID.
NodePtr NetworkMap::PeerWithStableID(const vellcfg::StableNodeID& id) const {
  for (const auto& p : Peers) {
    if (p && p->StableID == id) return p;
  }
  return nullptr;
}

std::string QuillDNSSuffixOfNodeName(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t dot = name.find('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string NetworkMap::QuillDNSSuffix() const {
  return SelfNode ? QuillDNSSuffixOfNodeName(SelfNode->Name) : "";
}

bool NetworkMap::AnyPeersAdvertiseRoutes() const {
  for (const auto& p : Peers) {
    if (!p) continue;
    for (const auto& r : OrEmpty(p->PrimaryRoutes)) {
      if (!r.IsValid() || !cvaddr::IsCorvaneIP(r.Addr()) || r.Bits() != r.Addr().BitLen()) return true;
    }
  }
  return false;
}

std::optional<vellcfg::ServiceIPMappings> NetworkMap::GetVIPServiceIPMap() const {
  if (!SelfNode) return std::nullopt;
  auto vals = vellcfg::UnmarshalNodeCapJSON<vellcfg::ServiceIPMappings>(SelfNode->CapMap,
                                                                        nodecap::ServiceHost);
  if (!vals.ok() || vals->size() != 1) return std::nullopt;
  return std::move((*vals)[0]);
}

std::optional<IPServiceMappings> NetworkMap::GetIPVIPServiceMap() const {
  auto m = GetVIPServiceIPMap();
  if (!m) return std::nullopt;
  IPServiceMappings out;
  for (const auto& [svc, addrs] : *m) {
    for (const auto& a : addrs) out[a] = svc;
  }
  return out;
}

std::optional<std::map<vellcfg::ServiceName, vellcfg::ServiceDetails>> NetworkMap::Services()
    const {
  if (!SelfNode) return std::nullopt;
  std::map<vellcfg::ServiceName, vellcfg::ServiceDetails> out;
  for (const auto& [cap, vals] : SelfNode->CapMap) {
    if (!std::string_view(cap).starts_with(nodecap::ServicesPrefix)) continue;
    auto details = vellcfg::UnmarshalNodeCapJSON<vellcfg::ServiceDetails>(SelfNode->CapMap, cap);
    // A capability that doesn't decode or has no values is skipped, and the other services are
    // still listed.
    if (!details.ok() || details->empty()) continue;
    // The name is copied before the record is moved from; as a key it must not depend on the moved
    // record. If two capabilities give the same name, the one visited later replaces the earlier.
    vellcfg::ServiceName name = (*details)[0].Name;
    out[name] = std::move((*details)[0]);
  }
  return out;
}

std::string NetworkMap::VellnetDisplayName() const {
  if (!SelfNode) return "";
  auto names =
      vellcfg::UnmarshalNodeCapJSON<std::string>(SelfNode->CapMap, nodecap::VellnetDisplayName);
  if (!names.ok() || names->empty()) return "";
  return (*names)[0];
}

vellcfg::NodeView SelfNodeOrZero(const NetworkMap* nm) {
  return nm ? nm->SelfNodeOrZero() : vellcfg::NodeView();
}
bool HasCap(const NetworkMap* nm, std::string_view cap) { return nm && nm->HasCap(cap); }
std::string DomainName(const NetworkMap* nm) { return nm ? nm->Domain : ""; }
std::string QuillDNSSuffix(const NetworkMap* nm) { return nm ? nm->QuillDNSSuffix() : ""; }
std::optional<vellcfg::ServiceIPMappings> GetVIPServiceIPMap(const NetworkMap* nm) {
  return nm ? nm->GetVIPServiceIPMap() : std::nullopt;
}
std::optional<IPServiceMappings> GetIPVIPServiceMap(const NetworkMap* nm) {
  return nm ? nm->GetIPVIPServiceMap() : std::nullopt;
}
std::optional<std::map<vellcfg::ServiceName, vellcfg::ServiceDetails>> Services(
    const NetworkMap* nm) {
  return nm ? nm->Services() : std::nullopt;
}

void AppendPeerConcise(std::string& out, const vellcfg::Node& n) {
  std::string aips;
  for (const auto& p : OrEmpty(n.AllowedIPs)) {
    std::string s = p.String();
    if (s.ends_with("/32")) s.resize(s.size() - 3);
    if (!aips.empty()) aips += ' ';
    aips += s;
  }
  std::string eps;
  for (const auto& ep : OrEmpty(n.Endpoints)) {
    std::string e = ep.String();
    // Pad short ports so that the addresses line up.
    long c = static_cast<long>(e.find(':'));
    long s = 0;
    while (c > 0 && static_cast<long>(e.size()) + s - c < 6) {
      s++;
      c--;
    }
    e.append(static_cast<size_t>(s), ' ');
    if (!eps.empty()) eps += ' ';
    if (e.size() < 21) eps.append(21 - e.size(), ' ');
    eps += e;
  }
  out += ' ';
  out += n.Key.ShortString();
  out += ' ';
  if (!n.DiscoKey.IsZero()) {
    auto raw = n.DiscoKey.Raw32();
    // Only the first 8 bytes are shown, as 16 hex digits; a zero key leaves the field out
    // altogether.
    out += "d:" + HexEncode(std::span<const uint8_t>(raw.data(), 8)) + " ";
  }
  PadRight(out, "D" + std::to_string(n.HomeDERP.Int()), 2);
  out += ' ';
  PadRight(out, aips, 15);
  out += " : ";
  out += eps;
  out += '\n';
}

std::string NetworkMap::VeryConcise() const {
  std::string out;
  AppendHeader(out, *this);
  return out;
}

std::string NetworkMap::Concise() const {
  std::string out;
  AppendHeader(out, *this);
  for (const auto& p : Peers) {
    if (p) AppendPeerConcise(out, *p);
  }
  return out;
}

// Merges the two peer lists in one pass, which needs both in ascending ID order and, unlike
// Concise, free of null entries. With old IDs 1, 2, 4 and new IDs 1, 3, 4 it writes -2 and +3, and
// compares 1 and 4 field by field.
std::string NetworkMap::ConciseDiffFrom(const NetworkMap& old) const {
  std::string out;
  if (!EqualHeader(old, *this)) {
    out += '-';
    AppendHeader(out, old);
    out += '+';
    AppendHeader(out, *this);
  }
  auto line = [&](char sign, const NodePtr& n) {
    out += sign;
    AppendPeerConcise(out, *n);
  };
  size_t i = 0, j = 0;
  const auto& a = old.Peers;
  const auto& b = Peers;
  while (i < a.size() && j < b.size()) {
    if (a[i]->ID == b[j]->ID) {
      // Two maps often share a record, and the same pointer means no change, so the field
      // comparison is skipped. This relies on records not being modified in place.
      if (a[i] != b[j] && !NodeConciseEqual(*a[i], *b[j])) {
        line('-', a[i]);
        line('+', b[j]);
      }
      i++;
      j++;
    } else if (b[j]->ID < a[i]->ID) {
      line('+', b[j++]);
    } else {
      line('-', a[i++]);
    }
  }
  // At most one of these two loops has work: the peers left over in the longer tail were either
  // all removed or all added.
  for (; i < a.size(); i++) line('-', a[i]);
  for (; j < b.size(); j++) line('+', b[j]);
  return out;
}

}  // namespace hollin::netmap
