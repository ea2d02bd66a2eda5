// Every record family against goldens of the reference encoder: decoding a golden and writing it
// again gives the same bytes (key order, omission, null versus [], raw values), and decoding the
// varied input the golden was made from (key case, unknown keys, white space) writes the golden.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "client/corvane/apitype/apitype.h"
#include "types/netlogtype/netlogtype.h"
#include "vellcfg/testdata.h"
#include "vellcfg/vellcfg.h"

namespace hollin::vellcfg {
namespace {

using vellcfgtest::Golden;
using vellcfgtest::ReadFile;
using vellcfgtest::TestdataDir;

// Decodes text as a T and writes it again.
template <class T>
Result<std::string> Rewrite(std::string_view text) {
  // Value-initialised, so members the text leaves out have their defaults when the record is
  // written again.
  T v{};
  // A decoding error is returned as the result, and a half-filled record is never marshalled.
  if (Error err = json::Unmarshal(text, v)) return err;
  return json::Marshal(v);
}

using RewriteFn = Result<std::string> (*)(std::string_view);

// One row of the table. The name finds both the golden and the optional input file, and the
// function pointer hides the record type, so that records of unrelated types fit in one vector.
struct Case {
  std::string name;
  RewriteFn rewrite;
};

// Each case runs up to two passes through the same function. The first decodes the golden and must
// reproduce it byte for byte, which catches a member that is dropped, renamed, reordered or
// written when it should be left out. The second decodes a differently spelled input and must
// arrive at the same golden, which catches a decoder that is too strict or reads a member wrongly.
TEST(Golden, RoundTrip) {
  // A new row needs a golden of the same name and the record type it was written from. A wrong
  // type may still decode, because unknown keys are accepted, but it loses those members on
  // writing and so fails the comparison. Several types have more than one row, since a full record
  // alone can't show what happens to absent, null and empty members. The filter rules are the one
  // case whose top level is a list, not an object.
  const std::vector<Case> cases = {
      {"node_full", &Rewrite<Node>},
      {"node_emptylists", &Rewrite<Node>},
      {"node_min", &Rewrite<Node>},
      {"node_allowedipsempty", &Rewrite<Node>},
      {"hostinfo_full", &Rewrite<Hostinfo>},
      {"hostinfo_empty", &Rewrite<Hostinfo>},
      {"hostinfo_presentempty", &Rewrite<Hostinfo>},
      {"userprofile_1", &Rewrite<UserProfile>},
      {"registerrequest_full", &Rewrite<RegisterRequest>},
      {"registerrequest_logout", &Rewrite<RegisterRequest>},
      {"registerrequest_oauthmin", &Rewrite<RegisterRequest>},
      {"registerresponse_full", &Rewrite<RegisterResponse>},
      {"registerresponse_min", &Rewrite<RegisterResponse>},
      {"overtlspublickey_1", &Rewrite<OverTLSPublicKeyResponse>},
      {"earlynoise_1", &Rewrite<EarlyNoise>},
      {"maprequest_full", &Rewrite<MapRequest>},
      {"maprequest_min", &Rewrite<MapRequest>},
      {"mapresponse_full", &Rewrite<MapResponse>},
      {"mapresponse_delta", &Rewrite<MapResponse>},
      {"mapresponse_keepalive", &Rewrite<MapResponse>},
      {"mapresponse_zerofields", &Rewrite<MapResponse>},
      {"mapresponse_dialplan", &Rewrite<MapResponse>},
      {"mapresponse_dialplannull", &Rewrite<MapResponse>},
      {"pingresponse_1", &Rewrite<PingResponse>},
      {"derpmap_full", &Rewrite<DERPMap>},
      {"derpmap_null", &Rewrite<DERPMap>},
      {"derpmap_empty", &Rewrite<DERPMap>},
      {"dnsconfig_full", &Rewrite<DNSConfig>},
      {"filterrules_full", &Rewrite<std::vector<FilterRule>>},
      {"sshpolicy_full", &Rewrite<SSHPolicy>},
      {"vipservices_1", &Rewrite<C2NVIPServicesResponse>},
      {"servicedetails_1", &Rewrite<ServiceDetails>},
      {"servicedetails_min", &Rewrite<ServiceDetails>},
      {"servicedetails_emptyactions", &Rewrite<ServiceDetails>},
      {"vkainitbegin_1", &Rewrite<VKAInitBeginRequest>},
      {"vkainitbeginresponse_1", &Rewrite<VKAInitBeginResponse>},
      {"vkainitfinish_1", &Rewrite<VKAInitFinishRequest>},
      {"vkainitfinish_nodisable", &Rewrite<VKAInitFinishRequest>},
      {"vkabootstrapresponse_1", &Rewrite<VKABootstrapResponse>},
      {"vkabootstrapresponse_empty", &Rewrite<VKABootstrapResponse>},
      {"vkasyncoffer_1", &Rewrite<VKASyncOfferRequest>},
      {"vkasyncofferresponse_1", &Rewrite<VKASyncOfferResponse>},
      {"vkasyncsend_1", &Rewrite<VKASyncSendRequest>},
      {"vkadisable_1", &Rewrite<VKADisableRequest>},
      {"vkasigsresponse_1", &Rewrite<VKASignaturesUsingKeyResponse>},
      {"tokenrequest_1", &Rewrite<TokenRequest>},
      {"setdnsrequest_1", &Rewrite<SetDNSRequest>},
      {"setdeviceattrs_1", &Rewrite<SetDeviceAttributesRequest>},
      {"queryfeature_empty", &Rewrite<QueryFeatureRequest>},
      {"queryfeature_1", &Rewrite<QueryFeatureRequest>},
      {"webclientauth_1", &Rewrite<WebClientAuthResponse>},
      {"c2ndebugnetmaprequest_1", &Rewrite<C2NDebugNetmapRequest>},
      {"c2ndebugnetmaprequest_min", &Rewrite<C2NDebugNetmapRequest>},
      {"c2ndebugnetmaprequest_emptyomit", &Rewrite<C2NDebugNetmapRequest>},
      {"c2ndebugnetmapresponse_1", &Rewrite<C2NDebugNetmapResponse>},
      {"c2ndebugnetmapresponse_nocandidate", &Rewrite<C2NDebugNetmapResponse>},
      {"c2ntlscertinfo_1", &Rewrite<C2NTLSCertInfo>},
      {"c2ntlscertinfo_missing", &Rewrite<C2NTLSCertInfo>},
      {"netlogmessage_full", &Rewrite<netlogtype::Message>},
      {"netlogmessage_min", &Rewrite<netlogtype::Message>},
      {"netlogmessage_zeroconn", &Rewrite<netlogtype::Message>},
      {"whois_1", &Rewrite<apitype::WhoIsResponse>},
      {"whois_min", &Rewrite<apitype::WhoIsResponse>},
      {"dnsosconfig_1", &Rewrite<apitype::DNSOSConfig>},
      {"dnsqueryresponse_1", &Rewrite<apitype::DNSQueryResponse>},
      {"exitnodesuggestion_1", &Rewrite<apitype::ExitNodeSuggestionResponse>},
      {"exitnodesuggestion_min", &Rewrite<apitype::ExitNodeSuggestionResponse>},
      {"optionalfeatures_1", &Rewrite<apitype::OptionalFeatures>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string golden = Golden(c.name);
    // An empty text counts as a golden that wasn't found. Without this stop the case would go on
    // and report a decoding error, hiding the real cause.
    ASSERT_FALSE(golden.empty()) << "missing golden";
    auto again = c.rewrite(golden);
    // Guards the dereference below. It also ends the whole test, so cases after a decoding failure
    // aren't run, while a mere difference in bytes is recorded and the loop goes on.
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_EQ(*again, golden);
    // The input is optional: for node_min the path is in/node_min.json under the test data
    // directory, and when it can't be read the case ends with the golden pass alone.
    if (auto in = ReadFile(TestdataDir() + "in/" + c.name + ".json")) {
      auto fromInput = c.rewrite(*in);
      ASSERT_TRUE(fromInput.ok()) << fromInput.err().Message();
      // Compared with the golden, not with the input, whose spelling and spacing need not survive.
      EXPECT_EQ(*fromInput, golden) << "from the generator's input";
    }
  }
}

}  // namespace
}  // namespace hollin::vellcfg
