// Node and user records: a node of the private network as the coordination server describes it,
// and the identities of users and logins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "base/time.h"
#include "types/dnstype/dnstype.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/views/views.h"
#include "types/vkatype/vkatype.h"
#include "vellcfg/caps.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"

namespace hollin::vellcfg {

// Written as its name; "machine-unknown(%d)" for numbers above 3.
enum class MachineStatus : int {
  Unknown = 0,
  Unauthorized = 1,
  Authorized = 2,
  Invalid = 3,
};
std::string String(MachineStatus s);
std::string MarshalText(MachineStatus s);
void AppendText(std::string& out, MachineStatus s);
// Never fails: the four names, "machine-unknown(%d)", and 0 for anything else.
Error UnmarshalText(MachineStatus& s, std::string_view text);

// A node of the private network: the self node or a peer. Records are plain data; once wrapped
// in a view (NodeView) a record is never changed again.
struct Node {
  NodeID ID{};
  StableNodeID StableID;
  std::string Name;  // the node's DNS name
  UserID User{};
  UserID Sharer{};  // who shared the node into this network; 0 when not shared
  key::NodePublic Key;
  Time KeyExpiry;  // the zero time: never expires
  vkatype::MarshaledSignature KeySignature;
  key::MachinePublic Machine;
  key::DiscoPublic DiscoKey;
  // The node's own addresses, one single-address prefix each.
  std::optional<std::vector<netip::Prefix>> Addresses;
  // Routed to this node: its addresses plus subnet routes. See ApplyReceiveRules.
  std::optional<std::vector<netip::Prefix>> AllowedIPs;
  std::optional<std::vector<netip::AddrPort>> Endpoints;
  // Older form of the home region: "127.3.3.40:" and the region number.
  std::string LegacyDERPString;
  DERPRegionID HomeDERP;
  HostinfoView Hostinfo;
  Time Created;
  CapabilityVersion Cap = 0;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<netip::Prefix>> PrimaryRoutes;
  std::optional<Time> LastSeen;
  std::optional<bool> Online;  // absent: unknown
  bool MachineAuthorized = false;
  std::vector<nodecap::Cap> Capabilities;
  NodeCapMap CapMap;
  // The key is not signed under the network lock: the peer is admitted only to the peer API.
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName;
  std::string computedHostIfDifferent;
  std::string ComputedNameWithHost;
  std::string DataPlaneAuditLogID;
  bool Expired = false;
  std::optional<netip::Addr> SelfNodeV4MasqAddrForThisPeer;
  std::optional<netip::Addr> SelfNodeV6MasqAddrForThisPeer;
  bool IsWireGuardOnly = false;
  bool IsJailed = false;
  std::vector<std::optional<dnstype::Resolver>> ExitNodeDNSResolvers;
  vellcfg::StableVellnetID StableVellnetID;

  HOLLIN_RECORD(Node, "vellcfg.Node",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(StableID),
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(User),
                HOLLIN_FIELD(Sharer, json::OmitZero),
                HOLLIN_FIELD(Key),
                HOLLIN_FIELD(KeyExpiry, json::OmitZero),
                HOLLIN_FIELD(KeySignature, json::OmitEmpty),
                HOLLIN_FIELD(Machine, json::OmitZero),
                HOLLIN_FIELD(DiscoKey, json::OmitZero),
                HOLLIN_FIELD(Addresses),
                HOLLIN_FIELD(AllowedIPs, json::OmitZero),
                HOLLIN_FIELD(Endpoints, json::OmitEmpty),
                HOLLIN_FIELD(LegacyDERPString, json::Key("DERP"), json::OmitZero),
                HOLLIN_FIELD(HomeDERP, json::OmitZero),
                HOLLIN_FIELD(Hostinfo, json::OmitZero),
                HOLLIN_FIELD(Created, json::OmitZero),
                HOLLIN_FIELD(Cap, json::OmitZero),
                HOLLIN_FIELD(Tags, json::OmitEmpty),
                HOLLIN_FIELD(PrimaryRoutes, json::OmitEmpty),
                HOLLIN_FIELD(LastSeen, json::OmitEmpty),
                HOLLIN_FIELD(Online, json::OmitEmpty),
                HOLLIN_FIELD(MachineAuthorized, json::OmitEmpty),
                HOLLIN_FIELD(Capabilities, json::OmitEmpty),
                HOLLIN_FIELD(CapMap, json::OmitEmpty),
                HOLLIN_FIELD(UnsignedPeerAPIOnly, json::OmitZero),
                HOLLIN_FIELD(ComputedName, json::OmitZero),
                HOLLIN_FIELD(computedHostIfDifferent, json::Skip),
                HOLLIN_FIELD(ComputedNameWithHost, json::OmitZero),
                HOLLIN_FIELD(DataPlaneAuditLogID, json::OmitZero),
                HOLLIN_FIELD(Expired, json::OmitZero),
                HOLLIN_FIELD(SelfNodeV4MasqAddrForThisPeer, json::OmitZero),
                HOLLIN_FIELD(SelfNodeV6MasqAddrForThisPeer, json::OmitZero),
                HOLLIN_FIELD(IsWireGuardOnly, json::OmitZero),
                HOLLIN_FIELD(IsJailed, json::OmitZero),
                HOLLIN_FIELD(ExitNodeDNSResolvers, json::OmitEmpty),
                HOLLIN_FIELD(StableVellnetID, json::OmitZero))
  // Every field, as stored. Equal is the protocol's equality.
  bool operator==(const Node&) const = default;

