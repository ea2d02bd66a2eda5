// Further requests to the coordination server, and the node's replies to its control-to-node
// requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"
#include "types/key/node.h"
#include "vellcfg/caps.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"

namespace hollin::vellcfg {

// POST "/machine/id-token": a token for an audience.
struct TokenRequest {
  CapabilityVersion CapVersion = 0;
  key::NodePublic NodeKey;
  std::string Audience;

  HOLLIN_RECORD(TokenRequest, "vellcfg.TokenRequest",
                HOLLIN_FIELD(CapVersion),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Audience))
  bool operator==(const TokenRequest&) const = default;
};

// POST "/machine/set-dns": publish a DNS record (a certificate challenge's TXT record).
struct SetDNSRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Name;
  std::string Type;
  std::string Value;

  HOLLIN_RECORD(SetDNSRequest, "vellcfg.SetDNSRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(Type),
                HOLLIN_FIELD(Value))
  bool operator==(const SetDNSRequest&) const = default;
};

struct SetDNSResponse {
  HOLLIN_RECORD(SetDNSResponse, "vellcfg.SetDNSResponse")
  bool operator==(const SetDNSResponse&) const = default;
};

// Attribute name to any JSON value.
using AttrUpdate = std::map<std::string, json::Value>;

// PATCH "/machine/set-device-attr".
struct SetDeviceAttributesRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::optional<AttrUpdate> Update;

  HOLLIN_RECORD(SetDeviceAttributesRequest, "vellcfg.SetDeviceAttributesRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Update))
  bool operator==(const SetDeviceAttributesRequest&) const = default;
};

// POST "/machine/feature/query".
struct QueryFeatureRequest {
  std::string Feature;
  key::NodePublic NodeKey;

  HOLLIN_RECORD(QueryFeatureRequest, "vellcfg.QueryFeatureRequest",
                HOLLIN_FIELD(Feature, json::OmitZero),
                HOLLIN_FIELD(NodeKey, json::OmitZero))
  bool operator==(const QueryFeatureRequest&) const = default;
};

// The reply of the device web interface's login requests.
struct WebClientAuthResponse {
  std::string ID;   // the login attempt
  std::string URL;  // where the user completes the login
  bool Complete = false;

  HOLLIN_RECORD(WebClientAuthResponse, "vellcfg.WebClientAuthResponse",
                HOLLIN_FIELD(ID, json::OmitZero),
                HOLLIN_FIELD(URL, json::OmitZero),
                HOLLIN_FIELD(Complete, json::OmitZero))
  bool operator==(const WebClientAuthResponse&) const = default;
};

// The body of "/debug/netmap".
struct C2NDebugNetmapRequest {
  // A map response from which the node builds a candidate network map.
  std::optional<MapResponse> Candidate;
  // Network-map fields to leave out of the reply.
  std::optional<std::vector<std::string>> OmitFields;

  HOLLIN_RECORD(C2NDebugNetmapRequest, "vellcfg.C2NDebugNetmapRequest",
                HOLLIN_FIELD(Candidate, json::Key("candidate"), json::OmitZero),
                HOLLIN_FIELD(OmitFields, json::Key("omitFields"), json::OmitZero))
  bool operator==(const C2NDebugNetmapRequest&) const = default;
};

struct C2NDebugNetmapResponse {
  RawMessage Current;    // the node's current network map
  RawMessage Candidate;  // the map built from the candidate

  HOLLIN_RECORD(C2NDebugNetmapResponse, "vellcfg.C2NDebugNetmapResponse",
                HOLLIN_FIELD(Current, json::Key("current")),
                HOLLIN_FIELD(Candidate, json::Key("candidate"), json::OmitZero))
  bool operator==(const C2NDebugNetmapResponse&) const = default;
};

// About a stored TLS certificate for a domain.
struct C2NTLSCertInfo {
  bool Valid = false;
  std::string Error;
  bool Missing = false;  // no certificate is stored
  bool Expired = false;
  std::string NotBefore;  // RFC 3339
  std::string NotAfter;

  HOLLIN_RECORD(C2NTLSCertInfo, "vellcfg.C2NTLSCertInfo",
                HOLLIN_FIELD(Valid, json::OmitEmpty),
                HOLLIN_FIELD(Error, json::OmitEmpty),
                HOLLIN_FIELD(Missing, json::OmitEmpty),
                HOLLIN_FIELD(Expired, json::OmitEmpty),
                HOLLIN_FIELD(NotBefore, json::OmitEmpty),
                HOLLIN_FIELD(NotAfter, json::OmitEmpty))
  bool operator==(const C2NTLSCertInfo&) const = default;
};

// The reply of "GET /vip-services".
struct C2NVIPServicesResponse {
  std::vector<std::optional<VIPService>> VIPServices;
  std::string ServicesHash;  // the hash the node puts into its Hostinfo

  HOLLIN_RECORD(C2NVIPServicesResponse, "vellcfg.C2NVIPServicesResponse",
                HOLLIN_FIELD(VIPServices, json::OmitEmpty),
                HOLLIN_FIELD(ServicesHash))
  bool operator==(const C2NVIPServicesResponse&) const = default;
};

// An audited client action, logged as "auditlog: %v: %v" with its text.
using ClientAuditAction = std::string;

}  // namespace hollin::vellcfg
