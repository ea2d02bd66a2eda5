// The smaller records: registration, the map request and the records inside a map response,
// control-to-node replies and network-lock requests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vellcfg/fixtures.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using vellcfgtest::NodeKey;

// A function that returns a value cannot use ASSERT, so a failed encoding is recorded with EXPECT
// and empty text is returned. Searches for an absent field then succeed on that text, but the test
// has already failed.
std::string JSON(const auto& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : std::string();
}

// The number 0 is "none" and 1 is "unknown", so an unrecognized text reads as 1, not as the zero
// value. An unnamed number such as 7 still makes the round trip.
TEST(SignatureType, Texts) {
  struct Case {
    int value;
    std::string text;
  };
  const std::vector<Case> cases = {{0, "signature-none"},    {1, "signature-unknown"},
                                   {2, "signature-v1"},      {3, "signature-v2"},
                                   {7, "signature-unknown(7)"}};
  for (const Case& c : cases) {
    auto t = static_cast<SignatureType>(c.value);
    EXPECT_EQ(String(t), c.text);
    SignatureType back = SignatureType::V2;
    EXPECT_FALSE(UnmarshalText(back, c.text));
    EXPECT_EQ(back, t) << c.text;
  }
  SignatureType t = SignatureType::V2;
  EXPECT_FALSE(UnmarshalText(t, "bogus"));
  EXPECT_EQ(t, SignatureType::Unknown);
}

// Auth and SignatureType are left out while unset, whereas OldNodeKey, Hostinfo and
// NodeKeySignature are written even without a value.
TEST(RegisterRequest, CredentialsAndLogout) {
  RegisterRequest r;
  r.Version = CurrentCapabilityVersion;
  r.NodeKey = NodeKey(1);
  // 123 seconds after the epoch is 00:02:03 on the first day, the text expected below.
  r.Expiry = Time::Unix(123, 0).UTC();
  std::string out = JSON(r);
  EXPECT_EQ(out.find("\"Auth\""), std::string::npos);
  EXPECT_EQ(out.find("SignatureType"), std::string::npos);
  EXPECT_NE(out.find(R"("Expiry":"1970-01-01T00:02:03Z")"), std::string::npos);
  EXPECT_NE(out.find(R"("OldNodeKey":"nodekey:0000000000000000000000000000000000000000000000000000000000000000")"),
            std::string::npos)
      << "a key that is always written keeps its text when zero";
  EXPECT_NE(out.find(R"("Hostinfo":null,"NodeKeySignature":null)"), std::string::npos) << out;

  // The first member is unset and disappears from the output, leaving AuthKey alone in the object.
  r.Auth = RegisterResponseAuth{std::nullopt, "cvkey-1"};
  out = JSON(r);
  EXPECT_NE(out.find(R"("Auth":{"AuthKey":"cvkey-1"})"), std::string::npos) << out;

  r.SignatureType = SignatureType::V2;
  EXPECT_NE(JSON(r).find(R"("SignatureType":"signature-v2")"), std::string::npos);
}

TEST(OverTLSPublicKeyResponse, ZeroKeyMeansTooOld) {
  auto r = json::Unmarshal<OverTLSPublicKeyResponse>(
      R"({"legacyPublicKey":"mkey:0101010101010101010101010101010101010101010101010101010101010101","publicKey":"mkey:0000000000000000000000000000000000000000000000000000000000000000"})");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_FALSE(r->LegacyPublicKey.IsZero());
  EXPECT_TRUE(r->PublicKey.IsZero());
}

// Zero prints as "?", while a number beyond the named ones, such as 9, prints like 6, "other". In
// JSON the types travel as numbers, unlike SignatureType, which travels as text.
TEST(EndpointType, String) {
  struct Case {
    int v;
    std::string text;
  };
  const std::vector<Case> cases = {{0, "?"},         {1, "local"},         {2, "stun"},
                                   {3, "portmap"},   {4, "stun4localport"}, {5, "explicitconf"},
                                   {6, "other"},     {9, "other"}};
  for (const Case& c : cases) EXPECT_EQ(String(static_cast<EndpointType>(c.v)), c.text);
  MapRequest req;
  req.EndpointTypes = {EndpointType::Local, EndpointType::STUN};
  EXPECT_NE(JSON(req).find(R"("EndpointTypes":[1,2])"), std::string::npos);
}

