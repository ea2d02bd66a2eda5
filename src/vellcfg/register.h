// Registration: the node key's registration request and reply, their credentials, the key fetch
// reply and the control channel's early payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/strconv.h"
#include "base/time.h"
#include "types/key/chal.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/vkatype/vkatype.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::vellcfg {

// The kind of a request signature; written as its name, "signature-unknown(%d)" above 3.
enum class SignatureType : int {
  None = 0,
  Unknown = 1,
  V1 = 2,
  V2 = 3,
};
std::string String(SignatureType t);
std::string MarshalText(SignatureType t);
void AppendText(std::string& out, SignatureType t);
// Never fails: "signature-none", "signature-v1", "signature-v2", "signature-unknown(%d)"; any
// other text (also "signature-unknown") gives Unknown.
Error UnmarshalText(SignatureType& t, std::string_view text);

struct Oauth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  Time Expiry;

  HOLLIN_RECORD(Oauth2Token, "oauth2.Token",
                HOLLIN_FIELD(AccessToken, json::Key("access_token")),
                HOLLIN_FIELD(TokenType, json::Key("token_type"), json::OmitEmpty),
                HOLLIN_FIELD(RefreshToken, json::Key("refresh_token"), json::OmitEmpty),
                HOLLIN_FIELD(Expiry, json::Key("expiry"), json::OmitZero))
  bool operator==(const Oauth2Token&) const = default;
};

// Credentials of a registration request.
struct RegisterResponseAuth {
  std::optional<vellcfg::Oauth2Token> Oauth2Token;
  std::string AuthKey;  // a pre-authorisation key

  HOLLIN_RECORD(RegisterResponseAuth, "vellcfg.RegisterResponseAuth",
                HOLLIN_FIELD(Oauth2Token, json::OmitEmpty),
                HOLLIN_FIELD(AuthKey, json::OmitEmpty))
  bool operator==(const RegisterResponseAuth&) const = default;
  RegisterResponseAuth Clone() const { return *this; }
};

struct RegisterRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  key::NodePublic OldNodeKey;  // the key being replaced on rotation; zero otherwise
  key::NLPublic NLKey;
  std::optional<RegisterResponseAuth> Auth;
  // The zero time asks for no expiry; a time in the past (logout) expires the key at once.
  Time Expiry;
  std::string Followup;  // the authentication URL the client waits on
  std::optional<vellcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  vkatype::MarshaledSignature NodeKeySignature;
  vellcfg::SignatureType SignatureType = vellcfg::SignatureType::None;
  std::optional<Time> Timestamp;
  Bytes DeviceCert;
  Bytes Signature;
  std::string Vellnet;

  HOLLIN_RECORD(RegisterRequest, "vellcfg.RegisterRequest",
                HOLLIN_FIELD(Version),
                HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(OldNodeKey),
                HOLLIN_FIELD(NLKey),
                HOLLIN_FIELD(Auth, json::OmitEmpty),
                HOLLIN_FIELD(Expiry),
                HOLLIN_FIELD(Followup),
                HOLLIN_FIELD(Hostinfo),
                HOLLIN_FIELD(Ephemeral, json::OmitEmpty),
                HOLLIN_FIELD(NodeKeySignature),
                HOLLIN_FIELD(SignatureType, json::OmitEmpty),
                HOLLIN_FIELD(Timestamp, json::OmitEmpty),
                HOLLIN_FIELD(DeviceCert, json::OmitEmpty),
                HOLLIN_FIELD(Signature, json::OmitEmpty),
                HOLLIN_FIELD(Vellnet, json::OmitEmpty))
  bool operator==(const RegisterRequest&) const = default;
  RegisterRequest Clone() const { return *this; }
};

struct RegisterResponse {
  vellcfg::User User;
  vellcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  std::string AuthURL;  // where the user completes the login; empty when none is needed
  // When set, the client registers again with its node key re-signed.
  vkatype::MarshaledSignature NodeKeySignature;
  std::string Error;  // when set the registration failed, with this user-visible text

  HOLLIN_RECORD(RegisterResponse, "vellcfg.RegisterResponse",
                HOLLIN_FIELD(User),
                HOLLIN_FIELD(Login),
                HOLLIN_FIELD(NodeKeyExpired),
                HOLLIN_FIELD(MachineAuthorized),
                HOLLIN_FIELD(AuthURL),
                HOLLIN_FIELD(NodeKeySignature),
                HOLLIN_FIELD(Error))
  bool operator==(const RegisterResponse&) const = default;
  RegisterResponse Clone() const { return *this; }
};

// The reply of the key fetch.
struct OverTLSPublicKeyResponse {
  key::MachinePublic LegacyPublicKey;
  // The key of the encrypted control channel; zero: the server is too old for it.
  key::MachinePublic PublicKey;

  HOLLIN_RECORD(OverTLSPublicKeyResponse, "vellcfg.OverTLSPublicKeyResponse",
                HOLLIN_FIELD(LegacyPublicKey, json::Key("legacyPublicKey")),
                HOLLIN_FIELD(PublicKey, json::Key("publicKey")))
  bool operator==(const OverTLSPublicKeyResponse&) const = default;
};

// What the server may send first on a new encrypted control connection.
struct EarlyNoise {
  key::ChallengePublic NodeKeyChallenge;

  HOLLIN_RECORD(EarlyNoise, "vellcfg.EarlyNoise",
                HOLLIN_FIELD(NodeKeyChallenge, json::Key("nodeKeyChallenge")))
  bool operator==(const EarlyNoise&) const = default;
};

}  // namespace hollin::vellcfg
