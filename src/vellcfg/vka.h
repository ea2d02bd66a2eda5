// Requests and replies of the network-lock exchanges with the coordination server. Every request
// begins with the capability version and the sender's node key; nothing is left out unless noted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/strconv.h"
#include "types/key/node.h"
#include "types/vkatype/vkatype.h"
#include "vellcfg/ids.h"

namespace hollin::vellcfg {

struct VKAInitBeginRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  vkatype::MarshaledAUM GenesisAUM;  // the first record of the new lock

  HOLLIN_RECORD(VKAInitBeginRequest, "vellcfg.VKAInitBeginRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(GenesisAUM))
  bool operator==(const VKAInitBeginRequest&) const = default;
};

// A node whose key must be signed before the lock can start.
struct VKASignInfo {
  vellcfg::NodeID NodeID{};
  key::NodePublic NodePublic;
  Bytes RotationPubkey;

  HOLLIN_RECORD(VKASignInfo, "vellcfg.VKASignInfo",
                HOLLIN_FIELD(NodeID),
                HOLLIN_FIELD(NodePublic),
                HOLLIN_FIELD(RotationPubkey))
  bool operator==(const VKASignInfo&) const = default;
};

struct VKAInitBeginResponse {
  std::optional<std::vector<VKASignInfo>> NeedSignatures;

  HOLLIN_RECORD(VKAInitBeginResponse, "vellcfg.VKAInitBeginResponse",
                HOLLIN_FIELD(NeedSignatures))
  bool operator==(const VKAInitBeginResponse&) const = default;
};

struct VKAInitFinishRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::optional<std::map<NodeID, vkatype::MarshaledSignature>> Signatures;
  Bytes SupportDisablement;

  HOLLIN_RECORD(VKAInitFinishRequest, "vellcfg.VKAInitFinishRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Signatures),
                HOLLIN_FIELD(SupportDisablement, json::OmitEmpty))
  bool operator==(const VKAInitFinishRequest&) const = default;
};

struct VKAInitFinishResponse {
  HOLLIN_RECORD(VKAInitFinishResponse, "vellcfg.VKAInitFinishResponse")
  bool operator==(const VKAInitFinishResponse&) const = default;
};

struct VKABootstrapRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;  // empty without a lock

  HOLLIN_RECORD(VKABootstrapRequest, "vellcfg.VKABootstrapRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Head))
  bool operator==(const VKABootstrapRequest&) const = default;
};

struct VKABootstrapResponse {
  vkatype::MarshaledAUM GenesisAUM;
  Bytes DisablementSecret;

  HOLLIN_RECORD(VKABootstrapResponse, "vellcfg.VKABootstrapResponse",
                HOLLIN_FIELD(GenesisAUM, json::OmitEmpty),
                HOLLIN_FIELD(DisablementSecret, json::OmitEmpty))
  bool operator==(const VKABootstrapResponse&) const = default;
};

struct VKASyncOfferRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  std::optional<std::vector<std::string>> Ancestors;

  HOLLIN_RECORD(VKASyncOfferRequest, "vellcfg.VKASyncOfferRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Head),
                HOLLIN_FIELD(Ancestors))
  bool operator==(const VKASyncOfferRequest&) const = default;
};

struct VKASyncOfferResponse {
  std::string Head;
  std::optional<std::vector<std::string>> Ancestors;
  std::optional<std::vector<vkatype::MarshaledAUM>> MissingAUMs;

  HOLLIN_RECORD(VKASyncOfferResponse, "vellcfg.VKASyncOfferResponse",
                HOLLIN_FIELD(Head),
                HOLLIN_FIELD(Ancestors),
                HOLLIN_FIELD(MissingAUMs))
  bool operator==(const VKASyncOfferResponse&) const = default;
};

struct VKASyncSendRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  std::optional<std::vector<vkatype::MarshaledAUM>> MissingAUMs;
  bool Interactive = false;

  HOLLIN_RECORD(VKASyncSendRequest, "vellcfg.VKASyncSendRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Head),
                HOLLIN_FIELD(MissingAUMs),
                HOLLIN_FIELD(Interactive))
  bool operator==(const VKASyncSendRequest&) const = default;
};

struct VKASyncSendResponse {
  std::string Head;  // the server's head after the send

  HOLLIN_RECORD(VKASyncSendResponse, "vellcfg.VKASyncSendResponse",
                HOLLIN_FIELD(Head))
  bool operator==(const VKASyncSendResponse&) const = default;
};

struct VKADisableRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  Bytes DisablementSecret;

  HOLLIN_RECORD(VKADisableRequest, "vellcfg.VKADisableRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Head),
                HOLLIN_FIELD(DisablementSecret))
  bool operator==(const VKADisableRequest&) const = default;
};

struct VKADisableResponse {
  HOLLIN_RECORD(VKADisableResponse, "vellcfg.VKADisableResponse")
  bool operator==(const VKADisableResponse&) const = default;
};

struct VKASubmitSignatureRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  vkatype::MarshaledSignature Signature;

  HOLLIN_RECORD(VKASubmitSignatureRequest, "vellcfg.VKASubmitSignatureRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(Signature))
  bool operator==(const VKASubmitSignatureRequest&) const = default;
};

struct VKASubmitSignatureResponse {
  HOLLIN_RECORD(VKASubmitSignatureResponse, "vellcfg.VKASubmitSignatureResponse")
  bool operator==(const VKASubmitSignatureResponse&) const = default;
};

struct VKASignaturesUsingKeyRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  vkatype::KeyID KeyID;

  HOLLIN_RECORD(VKASignaturesUsingKeyRequest, "vellcfg.VKASignaturesUsingKeyRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(KeyID))
  bool operator==(const VKASignaturesUsingKeyRequest&) const = default;
};

struct VKASignaturesUsingKeyResponse {
  std::optional<std::vector<vkatype::MarshaledSignature>> Signatures;

  HOLLIN_RECORD(VKASignaturesUsingKeyResponse, "vellcfg.VKASignaturesUsingKeyResponse",
                HOLLIN_FIELD(Signatures))
  bool operator==(const VKASignaturesUsingKeyResponse&) const = default;
};

}  // namespace hollin::vellcfg