TEST(MapRequest, ZeroAttestationFieldsLeftOut) {
  MapRequest req;
  req.Version = CurrentCapabilityVersion;
  req.NodeKey = NodeKey(1);
  std::string out = JSON(req);
  // Searching for the bare prefix covers every field whose name contains it.
  EXPECT_EQ(out.find("HardwareAttestation"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("Hostinfo":null)"), std::string::npos);
}

// Key, LastSeen and Endpoints are dropped when their value is zero or empty, even though they are
// set. Online keeps its false, since that differs from no news about the node. The whole text is
// compared, so a new field that is written when empty breaks this test.
TEST(PeerChange, ZeroValuesLeftOut) {
  PeerChange pc;
  pc.NodeID = NodeID{4};
  pc.Key = key::NodePublic();  // present but zero: left out
  pc.Online = false;           // present false: written
  pc.LastSeen = Time();        // the zero time: left out
  pc.Endpoints = std::vector<netip::AddrPort>{};
  EXPECT_EQ(JSON(pc), R"({"NodeID":4,"Online":false})");
}

TEST(DisplayMessage, Equal) {
  DisplayMessage a{"T", "X", "high", false, std::nullopt};
  DisplayMessage b = a;
  EXPECT_TRUE(a.Equal(b));
  b.PrimaryAction = DisplayMessageAction{"u", "l"};
  EXPECT_FALSE(a.Equal(b));
  // Each message now owns a separate action with the same content, which is enough for equality;
  // changing the label in a below does not reach b.
  a.PrimaryAction = DisplayMessageAction{"u", "l"};
  EXPECT_TRUE(a.Equal(b));
  a.PrimaryAction->Label = "m";
  EXPECT_FALSE(a.Equal(b));
}

// A SleepSeconds of 0 is read but not written back, so it cannot be told from a missing one. The
// Debug object itself stays, as {}, because it is present.
TEST(Debug, SleepZeroIsEmpty) {
  auto d = json::Unmarshal<MapResponse>(R"({"Debug":{"SleepSeconds":0}})");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->Debug);
  EXPECT_EQ(d->Debug->SleepSeconds, 0);
  EXPECT_FALSE(d->Debug->Exit);
  EXPECT_EQ(JSON(*d), R"({"Debug":{}})");
}

TEST(C2N, Replies) {
  QueryFeatureRequest q;
  EXPECT_EQ(JSON(q), "{}");
  C2NDebugNetmapResponse resp;
  // The space after each colon in this raw message is gone in the expected output: encoding
  // compacts embedded JSON.
  resp.Current = RawMessage(R"({"SelfNode": {"ID": 1}})");
  EXPECT_EQ(JSON(resp), R"({"current":{"SelfNode":{"ID":1}}})");
  C2NTLSCertInfo missing;
  missing.Missing = true;
  EXPECT_EQ(JSON(missing), R"({"Missing":true})");
  missing.Error = "no certificate";
  EXPECT_EQ(JSON(missing), R"({"Error":"no certificate","Missing":true})");
  SetDNSResponse none;
  EXPECT_EQ(JSON(none), "{}");
}

TEST(VKA, Requests) {
  VKAInitFinishRequest r;
  r.Version = CurrentCapabilityVersion;
  r.NodeKey = NodeKey(1);
  // Signatures is optional and starts unset; the map must exist before the two lines below
  // dereference it.
  r.Signatures.emplace();
  (*r.Signatures)[NodeID{12}] = Bytes{1};
  (*r.Signatures)[NodeID{3}] = Bytes{2};
  std::string out = JSON(r);
  EXPECT_EQ(out.find("SupportDisablement"), std::string::npos);
  // Keys are ordered as text, so "12" comes before "3". The values are base64: the single byte 1
  // is "AQ==" and the byte 2 is "Ag==".
  EXPECT_NE(out.find(R"("Signatures":{"12":"AQ==","3":"Ag=="})"), std::string::npos) << out;

  auto b = json::Unmarshal<VKABootstrapResponse>("{}");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->GenesisAUM.empty());
  EXPECT_TRUE(b->DisablementSecret.empty());
  EXPECT_EQ(JSON(VKAInitFinishResponse{}), "{}");
}

// An empty rule still writes principals, sshUsers and action as null, but an action writes just
// what is set.
TEST(SSHPolicy, Omission) {
  SSHPolicy p;
  p.Rules = std::vector<std::optional<SSHRule>>{SSHRule{}};
  EXPECT_EQ(JSON(p), R"({"rules":[{"principals":null,"sshUsers":null,"action":null}]})");
  SSHAction a;
  // Durations are written in nanoseconds: one minute is 60 × 1,000,000,000.
  a.SessionDuration = minutes(1);
  EXPECT_EQ(JSON(a), R"({"sessionDuration":60000000000})");
}

}  // namespace
}  // namespace hollin::vellcfg