  // The fields that make two node records the same node state: all but DataPlaneAuditLogID and
  // ExitNodeDNSResolvers, a missing list differing from an empty one.
  bool Equal(const Node& o) const;
  // A deep copy; the Hostinfo view is shared, as views never change.
  Node Clone() const { return *this; }

  // Fills the display names from Name, the host name and the network's DNS suffix.
  void InitDisplayNames(std::string_view networkMagicDNSSuffix);
  // CapMap has cap as a key (Capabilities is not consulted).
  bool HasCap(std::string_view cap) const { return Contains(CapMap, cap); }
  bool IsTagged() const { return Tags && !Tags->empty(); }

  // What the control client does with every decoded node before use: a legacy "DERP" text
  // "127.3.3.40:N" gives HomeDERP N when it has none, and is then cleared; a missing AllowedIPs
  // becomes a copy of Addresses; an UnsignedPeerAPIOnly node is limited to its own addresses.
  void ApplyReceiveRules();
};

// Two missing nodes are equal; a missing and a present one are not.
bool Equal(const Node* a, const Node* b);

// A user's identity as shown for nodes.
struct UserProfile {
  UserID ID{};
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  std::vector<std::string> Groups;

  HOLLIN_RECORD(UserProfile, "vellcfg.UserProfile",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(LoginName),
                HOLLIN_FIELD(DisplayName),
                HOLLIN_FIELD(ProfilePicURL, json::OmitZero),
                HOLLIN_FIELD(Groups, json::OmitEmpty))
  bool operator==(const UserProfile&) const = default;
  bool Equal(const UserProfile& o) const { return *this == o; }
  UserProfile Clone() const { return *this; }
};

bool Equal(const UserProfile* a, const UserProfile* b);

// The owner of a node, as the registration reply names it.
struct User {
  UserID ID{};
  std::string DisplayName;
  std::string ProfilePicURL;
  Time Created;

  HOLLIN_RECORD(User, "vellcfg.User",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(DisplayName),
                HOLLIN_FIELD(ProfilePicURL, json::OmitZero),
                HOLLIN_FIELD(Created, json::OmitZero))
  bool operator==(const User&) const = default;
  User Clone() const { return *this; }
};

struct Login {
  LoginID ID{};
  std::string Provider;  // the identity provider
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;

  HOLLIN_RECORD(Login, "vellcfg.Login",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(Provider),
                HOLLIN_FIELD(LoginName),
                HOLLIN_FIELD(DisplayName),
                HOLLIN_FIELD(ProfilePicURL, json::OmitZero))
  bool operator==(const Login&) const = default;
  Login Clone() const { return *this; }
};

class NodeView : public views::RecordView<Node> {
 public:
  using RecordView::RecordView;

