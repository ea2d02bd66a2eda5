// Local-API records and the request-reason header.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/json.h"
#include "client/corvane/apitype/apitype.h"

namespace hollin::apitype {
namespace {

TEST(RequestReason, HeaderOnlyWithAReason) {
  Context bg = Background();
  EXPECT_EQ(RequestReasonHeaderValue(bg), std::nullopt);
  // An empty reason counts as no reason, so no header is sent.
  EXPECT_EQ(RequestReasonHeaderValue(RequestReasonKey().WithValue(bg, "")), std::nullopt);
  auto v = RequestReasonHeaderValue(RequestReasonKey().WithValue(bg, "turn off ✓"));
  ASSERT_TRUE(v);
  // Base64 of the UTF-8 bytes, which keeps the header value ASCII. The check mark takes three
  // bytes and becomes 4pyT.
  EXPECT_EQ(*v, "dHVybiBvZmYg4pyT");
  EXPECT_EQ(RequestReasonHeader, "X-Corvane-Reason");
}

TEST(APIType, Records) {
  // Unset fields are written as null rather than left out.
  EXPECT_EQ(*json::Marshal(WhoIsResponse{}), R"({"Node":null,"UserProfile":null,"CapMap":null})");
  ExitNodeSuggestionResponse s;
  s.ID = vellcfg::StableNodeID("n");
  EXPECT_EQ(*json::Marshal(s), R"({"ID":"n","Name":""})");
  OptionalFeatures f;
  // Set but empty, so it must come out as {} and not as null.
  f.Features = std::map<std::string, bool>{};
  EXPECT_EQ(*json::Marshal(f), R"({"Features":{}})");
  DNSQueryResponse q;
  // Byte strings are written as padded base64: 00 01 becomes AAE=.
  q.Bytes = {0, 1};
  EXPECT_EQ(*json::Marshal(q), R"({"Bytes":"AAE=","Resolvers":null})");
  EXPECT_EQ(*json::Marshal(ReloadConfigResponse{true, "e"}), R"({"Reloaded":true,"Err":"e"})");
}

}  // namespace
}  // namespace hollin::apitype
