// Capability maps, raw capability values and their typed decoding, and VIP-service records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "types/views/views.h"
#include "vellcfg/ids.h"
#include "vellcfg/nodecap/nodecap.h"
#include "vellcfg/peercap/peercap.h"
#include "vellcfg/portrange.h"

namespace hollin::vellcfg {

// One JSON value exactly as received (a capability's value): read by keeping the value's bytes,
// written as that value without insignificant white space, or null when empty.
class RawMessage {
 public:
  static constexpr std::string_view hollinTypeName = "vellcfg.RawMessage";

  RawMessage() = default;
  explicit RawMessage(std::string_view raw) : raw_(raw) {}

  const std::string& str() const { return raw_; }
  std::string_view view() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  size_t size() const { return raw_.size(); }
  // The raw text, as log lines show it.
  const std::string& String() const { return raw_; }

  void MarshalJSON(std::string& out) const { out.append(raw_.empty() ? "null" : raw_); }
  Error UnmarshalJSON(std::string_view raw) {
    raw_.assign(raw.data(), raw.size());
    return {};
  }

  friend bool operator==(const RawMessage&, const RawMessage&) = default;

  template <class H>
  void Hash(H& h) const {
    h.HashString(raw_);
  }

 private:
  std::string raw_;
};

// A capability's values. A name present with an empty or null list is still present, and the
// two read back as they came.
using CapValues = std::optional<std::vector<RawMessage>>;
using NodeCapMap = std::map<nodecap::Cap, CapValues, std::less<>>;
using PeerCapMap = std::map<peercap::Cap, CapValues, std::less<>>;
using NodeCapMapView = views::MapSlice<nodecap::Cap, RawMessage, NodeCapMap>;
using PeerCapMapView = views::MapSlice<peercap::Cap, RawMessage, PeerCapMap>;

inline bool Contains(const NodeCapMap& m, std::string_view cap) { return m.find(cap) != m.end(); }
inline bool HasCapability(const PeerCapMap& m, std::string_view cap) {
  return m.find(cap) != m.end();
}
// The same keys, and for each key lists of the same length with the same texts in order; a null
// list equals an empty one.
bool Equal(const NodeCapMap& a, const NodeCapMap& b);

namespace detail {
template <class T>
Result<std::vector<T>> DecodeCapValues(const std::vector<RawMessage>* values) {
  std::vector<T> out;
  if (values == nullptr) return out;
  out.reserve(values->size());
  for (const RawMessage& raw : *values) {
    T v{};
    if (Error err = json::Unmarshal(raw.view(), v)) return err;
    out.push_back(std::move(v));
  }
  return out;
}
template <class M>
const std::vector<RawMessage>* CapList(const M& m, std::string_view cap) {
  auto it = m.find(cap);
  if (it == m.end() || !it->second) return nullptr;
  return &*it->second;
}
}  // namespace detail

// The values of cap, each decoded as a T, in order. An absent cap gives no values and no error;
// the first value that does not decode ends the call with its error.
template <class T>
Result<std::vector<T>> UnmarshalNodeCapJSON(const NodeCapMap& m, std::string_view cap) {
  return detail::DecodeCapValues<T>(detail::CapList(m, cap));
}
template <class T>
Result<std::vector<T>> UnmarshalNodeCapViewJSON(const NodeCapMapView& m,
                                                std::string_view cap) {
  auto [list, ok] = m.GetOk(nodecap::Cap(cap));
  std::vector<T> out;
  if (!ok) return out;
  out.reserve(list.Len());
  for (const RawMessage& raw : list) {
    T v{};
    if (Error err = json::Unmarshal(raw.view(), v)) return err;
    out.push_back(std::move(v));
  }
  return out;
}
template <class T>
Result<std::vector<T>> UnmarshalCapJSON(const PeerCapMap& m, std::string_view cap) {
  return detail::DecodeCapValues<T>(detail::CapList(m, cap));
}

namespace detail {
struct ServiceNameTag {
  static constexpr std::string_view name = "vellcfg.ServiceName";
};
}  // namespace detail

// A VIP service name: "svc:" and a DNS label.
class ServiceName : public detail::TextID<detail::ServiceNameTag> {
 public:
  using TextID::TextID;

  // The name without its "svc:".
  std::string WithoutPrefix() const;
  // The user-visible reason the name is not "svc:" and a DNS label of at most 63 bytes.
  Error Validate() const;
};

// s as a service name when it validates, else the empty name.
ServiceName AsServiceName(std::string_view s);

// A service with its own addresses that this node may host.
struct VIPService {
  ServiceName Name;
  std::optional<std::vector<ProtoPortRange>> Ports;
  bool Active = false;  // the node currently serves it

  HOLLIN_RECORD(VIPService, "vellcfg.VIPService",
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(Ports),
                HOLLIN_FIELD(Active))
  bool operator==(const VIPService&) const = default;
  VIPService Clone() const { return *this; }
};

// The addresses of each VIP service the node hosts.
using ServiceIPMappings = std::map<ServiceName, std::vector<netip::Addr>>;

using ServiceActionType = std::string;
using ServiceActionAttribute = std::string;

struct ServiceAction {
  ServiceActionType Type;
  uint16_t Port = 0;
  std::string DisplayName;
  std::optional<std::map<ServiceActionAttribute, RawMessage>> Attributes;

  HOLLIN_RECORD(ServiceAction, "vellcfg.ServiceAction",
                HOLLIN_FIELD(Type),
                HOLLIN_FIELD(Port),
                HOLLIN_FIELD(DisplayName, json::OmitZero),
                HOLLIN_FIELD(Attributes, json::OmitZero))
  bool operator==(const ServiceAction&) const = default;
};

// A service's description, as a "services/" node capability carries it.
struct ServiceDetails {
  ServiceName Name;
  std::string DisplayName;
  std::vector<netip::Addr> Addrs;
  std::vector<ProtoPortRange> Ports;
  std::optional<std::vector<ServiceAction>> Actions;

  HOLLIN_RECORD(ServiceDetails, "vellcfg.ServiceDetails",
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(DisplayName, json::OmitZero),
                HOLLIN_FIELD(Addrs, json::OmitEmpty),
                HOLLIN_FIELD(Ports, json::OmitEmpty),
                HOLLIN_FIELD(Actions, json::OmitZero))
  bool operator==(const ServiceDetails&) const = default;
};

// The value of the app-connector capabilities.
struct AppConnectorAttr {
  std::string Name;
  std::vector<std::string> Domains;
  std::vector<netip::Prefix> Routes;
  std::vector<std::string> Connectors;

  HOLLIN_RECORD(AppConnectorAttr, "appctype.AppConnectorAttr",
                HOLLIN_FIELD(Name, json::Key("name"), json::OmitEmpty),
                HOLLIN_FIELD(Domains, json::Key("domains"), json::OmitEmpty),
                HOLLIN_FIELD(Routes, json::Key("routes"), json::OmitEmpty),
                HOLLIN_FIELD(Connectors, json::Key("connectors"), json::OmitEmpty))
  bool operator==(const AppConnectorAttr&) const = default;
};

// The value of the web-interface peer capability.
struct WebUICapability {
  std::vector<std::string> CanEdit;

  HOLLIN_RECORD(WebUICapability, "web.capRule",
                HOLLIN_FIELD(CanEdit, json::Key("canEdit"), json::OmitEmpty))
  bool operator==(const WebUICapability&) const = default;
};

}  // namespace hollin::vellcfg