  NodeID ID() const { return Deref().ID; }
  const StableNodeID& StableID() const { return Deref().StableID; }
  const std::string& Name() const { return Deref().Name; }
  UserID User() const { return Deref().User; }
  UserID Sharer() const { return Deref().Sharer; }
  const key::NodePublic& Key() const { return Deref().Key; }
  const Time& KeyExpiry() const { return Deref().KeyExpiry; }
  views::ByteSlice<vkatype::MarshaledSignature> KeySignature() const {
    return views::ByteSliceOver(Ptr(), Deref().KeySignature);
  }
  const key::MachinePublic& Machine() const { return Deref().Machine; }
  const key::DiscoPublic& DiscoKey() const { return Deref().DiscoKey; }
  views::Slice<netip::Prefix> Addresses() const {
    return views::SliceOver(Ptr(), Deref().Addresses);
  }
  views::Slice<netip::Prefix> AllowedIPs() const {
    return views::SliceOver(Ptr(), Deref().AllowedIPs);
  }
  views::Slice<netip::AddrPort> Endpoints() const {
    return views::SliceOver(Ptr(), Deref().Endpoints);
  }
  const std::string& LegacyDERPString() const { return Deref().LegacyDERPString; }
  DERPRegionID HomeDERP() const { return Deref().HomeDERP; }
  const HostinfoView& Hostinfo() const { return Deref().Hostinfo; }
  const Time& Created() const { return Deref().Created; }
  CapabilityVersion Cap() const { return Deref().Cap; }
  views::Slice<std::string> Tags() const { return views::SliceOver(Ptr(), Deref().Tags); }
  views::Slice<netip::Prefix> PrimaryRoutes() const {
    return views::SliceOver(Ptr(), Deref().PrimaryRoutes);
  }
  views::ValuePointer<Time> LastSeen() const {
    return views::ValuePointerOver(Ptr(), Deref().LastSeen);
  }
  views::ValuePointer<bool> Online() const {
    return views::ValuePointerOver(Ptr(), Deref().Online);
  }
  bool MachineAuthorized() const { return Deref().MachineAuthorized; }
  views::Slice<nodecap::Cap> Capabilities() const {
    return views::SliceOver(Ptr(), Deref().Capabilities);
  }
  NodeCapMapView CapMap() const {
    return views::MapSliceOver<RawMessage>(Ptr(), Deref().CapMap);
  }
  bool UnsignedPeerAPIOnly() const { return Deref().UnsignedPeerAPIOnly; }
  const std::string& ComputedName() const { return Deref().ComputedName; }
  const std::string& ComputedNameWithHost() const { return Deref().ComputedNameWithHost; }
  const std::string& DataPlaneAuditLogID() const { return Deref().DataPlaneAuditLogID; }
  bool Expired() const { return Deref().Expired; }
  views::ValuePointer<netip::Addr> SelfNodeV4MasqAddrForThisPeer() const {
    return views::ValuePointerOver(Ptr(), Deref().SelfNodeV4MasqAddrForThisPeer);
  }
  views::ValuePointer<netip::Addr> SelfNodeV6MasqAddrForThisPeer() const {
    return views::ValuePointerOver(Ptr(), Deref().SelfNodeV6MasqAddrForThisPeer);
  }
  bool IsWireGuardOnly() const { return Deref().IsWireGuardOnly; }
  bool IsJailed() const { return Deref().IsJailed; }
  views::SliceView<std::optional<dnstype::Resolver>, dnstype::ResolverView> ExitNodeDNSResolvers()
      const {
    return views::SliceViewOver<dnstype::ResolverView>(Ptr(), Deref().ExitNodeDNSResolvers);
  }
  const vellcfg::StableVellnetID& StableVellnetID() const { return Deref().StableVellnetID; }

  // False for an invalid view.
  bool HasCap(std::string_view cap) const { return Valid() && Deref().HasCap(cap); }
  bool IsTagged() const { return Deref().IsTagged(); }

  friend bool operator==(const NodeView& a, const NodeView& b) { return a.Equal(b); }
};

class UserProfileView : public views::RecordView<UserProfile> {
 public:
  using RecordView::RecordView;

  UserID ID() const { return Deref().ID; }
  const std::string& LoginName() const { return Deref().LoginName; }
  const std::string& DisplayName() const { return Deref().DisplayName; }
  const std::string& ProfilePicURL() const { return Deref().ProfilePicURL; }
  views::Slice<std::string> Groups() const { return views::SliceOver(Ptr(), Deref().Groups); }

  friend bool operator==(const UserProfileView& a, const UserProfileView& b) {
    return a.Equal(b);
  }
};

}  // namespace hollin::vellcfg
