// JSON bodies of the node's local API that its clients also decode, and the request-reason
// context key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "base/strconv.h"
#include "types/dnstype/dnstype.h"
#include "util/ctxkey/ctxkey.h"
#include "vellcfg/caps.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::apitype {

// Who owns an address, and which peer capabilities it has toward this node.
struct WhoIsResponse {
  std::optional<vellcfg::Node> Node;
  std::optional<vellcfg::UserProfile> UserProfile;
  std::optional<vellcfg::PeerCapMap> CapMap;

  HOLLIN_RECORD(WhoIsResponse, "apitype.WhoIsResponse",
                HOLLIN_FIELD(Node),
                HOLLIN_FIELD(UserProfile),
                HOLLIN_FIELD(CapMap))
  bool operator==(const WhoIsResponse&) const = default;
};

// The operating system's DNS configuration as the DNS manager sees it.
struct DNSOSConfig {
  std::optional<std::vector<std::string>> Nameservers;
  std::optional<std::vector<std::string>> SearchDomains;
  std::optional<std::vector<std::string>> MatchDomains;

  HOLLIN_RECORD(DNSOSConfig, "apitype.DNSOSConfig",
                HOLLIN_FIELD(Nameservers),
                HOLLIN_FIELD(SearchDomains),
                HOLLIN_FIELD(MatchDomains))
  bool operator==(const DNSOSConfig&) const = default;
};

// The reply of a DNS query made through the node.
struct DNSQueryResponse {
  hollin::Bytes Bytes;  // the raw DNS response message
  std::optional<std::vector<std::optional<dnstype::Resolver>>> Resolvers;

  HOLLIN_RECORD(DNSQueryResponse, "apitype.DNSQueryResponse",
                HOLLIN_FIELD(Bytes),
                HOLLIN_FIELD(Resolvers))
  bool operator==(const DNSQueryResponse&) const = default;
};

struct ExitNodeSuggestionResponse {
  vellcfg::StableNodeID ID;
  std::string Name;
  vellcfg::LocationView Location;

  HOLLIN_RECORD(ExitNodeSuggestionResponse, "apitype.ExitNodeSuggestionResponse",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(Location, json::OmitZero))
  bool operator==(const ExitNodeSuggestionResponse&) const = default;
};

// The optional features the program knows and whether each is present.
struct OptionalFeatures {
  std::optional<std::map<std::string, bool>> Features;
  std::vector<std::string> Disabled;  // switched off by the environment

  HOLLIN_RECORD(OptionalFeatures, "apitype.OptionalFeatures",
                HOLLIN_FIELD(Features),
                HOLLIN_FIELD(Disabled, json::OmitEmpty))
  bool operator==(const OptionalFeatures&) const = default;
};

struct ReloadConfigResponse {
  bool Reloaded = false;
  std::string Err;

  HOLLIN_RECORD(ReloadConfigResponse, "apitype.ReloadConfigResponse",
                HOLLIN_FIELD(Reloaded),
                HOLLIN_FIELD(Err))
  bool operator==(const ReloadConfigResponse&) const = default;
};

struct SetPushDeviceTokenRequest {
  std::string PushDeviceToken;

  HOLLIN_RECORD(SetPushDeviceTokenRequest, "apitype.SetPushDeviceTokenRequest",
                HOLLIN_FIELD(PushDeviceToken))
  bool operator==(const SetPushDeviceTokenRequest&) const = default;
};

// The header that carries a local-API request's reason.
inline constexpr std::string_view RequestReasonHeader = "X-Corvane-Reason";

// The request-context key of the reason for a local-API request; empty by default.
const ctxkey::Key<std::string>& RequestReasonKey();

// The value of the reason header for a request made under ctx: the reason in standard base64,
// or nothing when the context holds no reason (then no header is sent).
std::optional<std::string> RequestReasonHeaderValue(const Context& ctx);

}  // namespace hollin::apitype
