// The flow logger's audit-log IDs, read from the map installed by a control-client status.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/netlog_source.h"
#include "ipn/ipnlocal/profiles.h"
#include "types/logid/id.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

using ipnlocaltest::newTestBackend;
using TA = LocalBackendTestAccess;

// Each case gets its own backend, so neither a map nor a log line from one case can satisfy the
// next.
TEST(NetLogSource, IDsUnderTheirCapability) {
  auto nodeID = logid::NewPrivateID();
  auto domainID = logid::NewPrivateID();
  ASSERT_TRUE(nodeID.ok() && domainID.ok());
  const std::string node = nodeID->String(), domain = domainID->String();
  struct Case {
    const char* name;
    bool audit, exitFlows;
    std::string nodeText, domainText;
    bool wantOK, wantExit;
    // Null means the case makes no check on the log.
    const char* wantLog;
  } cases[] = {
      {"no capability", false, false, node, domain, false, false, nullptr},
      {"both IDs", true, false, node, domain, true, false, nullptr},
      {"exit flows", true, true, node, domain, true, true, nullptr},
      {"empty node ID", true, false, "", domain, false, false, nullptr},
      {"empty domain ID", true, false, node, "", false, false, nullptr},
      {"bad node ID", true, false, "zz", domain, false, false,
       "[v1] netlog: unable to parse node audit log ID: "},
      {"bad domain ID", true, false, node, "zz", false, false,
       "[v1] netlog: unable to parse domain audit log ID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    ASSERT_FALSE(t->b->Start({}));
    auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
    // The two IDs travel in different places: the node's on the self node, the domain's on the
    // map.
    self.DataPlaneAuditLogID = c.nodeText;
    auto nm = testing::Map({}, self);
    nm->DomainAuditLogID = c.domainText;
    if (c.audit) nm->AllCaps.insert(std::string(nodecap::DataPlaneAuditLogs));
    if (c.exitFlows) nm->AllCaps.insert(std::string(nodecap::LogExitFlows));
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = nm;
    auto cc = t->ccFactory->Last();
    ASSERT_TRUE(cc);
    cc->PushStatus(st);
    // The map has to be installed before the source below is asked for its IDs.
    cc->Flush();
    auto src = newNetLogNodeSource(t->b);
    auto ids = src->NetLogIDs();
    EXPECT_EQ(ids.OK, c.wantOK);
    EXPECT_EQ(ids.LogExitFlows, c.wantExit);
    // Without OK the ID values are left unchecked; with it, the text forms must parse back to the
    // generated IDs.
    if (c.wantOK) {
      EXPECT_EQ(ids.NodeID, *nodeID);
      EXPECT_EQ(ids.DomainID, *domainID);
    }
    if (c.wantLog) {
      // The expected text stops before the parse error, whose wording is not pinned. In the "bad
      // domain ID" case the node ID is valid, so parsing gets past it and the complaint names the
      // domain.
      EXPECT_TRUE(t->logs.Has(c.wantLog));
    }
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
