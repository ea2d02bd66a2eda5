// The local API's bug report over the real backend (through the node's adapter) while the
// network lock is enabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka_access.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "support/response_recorder.h"
#include "support/vkatest/vkatest.h"

namespace hollin::ipnlocal {
namespace {

// Sends bug reports through the local API handler into a real backend and checks which network
// lock lines reach the log. The rig holds the backend, a lock, the handler and the captured lines,
// and a report hands back just the lines that mention the lock. The test takes one rig through
// three states in order: logged in without a lock, locked with an unsigned node, and locked with a
// signed node. These give zero, one and two lines.
struct BugReportLockRig {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  vkatest::Lock lock;
  std::vector<std::string> lines;
  std::shared_ptr<localapi::Handler> h;

  BugReportLockRig() {
    // The log callback writes into this rig through the captured pointer, so the rig must stay
    // where it was built while the handler lives. The handler is the last member, so the rig lets
    // go of it before the lines and the backend.
    h = localapi::NewHandler(ipnauth::Self(), localapi::NewLocalBackendAdapter(tb->b),
                             LineLogf([this](std::string_view l) { lines.emplace_back(l); }),
                             logid::PublicID(), tb->bus);
    h->PermitRead = h->PermitWrite = true;
  }
  void logIn() {
    ipn::Prefs p = ipn::NewPrefs();
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    ps.NetworkLockKey = key::NewNLPrivate();
    ps.NodeID = vellcfg::StableNodeID("n1");
    p.Persist = Box<persist::Persist>(std::move(ps));
    ASSERT_FALSE(vkaTestAccess::login(*tb->b, ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)))));
  }
  void enableLock() {
    auto s = std::make_shared<vkaState>();
    s->profile = "p";
    s->storage = std::make_shared<vka::Mem>();
    // The authority starts from the lock's genesis, in storage that the same state object keeps
    // alive beside it.
    s->authority = vka::Authority::Bootstrap(*s->storage, lock.genesis).value();
    vkaTestAccess::setState(*tb->b, s);
  }
  std::vector<std::string> report() {
    lines.clear();
    auto req = http::NewRequest(Background(), "POST", "http://local-corvaned.sock/localapi/v0/bugreport");
    EXPECT_TRUE(req.ok());
    testsupport::ResponseRecorder w;
    h->ServeHTTP(w, **req);
    EXPECT_EQ(w.status, 200) << w.body;
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Two spellings are needed: the status is a JSON record whose key contains VellnetLock,
      // while the signature is a plain line containing vellnet lock.
      if (l.find("VellnetLock") != std::string::npos || l.find("vellnet lock") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }
};

TEST(BugReportOverTheBackend, LogsTheLockStatusAndSignatureOnlyWhenTheLockIsOn) {
  BugReportLockRig rig;
  rig.logIn();
  EXPECT_TRUE(rig.report().empty());  // logged in, no lock

  rig.enableLock();
  vellcfg::Node self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  rig.tb->b->currentNode()->SetNetMap(testing::Map({}, self));
  auto unsignedSelf = rig.report();  // the status, but no signature to show
  ASSERT_EQ(unsignedSelf.size(), 1u) << ::testing::PrintToString(unsignedSelf);
  EXPECT_NE(unsignedSelf[0].find("{\"UserBugReportVellnetLockStatus\":"), std::string::npos);

  // The signature covers the node's current key, so it is made from the same node that goes back
  // into the map.
  vka::NodeKeySignature sig = vkatest::SignDirect(rig.lock.keys[0], self.Key);
  self.KeySignature = sig.Serialize();
  rig.tb->b->currentNode()->SetNetMap(testing::Map({}, self));

  auto got = rig.report();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  // A structured record: the level digit, then {"UserBugReportVellnetLockStatus":<status>}.
  auto at = got[0].find("{\"UserBugReportVellnetLockStatus\":");
  ASSERT_NE(at, std::string::npos) << got[0];
  auto st = json::Unmarshal<std::map<std::string, ipnstate::VellnetLockStatus>>(got[0].substr(at));
  ASSERT_TRUE(st.ok()) << st.err().Message() << got[0];
  const auto& status = st->at("UserBugReportVellnetLockStatus");
  EXPECT_TRUE(status.Enabled);
  // Nothing was added to the lock after its genesis, so the genesis hash is still the head.
  EXPECT_EQ(status.Head, rig.lock.genesis.Hash().b);
  EXPECT_TRUE(status.NodeKeySigned);
  EXPECT_EQ(got[1], "user bugreport vellnet lock signature: " + sig.String());
}

}  // namespace
}  // namespace hollin::ipnlocal
