// The control-to-node dispatcher's table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "types/key/nl.h"
#include "types/netmap/netmap.h"
#include "vellcfg/c2n.h"
#include "support/response_recorder.h"

namespace hollin::ipnlocal {
namespace {

// Feeds hand-built requests to the backend's control-to-node handler and checks status, body,
// headers and log lines in a recorder. The first two tests are tables over a fresh backend that
// needs no login. The netmap test first stores an identity with private keys and installs a map,
// then compares replies with and without a candidate map, with omitted fields and with bad input.
// Refusals are plain text with a 4xx code, but an unknown logging component is reported as JSON
// under a 200.
TEST(C2NTest, Dispatch) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  struct {
    std::string method, path;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/logvell/flush", 405, "bad method\n"},
      {"POST", "/tls-cert-status", 400, "unknown c2n path\n"},
      {"GET", "/debug/component-logging?component=nope&secs=1", 200,
       "{\"Error\":\"unknown component \\\"nope\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = c.method;
    auto u = http::URL::ParseRequestURI(c.path);
    ASSERT_TRUE(u.ok());
    r.URL = *u;
    testsupport::ResponseRecorder w;
    t->b->handleC2N(w, r);
    EXPECT_EQ(w.status, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

// The profile routes answer with the allocator's own report, typed as what it is.
TEST(C2NTest, ProfilesAreTheAllocatorsReport) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  // The debug parameter picks the form: without it the report is XML, and with 1 or 2 it is text.
  // A gc parameter alone leaves it XML, as the logheap case shows.
  struct {
    std::string path;
    std::string type;
    std::string starts;
  } cases[] = {
      {"/debug/pprof/heap", "application/xml", "<malloc version="},
      {"/debug/pprof/heap?gc=1&debug=1", "text/plain; charset=utf-8", "allocator: glibc "},
      {"/debug/pprof/allocs", "application/xml", "<malloc version="},
      {"/debug/pprof/allocs?debug=2", "text/plain; charset=utf-8", "allocator: glibc "},
      {"/debug/logheap?gc=1", "application/xml", "<malloc version="},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = "GET";
    auto u = http::URL::ParseRequestURI(c.path);
    ASSERT_TRUE(u.ok());
    r.URL = *u;
    testsupport::ResponseRecorder w;
    t->b->handleC2N(w, r);
    EXPECT_EQ(w.status, 200) << c.path << w.body;
    EXPECT_EQ(w.h.Get("Content-Type"), c.type) << c.path;
    EXPECT_THAT(w.body, ::testing::StartsWith(c.starts)) << c.path;
    // The end or a later line is checked as well as the start, so a report cut off after its first
    // bytes fails.
    if (c.type == "application/xml") {
      EXPECT_THAT(w.body, ::testing::HasSubstr("</malloc>")) << c.path;
    } else {
      EXPECT_THAT(w.body, ::testing::HasSubstr("\nheap_in_use_bytes ")) << c.path;
    }
  }
}

using TA = LocalBackendTestAccess;

vellcfg::Node node(int64_t id, const std::string& name, const key::NodePublic& k) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(id);
  n.StableID = vellcfg::StableNodeID("n" + std::to_string(id));
  n.Name = name;
  n.Key = k;
  n.Addresses = {netip::MustParsePrefix("100.64.0." + std::to_string(id) + "/32")};
  return n;
}

TEST(C2NTest, DebugNetmap) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  // The persisted identity holds both kinds of private key; neither may reach a reply.
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NetworkLockKey = key::NewNLPrivate();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.LoginName = "amy@example.com";
  // The map's self node, its NodeKey and the candidate's node all use this public half of the
  // persisted key. The NodeKey count further down relies on them being the same.
  const key::NodePublic self = ps.PublicNodeKey();
  {
    // The profile manager is changed with the backend's mu held. The scope releases it before the
    // map is installed and the requests run.
    MutexLock l(TA::mu(*t->b));
    ipn::Prefs p = ipn::NewPrefs();
    p.Persist = Box<persist::Persist>(ps);
    ASSERT_FALSE(TA::pm(*t->b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
  }
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = std::make_shared<const vellcfg::Node>(node(1, "self.example.", self));
  nm->NodeKey = self;
  nm->Peers = {std::make_shared<const vellcfg::Node>(node(2, "peer.example.", key::NewNode().Public()))};
  nm->Domain = "example.com";
  TA::setNetMap(*t->b, nm);

  vellcfg::C2NDebugNetmapRequest withCandidate;
  withCandidate.Candidate.emplace();
  withCandidate.Candidate->Node = node(1, "self.example.", self);
  // Peer 3 appears in the candidate only and peer 2 in the current map only, so a reply naming
  // both must have carried both maps.
  withCandidate.Candidate->Peers = {node(3, "candidate-peer.example.", key::NewNode().Public())};
  // One real field and one unknown one: the real field is left out of the reply, while the unknown
  // one costs a log line and does not fail the request.
  withCandidate.OmitFields = std::vector<std::string>{"Domain", "NoSuchField"};
  // The candidate is present but has no node, which is refused with a 400. A request with no
  // candidate at all is valid and returns the current map alone.
  vellcfg::C2NDebugNetmapRequest noNode;
  noNode.Candidate.emplace();

  struct {
    std::string method, body;
    int code;
    std::vector<std::string> has, hasNot;  // in the reply
    std::string log;
  } cases[] = {
      {"PUT", "", 405, {"method not allowed\n"}, {}, ""},
      {"GET", "", 200, {"\"current\":{", "\"self.example.\"", "\"peer.example.\"", "\"example.com\""},
       {"\"candidate\""}, "c2n: GET /debug/netmap received"},
      {"POST", *json::Marshal(withCandidate), 200,
       {"\"candidate\":{", "\"candidate-peer.example.\"", "\"peer.example.\""},
       {"\"example.com\""}, "c2n: /debug/netmap: unknown field \"NoSuchField\" in omitFields"},
      {"POST", "{\"omitFields\":[\"Peers\"]}", 200, {"\"self.example.\""},
       {"\"peer.example.\"", "\"candidate\""}, "c2n: POST /debug/netmap received"},
      {"POST", "{", 400, {"failed to decode request body: "}, {}, ""},
      {"POST", *json::Marshal(noNode), 400,
       {"failed to convert candidate MapResponse: MapResponse lacks Node\n"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    http::Request r;
    r.Method = c.method;
    r.URL = *http::URL::ParseRequestURI("/debug/netmap");
    r.Body = http::StringBody(c.body);
    testsupport::ResponseRecorder w;
    t->b->handleC2N(w, r);
    EXPECT_EQ(w.status, c.code);
    for (const auto& s : c.has) EXPECT_THAT(w.body, ::testing::HasSubstr(s));
    for (const auto& s : c.hasNot) EXPECT_THAT(w.body, ::testing::Not(::testing::HasSubstr(s)));
    // Checked for every case, refusals included, because an error text could carry key material as
    // well as a map could.
    EXPECT_THAT(w.body, ::testing::Not(::testing::HasSubstr("privkey:")));
    EXPECT_THAT(w.body, ::testing::Not(::testing::HasSubstr("nlpriv:")));
    if (!c.log.empty()) {
      EXPECT_TRUE(t->logs.Has(c.log)) << c.log;
    }
    // The request that omits Peers is left out here because it has no candidate, so its reply
    // holds one map rather than two.
    if (c.method == "POST" && c.code == 200 && c.body != "{\"omitFields\":[\"Peers\"]}") {
      // Both maps name the node key, the candidate's from the persisted private key.
      const std::string nk = "\"NodeKey\":\"" + self.String() + "\"";
      size_t n = 0;
      // The search text starts with the quoted field name, so a node's own Key field with the same
      // value does not add to the count.
      for (size_t i = w.body.find(nk); i != std::string::npos; i = w.body.find(nk, i + 1)) n++;
      EXPECT_EQ(n, 2u) << w.body;
    }
    // Only successful replies are JSON; the refusals are plain text and would not decode.
    if (c.code == 200) {
      vellcfg::C2NDebugNetmapResponse res;
      ASSERT_FALSE(json::Unmarshal(w.body, res)) << w.body;
      EXPECT_EQ(w.h.Get("Content-Type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
