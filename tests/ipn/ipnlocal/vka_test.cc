// The network lock in the backend: enforcement on maps and deltas, loading with a damaged store,
// and the bootstrap/sync exchange against a scripted control server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/fixture.h"
#include "ipn/ipnlocal/vka_access.h"
#include "support/vkatest/vkatest.h"
#include "util/cibuild/cibuild.h"

namespace hollin::ipnlocal {

namespace {

using VA = vkaTestAccess;
using vka::NodeKeySignature;
using vka::SigKind;
namespace t = testing;

// A backend plus a lock whose genesis is ready but not in force. Until Activate() runs the backend
// has no lock state, which lets a test check the inactive behaviour first and then switch on the
// same backend.
struct Fixture {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  vkatest::Lock lock;
  localBackendImpl& b() { return *tb->b; }

  // An in-memory lock state with the fixture's genesis.
  void Activate() {
    // The store lives in memory, so nothing here touches the disk. Storage and authority must come
    // from the same genesis and sit in the same state object, because later updates are applied to
    // the authority against that storage. Calling this again replaces the whole state, including
    // the record of dropped peers.
    auto s = std::make_shared<vkaState>();
    s->profile = "p";
    s->storage = std::make_shared<vka::Mem>();
    s->authority = vka::Authority::Bootstrap(*s->storage, lock.genesis).value();
    VA::setState(b(), s);
  }
  // Signs the node key t::Key(id) with the lock's first key. The id has to match the peer that
  // carries the signature: SignDirect(9) on peer 4 is well formed but covers another node key. A
  // wrapping key is needed just when a rotation will later be built on top of the signature.
  Bytes SignDirect(int id, const Bytes& wrapping = {}) {
    return vkatest::SignDirect(lock.keys[0], t::Key(id), wrapping).Serialize();
  }
};

TEST(VKAFilter, DropsUnsignedAndBadlySignedPeersAndRecordsThem) {
  Fixture f;
  f.Activate();
  vellcfg::Node apiOnly = vkaPeer(5);
  // This flag exempts a peer from the signature requirement, so peer 5 stays in the map although
  // it has no signature.
  apiOnly.UnsignedPeerAPIOnly = true;
  // One peer per outcome: 2 is signed correctly, 3 has no signature, 4 carries the signature of
  // key 9, and 5 is exempt.
  auto nm = t::Map({vkaPeer(2, f.SignDirect(2)), vkaPeer(3), vkaPeer(4, f.SignDirect(9)), apiOnly},
                   [&] {
                     vellcfg::Node self = vkaPeer(1, f.SignDirect(1));
                     return self;
                   }());
  // The filter edits the map in place, so the checks below read the same nm.
  VA::filter(f.b(), *nm);
  EXPECT_EQ(vkaPeerIDs(*nm), (std::vector<int>{2, 5}));
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 3(stable3) due to missing signature"));
  EXPECT_TRUE(f.tb->logs.Has(
      "Vellnet lock is dropping peer 4(stable4) due to failed signature check: "));
  auto s = VA::state(f.b());
  ASSERT_TRUE(s->filtered);
  // Peers 3 and 4 are recorded, while the exempt peer 5 is not. Status calls later report dropped
  // peers from this record.
  ASSERT_EQ(s->filtered->size(), 2u);
  const ipnstate::VKAPeer& p4 = s->filtered->at(vellcfg::NodeID(4));
  // The record keeps the address and the decoded signature even though the signature check failed,
  // so a user can see what was refused.
  EXPECT_EQ(p4.CorvaneIPs, std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.4")});
  EXPECT_EQ(p4.NodeKeySignature.SigKind, SigKind::Direct);
}

TEST(VKAFilter, NoDropKeepsThePeerList) {
  Fixture f;
  f.Activate();
  // The self node has no signature here. That is no reason to drop the validly signed peer 2.
  auto nm = t::Map({vkaPeer(2, f.SignDirect(2))}, vkaPeer(1));
  const void* before = nm->Peers.data();
  VA::filter(f.b(), *nm);
  // Comparing buffer addresses, not contents, shows that the list was neither rebuilt nor
  // reallocated when nothing had to go.
  EXPECT_EQ(nm->Peers.data(), before);
  // With no drops the record stays unset, which is different from a set but empty one.
  EXPECT_FALSE(VA::state(f.b())->filtered);
}

TEST(VKAFilter, RotationRules) {
  // Node keys 10.. rotate from wrapping key w; chains name previous keys 100...
  struct Case {
    std::string name;
    std::vector<std::vector<int>> chains;  // per peer: its previous keys, outermost first
    std::vector<int> want;
    bool tie;
  };
  // Peer ids count up from 10 in the order of the chains. In the second case peers 10 and 12 have
  // one previous key each and peer 11 has two, so 11 wins and the other two are dropped. In the
  // first case 10 and 11 are level and neither survives.
  const std::vector<Case> cases = {
      {"equal chains both go", {{100}, {101}}, {}, true},
      {"longest chain stays", {{100}, {101, 102}, {103}}, {11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend for each case keeps the log lines of one case from satisfying the log check
    // of the next.
    Fixture f;
    f.Activate();
    // All peers of a case share this wrapping key. That is what makes their rotations compete with
    // each other.
    const key::NLPrivate w = key::NewNLPrivate();
    std::vector<vellcfg::Node> peers;
    for (size_t i = 0; i < c.chains.size(); i++) {
      const std::vector<int>& prev = c.chains[i];
      // Builds the chain from the inside out, starting with a direct signature for the oldest key.
      // For {101, 102} that is a direct signature for 102, then a rotation to 101, then the final
      // rotation to node key 11. The list must not be empty, since back() and size() - 1 both rely
      // on a last element.
      NodeKeySignature sig = vkatest::SignDirect(f.lock.keys[0], t::Key(prev.back()), w.KeyID());
      // The index is unsigned, so the loop has to stop at j > 0. With a single previous key it
      // does not run at all.
      for (size_t j = prev.size() - 1; j > 0; j--) sig = vkatest::SignRotation(w, t::Key(prev[j - 1]), sig);
      const int id = 10 + int(i);
      sig = vkatest::SignRotation(w, t::Key(id), sig);
      peers.push_back(vkaPeer(id, sig.Serialize()));
    }
    auto nm = t::Map(peers, vkaPeer(1, f.SignDirect(1)));
    VA::filter(f.b(), *nm);
    EXPECT_EQ(vkaPeerIDs(*nm), c.want);
    // Checked in both directions. In the second case peers 10 and 12 are equally long, but the
    // longer chain of 11 decides the matter and the tie message must not appear.
    EXPECT_EQ(f.tb->logs.Has("have equally valid rotation signatures with the same wrapping "
                             "pubkey, rejecting"),
              c.tie);
  }
  // A peer whose key another peer's rotation names as previous is dropped.
  Fixture f;
  f.Activate();
  const key::NLPrivate w = key::NewNLPrivate();
  // This signature is valid for key 2 on its own. Peer 3 wraps the same signature in a rotation,
  // which marks key 2 as replaced, so peer 2 goes even though its own signature would pass.
  NodeKeySignature old = vkatest::SignDirect(f.lock.keys[0], t::Key(2), w.KeyID());
  auto nm = t::Map({vkaPeer(2, old.Serialize()), vkaPeer(3, vkatest::SignRotation(w, t::Key(3), old).Serialize())},
                   vkaPeer(1, f.SignDirect(1)));
  VA::filter(f.b(), *nm);
  EXPECT_EQ(vkaPeerIDs(*nm), std::vector<int>{3});
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 2(stable2) due to key rotation"));
}

TEST(VKAFilter, DeltaUpsertOfUnsignedPeerBecomesRemoval) {
  Fixture f;
  // With no lock active the unsigned upsert passes through unchanged.
  EXPECT_EQ(VA::delta(f.b(), {netmap::NodeMutationUpsert{t::Ptr(vkaPeer(3))}}).size(), 1u);
  f.Activate();
  auto out = VA::delta(f.b(), {netmap::NodeMutationUpsert{t::Ptr(vkaPeer(2, f.SignDirect(2)))},
                               netmap::NodeMutationUpsert{t::Ptr(vkaPeer(3))}});
  // The output keeps the number and order of the input mutations. The refused upsert is turned
  // into a removal and not left out, so that a peer already present under that id disappears as
  // well.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<netmap::NodeMutationUpsert>(out[0]));
  ASSERT_TRUE(std::holds_alternative<netmap::NodeMutationRemove>(out[1]));
  EXPECT_EQ(std::get<netmap::NodeMutationRemove>(out[1]).ID, vellcfg::NodeID(3));
  EXPECT_TRUE(f.tb->logs.Has(
      "Vellnet lock is dropping delta-upserted peer 3(stable3) due to missing signature"));
  ASSERT_EQ(VA::state(f.b())->filtered->count(vellcfg::NodeID(3)), 1u);
  (void)VA::delta(f.b(), {netmap::NodeMutationRemove{vellcfg::NodeID(3)}});
  // An explicit removal of the node also clears its entry in the record, otherwise status would go
  // on listing a peer that no longer exists.
  EXPECT_EQ(VA::state(f.b())->filtered->count(vellcfg::NodeID(3)), 0u);
}

// Prefs of a logged-in profile: a fresh node key, a stable node id and a user profile. The node
// key is random, so two calls give two different nodes.
ipn::PrefsView LoggedIn() {
  ipn::Prefs p = ipn::NewPrefs();
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// Adds a store directory on disk and a scripted control server to the base fixture. Activate() is
// not used with it; the lock arrives through sync, as it would from control.
struct DiskFixture : Fixture {
  std::filesystem::path root;
  ipn::PrefsView prefs = LoggedIn();
  std::vector<std::string> paths;  // requests seen
  // Has to be set before the first sync, because calling an empty std::function throws. It is
  // looked up on each request, so a test can replace it or change what it captures between syncs.
  std::function<std::string(const std::string& path, const std::string& body)> server;

  DiskFixture() {
    // The process id separates test processes running at the same time, and the counter separates
    // fixtures within one process.
    root = std::filesystem::temp_directory_path() /
           ("vka_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    // Clears what an earlier process with the same id may have left behind, so that a test never
    // loads a stale store.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    b().SetVarRoot(root.string());
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and
    // throughout these tests. ASSERT_ macros can't be used in a constructor because they return
    // from the function.
    EXPECT_FALSE(VA::login(b(), prefs));
    // The handler captures this, so the fixture must not be copied or moved once it is built. It
    // answers status 200 whatever the path, and a script expresses refusal through the body alone.
    VA::setNoise(b(), [this](http::RequestPtr req) -> Result<http::ResponsePtr> {
      std::string body = io::ReadAll(*req->Body).value();
      paths.push_back(req->URL.Path);
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = 200;
      resp->Body = http::StringBody(server(req->URL.Path, body));
      return resp;
    });
  }
  ~DiskFixture() { std::filesystem::remove_all(root); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string dir() { return VA::chonkPath(b()); }
  // VKAHead is left at zero, so the map says that a lock is on without naming the head that
  // control has.
  netmap::NetworkMap EnabledMap() {
    netmap::NetworkMap nm;
    nm.VKAEnabled = true;
    return nm;
  }
};

// Marshalling bytes gives a base64 string with its quotes included, so callers splice the result
// straight into a reply and add no quotes of their own.
std::string B64(const Bytes& b) { return json::Marshal(b).value(); }

TEST(VKALifecycle, BootstrapCreatesTheStoreAndARestartLoadsIt) {
  DiskFixture f;
  const std::string head = f.lock.genesis.Hash().String();
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
    }
    // The server offers the same head that the node has just bootstrapped. Neither side is missing
    // an update, so the exchange ends here and no send request follows.
    if (path == "/machine/vka/sync/offer") return "{\"Head\":\"" + head + "\"}";
    return "{}";
  };
  VA::setCap(f.b(), true);
  ASSERT_FALSE(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  EXPECT_EQ(f.paths, (std::vector<std::string>{"/machine/vka/bootstrap", "/machine/vka/sync/offer"}));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir()));
  // No temporary sibling of the store may remain once the bootstrap has succeeded.
  EXPECT_FALSE(std::filesystem::exists(f.dir() + ".tmp"));
  EXPECT_EQ(VA::head(f.b()), head);
  // Dropping the state in memory plays the part of a restart. Whatever init finds now must have
  // come from the directory on disk.
  VA::setState(f.b(), nullptr);
  ASSERT_FALSE(VA::init(f.b()));
  EXPECT_TRUE(f.tb->logs.Has("vka initialized at head " + head));
}

TEST(VKALifecycle, DisablementNeedsTheRightSecret) {
  DiskFixture f;
  // The server lambda holds this by reference, so assigning to it changes the next bootstrap reply
  // without installing a new handler.
  std::string secret;
  const std::string head = f.lock.genesis.Hash().String();
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) +
             ",\"DisablementSecret\":" + B64(Bytes(secret.begin(), secret.end())) + "}";
    }
    return "{\"Head\":\"" + head + "\"}";
  };
  VA::setCap(f.b(), true);
  ASSERT_FALSE(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  netmap::NetworkMap off;  // VKAHead zero: differs from ours
  secret = "wrong";
  f.paths.clear();
  // A wrong secret is not an error of sync itself. It is logged, the lock stays on, and the call
  // still succeeds.
  ASSERT_FALSE(VA::sync(f.b(), off, *f.prefs.AsStruct()));
  EXPECT_TRUE(f.tb->logs.Has(
      "Disablement failed, leaving VKA enabled. Error: incorrect disablement secret"));
  // The bootstrap request is what fetches the disablement secret. Since the lock survives, the
  // ordinary offer follows in the same sync.
  EXPECT_EQ(f.paths, (std::vector<std::string>{"/machine/vka/bootstrap", "/machine/vka/sync/offer"}));
  ASSERT_TRUE(VA::state(f.b()));
  secret = "secret";
  // This time the secret matches the disablement value in the genesis, so sync drops the state and
  // empties the store.
  ASSERT_FALSE(VA::sync(f.b(), off, *f.prefs.AsStruct()));
  EXPECT_FALSE(VA::state(f.b()));
  ASSERT_FALSE(VA::init(f.b()));
  EXPECT_FALSE(VA::state(f.b())) << "an emptied store loads as not active";
}

TEST(VKALifecycle, DisallowedStateIDCreatesNothing) {
  DiskFixture f;
  ipn::Prefs p = *f.prefs.AsStruct();
  // The lock's state ID is 1:2. It comes second in the list, which shows that entries after the
  // first are compared too.
  p.Persist->DisallowedVKAStateIDs = {"9:9", "1:2"};
  f.server = [&](const std::string&, const std::string&) {
    return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
  };
  VA::setCap(f.b(), true);
  Error err = VA::sync(f.b(), f.EnabledMap(), p);
  EXPECT_EQ(err.Message(), "bootstrap: VKA with stateID of \"1:2\" is disallowed on this node");
  // The refusal has to come before anything is written: neither the store nor its temporary
  // directory may exist, or the next start could pick up a disallowed lock.
  EXPECT_FALSE(std::filesystem::exists(f.dir()));
  EXPECT_FALSE(std::filesystem::exists(f.dir() + ".tmp"));
}

TEST(VKALifecycle, DamagedStoreFailsClosed) {
  DiskFixture f;
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
    }
    return "{\"Head\":\"" + f.lock.genesis.Hash().String() + "\"}";
  };
  VA::setCap(f.b(), true);
  ASSERT_FALSE(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  // Garble every record file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir())) {
    // Directories are skipped and the files are truncated in place, so the store keeps its layout
    // but no record can be decoded.
    if (e.is_regular_file()) std::ofstream(e.path(), std::ios::trunc) << "garbage";
  }
  VA::setState(f.b(), nullptr);
  Error err = VA::init(f.b());
  ASSERT_TRUE(err);
  auto s = VA::state(f.b());
  // The failed load leaves a state behind instead of null. A null state means that no lock is
  // active and would let unsigned peers through, so damage must not look like that.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->unverifiable());
  EXPECT_EQ(VA::head(f.b()), "");
  // Both signatures are correct for this lock. Peer 2 is dropped all the same, because without a
  // readable authority no signature can be verified.
  auto nm = t::Map({vkaPeer(2, f.SignDirect(2))}, vkaPeer(1, f.SignDirect(1)));
  VA::filter(f.b(), *nm);
  EXPECT_TRUE(nm->Peers.empty());
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 2(stable2) due to failed signature "
                             "check: " + err.Message()));
  // Sync returns the error from the load and does not bootstrap over the damaged store. Replacing
  // it takes a deliberate local action.
  EXPECT_EQ(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()).Message(), err.Message());
  // Forced off locally, the damaged store goes and the next map bootstraps afresh.
  ASSERT_FALSE(f.b().VellnetLockForceLocalDisable());
  EXPECT_FALSE(std::filesystem::exists(f.dir()));
  EXPECT_FALSE(VA::init(f.b()));
  EXPECT_FALSE(VA::state(f.b()));
  // f.prefs is the view taken when the fixture was built, so nothing the disable may have added to
  // the backend's own prefs reaches this call.
  ASSERT_FALSE(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  EXPECT_TRUE(VA::state(f.b()) && !VA::state(f.b())->unverifiable());
}

TEST(VKALifecycle, ForceLocalDisableRefusesThatLockAfterwards) {
  DiskFixture f;
  EXPECT_EQ(f.b().VellnetLockForceLocalDisable().Message(), "vellnet-lock is not active");
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
    }
    return "{\"Head\":\"" + f.lock.genesis.Hash().String() + "\"}";
  };
  VA::setCap(f.b(), true);
  ASSERT_FALSE(VA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  ASSERT_FALSE(f.b().VellnetLockForceLocalDisable());
  EXPECT_FALSE(VA::state(f.b()));
  // The backend's current prefs are read again, because f.prefs predates the disable and does not
  // contain the new entry.
  const ipn::PrefsView now = VA::currentPrefs(f.b());
  EXPECT_EQ(now.AsStruct()->Persist->DisallowedVKAStateIDs, std::vector<std::string>{"1:2"});
  // Control still says the lock is on and offers the same genesis. The stored state ID is what
  // keeps the node from joining it again.
  EXPECT_EQ(VA::sync(f.b(), f.EnabledMap(), *now.AsStruct()).Message(),
            "bootstrap: VKA with stateID of \"1:2\" is disallowed on this node");
}

// A scripted control channel: records each request body and answers with status and body.
struct ScriptedNoise {
  std::vector<std::string> bodies;
  int status = 200;
  std::string reply = "{}";
  void Install(LocalBackend& b) {
    VA::setNoise(b, [this](http::RequestPtr req) -> Result<http::ResponsePtr> {
      // The request carries its JSON in the body of a GET, so both the method and the body are
      // part of what is checked.
      EXPECT_EQ(req->Method, "GET");
      bodies.push_back(io::ReadAll(*req->Body).value());
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = status;
      resp->Body = http::StringBody(reply);
      return resp;
    });
  }
};

TEST(VKAControl, RequestBodiesAndReplyLimits) {
  Fixture f;
  ScriptedNoise n;
  n.Install(f.b());
  const key::NodePublic k = t::Key(1);
  const std::string nk = k.String();
  vka::AUMHash h;
  h.b[0] = 1;
  ASSERT_TRUE(VA::fetchBootstrap(f.b(), k, vka::AUMHash{}).ok());
  ASSERT_TRUE(VA::fetchBootstrap(f.b(), k, h).ok());
  ASSERT_TRUE(VA::send(f.b(), k, h).ok());
  ASSERT_EQ(n.bodies.size(), 3u);
  // The comparison is of whole strings, which fixes the field order, the version and the trailing
  // newline. A zero hash is sent as an empty head and not as an encoded run of zeros.
  EXPECT_EQ(n.bodies[0], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"\"}\n");
  EXPECT_EQ(n.bodies[1], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"" +
                             h.String() + "\"}\n");
  // With no updates to send the list must appear as [] and not as null or a missing field.
  EXPECT_EQ(n.bodies[2], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"" +
                             h.String() + "\",\"MissingAUMs\":[],\"Interactive\":false}\n");

  n.status = 403;
  n.reply = "not allowed";
  // The status and the body of a refused request both end up in the message, so control can tell
  // the user why.
  EXPECT_EQ(VA::fetchBootstrap(f.b(), k, h).err().Message(), "request returned (403): not allowed");

  n.status = 200;
  // The padding alone is 2 << 20 = 2,097,152 bytes, and the text is complete, valid JSON. The
  // bootstrap call fails to decode it while the offer call accepts the very same reply, so the
  // size allowed depends on the request.
  n.reply = "{\"Head\":\"" + h.String() + "\",\"Pad\":\"" + std::string(2 << 20, 'a') + "\"}";
  auto big = VA::fetchBootstrap(f.b(), k, h);
  ASSERT_FALSE(big.ok());
  // rfind with position 0 is a prefix test. The decoder's own wording after the prefix is left
  // open.
  EXPECT_EQ(big.err().Message().rfind("decoding JSON: ", 0), 0u) << big.err().Message();
  auto offer = VA::offer(f.b(), k, vka::SyncOffer{h, {h}});
  ASSERT_TRUE(offer.ok()) << offer.err().Message();
  EXPECT_EQ(offer.value().Head, h.String());
}

// ---- operations for local callers ----

ipn::PrefsView LoginWith(const key::NLPrivate* nl, bool nodeKey = true) {
  ipn::Prefs p = ipn::NewPrefs();
  persist::Persist ps;
  if (nodeKey) ps.PrivateNodeKey = key::NewNode();
  if (nl) ps.NetworkLockKey = *nl;
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// A control server scripted by path; every request is recorded.
struct Server {
  std::vector<std::pair<std::string, std::string>> seen;  // (path, body)
  std::map<std::string, std::string> replies;             // path -> body; absent: "{}"
  void Install(LocalBackend& b) {
    VA::setNoise(b, [this](http::RequestPtr req) -> Result<http::ResponsePtr> {
      seen.emplace_back(req->URL.Path, io::ReadAll(*req->Body).value());
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = 200;
      // Looked up per request, so a reply set after Install takes effect. A path without an entry
      // gets an empty object, which decodes with its fields at their defaults.
      auto it = replies.find(req->URL.Path);
      resp->Body = http::StringBody(it == replies.end() ? "{}" : it->second);
      return resp;
    });
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& [p, _] : seen) out.push_back(p);
    return out;
  }
};

struct OpsFixture : Fixture {
  Server server;
  key::NodePublic self;
  // The lock is a member of the base and so exists before its first key is used here. With that
  // key the node is a trusted signer as soon as Activate() runs, and without it the node has a
  // node key but cannot sign.
  OpsFixture(bool withNL = true) {
    ipn::PrefsView p = LoginWith(withNL ? &lock.keys[0] : nullptr);
    // The node key is generated at login, so its public half is kept here for comparing with
    // requests and status.
    self = p.Persist().PrivateNodeKey().Public();
    EXPECT_FALSE(VA::login(b(), p));
    server.Install(b());
  }
};

TEST(VKALocal, StatusForms) {
  // Logged out: only a null node key, even with a network-lock key stored.
  {
    Fixture f;
    ASSERT_FALSE(VA::login(f.b(), LoginWith(&f.lock.keys[0], false)));
    const ipnstate::VellnetLockStatus st = f.b().VellnetLockStatus();
    // Comparing the JSON with that of a default status covers all the encoded fields at once, so
    // the stored network-lock key must not show up either.
    EXPECT_EQ(json::Marshal(st).value(), json::Marshal(ipnstate::VellnetLockStatus{}).value());
    EXPECT_FALSE(f.b().VellnetLockAllowed());
  }
  OpsFixture f;
  // Not active: the keys only.
  ipnstate::VellnetLockStatus st = f.b().VellnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.PublicKey, f.lock.keys[0].Public());
  ASSERT_TRUE(st.NodeKey);
  EXPECT_EQ(*st.NodeKey, f.self);
  EXPECT_FALSE(st.Head);
  // Active: the head, trusted keys, the self signature and the peers of the map.
  f.Activate();
  // The helper gives the self node the key t::Key(1), but the backend runs with the random key of
  // this login. Both the key and the signature are replaced so that the map describes this node.
  auto nm = t::Map({vkaPeer(2, f.SignDirect(2))}, [&] {
    vellcfg::Node n = vkaPeer(1);
    n.Key = f.self;
    n.KeySignature = vkatest::SignDirect(f.lock.keys[0], f.self).Serialize();
    return n;
  }());
  f.b().currentNode()->SetNetMap(nm);
  st = f.b().VellnetLockStatus();
  EXPECT_TRUE(st.Enabled);
  ASSERT_TRUE(st.Head);
  EXPECT_EQ(*st.Head, f.lock.genesis.Hash().b);
  EXPECT_TRUE(st.NodeKeySigned);
  ASSERT_TRUE(st.NodeKeySignature);
  EXPECT_EQ(st.NodeKeySignature->SigKind, SigKind::Direct);
  ASSERT_EQ(st.TrustedKeys.size(), 2u);
  EXPECT_EQ(st.TrustedKeys[1].Kind, "25519");
  EXPECT_EQ(st.TrustedKeys[1].Key, f.lock.keys[1].Public());
  // The state ID is written 1:2 in the disallowed list. Status carries its first number here.
  EXPECT_EQ(st.StateID, 1u);
  ASSERT_EQ(st.VisiblePeers.size(), 1u);
  EXPECT_EQ(st.VisiblePeers[0]->ID, vellcfg::NodeID(2));
  // Unverifiable: on, with no head, and the peers it dropped.
  auto broken = std::make_shared<vkaState>();
  broken->profile = "p";
  broken->openErr = NewError("opening vellchonk: damaged");
  broken->filtered.emplace();
  (*broken->filtered)[vellcfg::NodeID(3)] = vkaStateFromPeer(vkaPeer(3));
  VA::setState(f.b(), broken);
  st = f.b().VellnetLockStatus();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.Head);
  EXPECT_TRUE(st.TrustedKeys.empty());
  ASSERT_EQ(st.FilteredPeers.size(), 1u);
  EXPECT_EQ(st.FilteredPeers[0]->ID, vellcfg::NodeID(3));
  // Every operation that reads the lock answers the store's error.
  EXPECT_EQ(f.b().VellnetLockSign(t::Key(4), {}).Message(), "opening vellchonk: damaged");
  EXPECT_EQ(f.b().VellnetLockModify({}, {}).Message(),
            "modify vellnet-lock keys: opening vellchonk: damaged");
  // The argument is not a usable link either, but the store's error is answered first. This call
  // reports through a field of its result and not through a returned Error.
  EXPECT_EQ(f.b().VellnetLockVerifySigningDeeplink("x").Error, "opening vellchonk: damaged");
  std::vector<ipnstate::VellnetLockUpdate> log;
  EXPECT_EQ(f.b().VellnetLockLog(5, log).Message(), "opening vellchonk: damaged");
  // Each refusal happened locally. The log is still empty from the start of the fixture.
  EXPECT_TRUE(f.server.seen.empty());
}

TEST(VKALocal, InitSendsTheGenesisAndSignsWhatTheServerNeeds) {
  {
    // This login has a node key but no network-lock key. Init stops before it contacts the server.
    OpsFixture none(false);
    EXPECT_EQ(none.b().VellnetLockInit({}, {}, {}).Message(), "no node-key: is corvane logged in?");
    EXPECT_TRUE(none.server.seen.empty());
  }
  OpsFixture f;
  const key::NodePublic other = t::Key(7);
  const Bytes rot = f.lock.keys[1].KeyID();
  // The server names a node that needs a signature under the new lock, along with the rotation key
  // to wrap into it. Init must answer this in the finish request, or node 7 would be cut off when
  // the lock takes effect.
  f.server.replies["/machine/vka/init/begin"] =
      "{\"NeedSignatures\":[{\"NodeID\":7,\"NodePublic\":\"" + other.String() +
      "\",\"RotationPubkey\":" + B64(rot) + "}]}";
  const std::vector<vka::Key> keys = {vkatest::KeyOf(f.lock.keys[0]),
                                      vkatest::KeyOf(f.lock.keys[1])};
  const Bytes disablement(32, 1);  // a disablement value is a 32-byte hash
  Error initErr = f.b().VellnetLockInit(keys, {disablement}, {});
  ASSERT_FALSE(initErr) << initErr.Message();
  ASSERT_EQ(f.server.Paths(),
            (std::vector<std::string>{"/machine/vka/init/begin", "/machine/vka/init/finish"}));
  EXPECT_TRUE(f.tb->logs.Has("Generated genesis AUM to initialize vellnet lock, trusting the "
                             "following keys:"));
  EXPECT_TRUE(f.tb->logs.Has(" - key[1] = vlpub:" + HexEncode(rot) + " with 1 votes"));
  vellcfg::VKAInitBeginRequest begin;
  ASSERT_FALSE(json::Unmarshal(f.server.seen[0].second, begin));
  EXPECT_EQ(begin.Version, 148);
  EXPECT_EQ(begin.NodeKey, f.self);
  vka::AUM genesis;
  ASSERT_FALSE(genesis.Unserialize(begin.GenesisAUM));
  ASSERT_TRUE(genesis.State);
  // The whole key list is compared, so the genesis must keep the keys with their votes as given.
  EXPECT_EQ(genesis.State->Keys, keys);
  EXPECT_EQ(genesis.State->DisablementValues, std::vector<Bytes>{disablement});
  const std::string& finish = f.server.seen[1].second;
  // The field has to be left out altogether when no support value was passed, so the raw text is
  // searched and not the decoded struct.
  EXPECT_EQ(finish.find("SupportDisablement"), std::string::npos) << finish;
  vellcfg::VKAInitFinishRequest fin;
  ASSERT_FALSE(json::Unmarshal(finish, fin));
  ASSERT_TRUE(fin.Signatures);
  ASSERT_EQ(fin.Signatures->count(vellcfg::NodeID(7)), 1u);
  // The submitted signature authorises the node under the new lock.
  vka::Mem m;
  // A separate authority is built from the genesis that was sent, so the signature is judged by
  // what control received and not by the backend's own state.
  auto a = vka::Authority::Bootstrap(m, genesis);
  ASSERT_TRUE(a.ok()) << a.err().Message();
  const Bytes& sig = fin.Signatures->at(vellcfg::NodeID(7));
  EXPECT_FALSE(a.value().NodeKeyAuthorized(other, sig));
  NodeKeySignature decoded;
  ASSERT_FALSE(decoded.Unserialize(sig));
  EXPECT_EQ(decoded.WrappingPubkey, rot);
  // A disablement-support value goes along when given.
  f.server.seen.clear();
  Error again = f.b().VellnetLockInit(keys, {disablement}, Bytes{9});
  ASSERT_FALSE(again) << again.Message();
  // One byte of value 9 is CQ== in base64, which shows that the value is sent as given.
  EXPECT_NE(f.server.seen[1].second.find("\"SupportDisablement\":\"CQ==\""), std::string::npos);
}

TEST(VKALocal, SignModifyDisable) {
  OpsFixture f;
  EXPECT_EQ(f.b().VellnetLockSign(t::Key(4), {}).Message(), "vellnet-lock is not active");
  EXPECT_EQ(f.b().VellnetLockModify({}, {}).Message(),
            "modify vellnet-lock keys: vellnet-lock is not active");
  f.Activate();
  // A signature goes to the server as sent by this node.
  ASSERT_FALSE(f.b().VellnetLockSign(t::Key(4), {}));
  ASSERT_EQ(f.server.Paths(), std::vector<std::string>{"/machine/vka/sign"});
  vellcfg::VKASubmitSignatureRequest sr;
  ASSERT_FALSE(json::Unmarshal(f.server.seen[0].second, sr));
  EXPECT_EQ(sr.NodeKey, f.self);
  // Checked against an independent authority with the same genesis. The temporary store lives
  // until the end of this full expression, so it is still there when the signature is verified.
  EXPECT_FALSE(vka::Authority::Bootstrap(*std::make_shared<vka::Mem>(), f.lock.genesis)
                   .value()
                   .NodeKeyAuthorized(t::Key(4), sr.Signature));
  EXPECT_TRUE(f.tb->logs.Has("Generated vellnet-lock signature for " + t::Key(4).String() +
                             ", submitting to control plane"));
  // Nothing to change: success without a request.
  f.server.seen.clear();
  ASSERT_FALSE(f.b().VellnetLockModify({}, {}));
  EXPECT_TRUE(f.server.seen.empty());
  // A change goes out interactively; the server's head must be the last update's.
  const key::NLPrivate extra = key::NewNLPrivate();
  // The reply names the old head, as if control had not adopted the update. The request has gone
  // out by then, so the caller gets an error asking to try again.
  f.server.replies["/machine/vka/sync/send"] = "{\"Head\":\"" + f.lock.genesis.Hash().String() + "\"}";
  EXPECT_EQ(f.b().VellnetLockModify({vkatest::KeyOf(extra)}, {}).Message(),
            "modify vellnet-lock keys: central vka head differs from submitted AUM, try again");
  vellcfg::VKASyncSendRequest sent;
  ASSERT_FALSE(json::Unmarshal(f.server.seen.back().second, sent));
  EXPECT_TRUE(sent.Interactive);
  // The head in the request is the one the node already has. The new update travels in the list
  // beside it.
  EXPECT_EQ(sent.Head, f.lock.genesis.Hash().String());
  ASSERT_TRUE(sent.MissingAUMs && sent.MissingAUMs->size() == 1u);
  vka::AUM update;
  ASSERT_FALSE(update.Unserialize(sent.MissingAUMs->at(0)));
  f.server.replies["/machine/vka/sync/send"] = "{\"Head\":\"" + update.Hash().String() + "\"}";
  // The second call succeeds because it builds an update with the same hash as the first. That
  // holds only if the failed attempt left the local lock at the genesis.
  EXPECT_FALSE(f.b().VellnetLockModify({vkatest::KeyOf(extra)}, {}));
  // Removing an unknown key fails inside the builder, before any request.
  f.server.seen.clear();
  // The successful change above was not applied locally, so the extra key still counts as unknown
  // here.
  EXPECT_EQ(f.b().VellnetLockModify({}, {vkatest::KeyOf(extra)}).Message().rfind(
                "modify vellnet-lock keys: ", 0),
            0u);
  EXPECT_TRUE(f.server.seen.empty());
  // A key the lock does not trust signs nothing.
  ASSERT_FALSE(VA::login(f.b(), LoginWith(&extra)));
  EXPECT_EQ(f.b().VellnetLockSign(t::Key(4), {}).Message(), "this node is not trusted by Vellnet Lock");
  // The same empty change succeeded earlier for a trusted key. Trust is therefore checked before
  // the shortcut for having nothing to do.
  EXPECT_EQ(f.b().VellnetLockModify({}, {}).Message(),
            "modify vellnet-lock keys: this node does not have a trusted vellnet lock key");
  // Disabling checks the secret locally first.
  EXPECT_EQ(f.b().VellnetLockDisable(Bytes{'w'}).Message(), "incorrect disablement secret");
  EXPECT_TRUE(f.server.seen.empty());
  const std::string secret = "secret";
  // The node still runs with the untrusted key. Disabling depends on knowing the secret and not on
  // holding a trusted key.
  ASSERT_FALSE(f.b().VellnetLockDisable(Bytes(secret.begin(), secret.end())));
  ASSERT_EQ(f.server.Paths(), std::vector<std::string>{"/machine/vka/disable"});
  EXPECT_NE(f.server.seen[0].second.find("\"DisablementSecret\":\"c2VjcmV0\""), std::string::npos);
  EXPECT_TRUE(VA::state(f.b())) << "the lock stays until a map reports it off";
}

TEST(VKALocal, LogNewestFirst) {
  OpsFixture f;
  std::vector<ipnstate::VellnetLockUpdate> log;
  EXPECT_EQ(f.b().VellnetLockLog(50, log).Message(), "vellnet-lock is not active");
  f.Activate();
  // The chain is genesis, one, two, each naming the update before it as its parent.
  const vka::AUM one = f.lock.NoOp(f.lock.genesis, f.lock.keys[0]);
  const vka::AUM two = f.lock.NoOp(one, f.lock.keys[0]);
  {
    auto s = VA::state(f.b());
    // The state is shared with the backend, so updates applied through this pointer are seen by
    // the log call below.
    ASSERT_FALSE(s->authority->Inform(*s->storage, std::vector<vka::AUM>{one, two}));
  }
  ASSERT_FALSE(f.b().VellnetLockLog(50, log));
  // The limit of 50 exceeds the chain, and the walk ends at the genesis with three entries and no
  // error.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Hash, two.Hash().b);
  EXPECT_EQ(log[0].Change, "no-op");
  EXPECT_EQ(log[0].Raw, two.Serialize());
  EXPECT_EQ(log[2].Hash, f.lock.genesis.Hash().b);
  EXPECT_EQ(log[2].Change, "checkpoint");
  ASSERT_FALSE(f.b().VellnetLockLog(1, log));
  // The output list is replaced, not appended to: it held three entries before this call. With a
  // limit of 1 the newest one is kept.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Hash, two.Hash().b);
  ASSERT_FALSE(f.b().VellnetLockLog(0, log));
  EXPECT_TRUE(log.empty());
}

TEST(VKALocal, AffectedSigsAreChecked) {
  OpsFixture f;
  f.Activate();
  const Bytes id = f.lock.keys[0].KeyID();
  const Bytes mine = f.SignDirect(3);
  // Signed by the second trusted key, so it is valid under the lock but does not belong to a query
  // about the first key.
  const Bytes theirs = vkatest::SignDirect(f.lock.keys[1], t::Key(4)).Serialize();
  f.server.replies["/machine/vka/affected-sigs"] = "{\"Signatures\":[" + B64(mine) + "]}";
  auto ok = f.b().VellnetLockAffectedSigs(id);
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ(ok.value(), std::vector<Bytes>{mine});
  f.server.replies["/machine/vka/affected-sigs"] =
      "{\"Signatures\":[" + B64(mine) + "," + B64(theirs) + "]}";
  auto bad = f.b().VellnetLockAffectedSigs(id);
  // One foreign signature fails the whole call. The good one beside it is not returned, so a
  // caller never acts on a partly wrong reply.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "got signature with keyID " +
                                     ToUpperASCII(HexEncode(f.lock.keys[1].KeyID())) +
                                     " from request for " + ToUpperASCII(HexEncode(id)));
  // This is correct base64 but not a serialized signature, so the failure comes from the signature
  // decoder. The message gives the index of the offending entry.
  f.server.replies["/machine/vka/affected-sigs"] = "{\"Signatures\":[\"AAAA\"]}";
  EXPECT_EQ(f.b().VellnetLockAffectedSigs(id).err().Message().rfind("failed decoding signature 0: ", 0), 0u);
}

TEST(VKALocal, RecoveryAUMs) {
  OpsFixture f;
  EXPECT_EQ(f.b().VellnetLockCosignRecoveryAUM(vka::AUM{}).err().Message(),
            "vellnet-lock is not active");
  f.Activate();
  const vka::AUM one = f.lock.NoOp(f.lock.genesis, f.lock.keys[0]);
  {
    auto s = VA::state(f.b());
    ASSERT_FALSE(s->authority->Inform(*s->storage, std::vector<vka::AUM>{one}));
  }
  auto rec = f.b().VellnetLockGenerateRecoveryAUM({f.lock.keys[1].KeyID()}, vka::AUMHash{});
  ASSERT_TRUE(rec.ok()) << rec.err().Message();
  EXPECT_EQ(rec.value().MessageKind, vka::AUMKind::Checkpoint);
  ASSERT_EQ(rec.value().Signatures.size(), 1u);
  // The recovery update comes back already signed by the node that generated it. That is why
  // cosigning it with the same key below is refused as a repeat.
  EXPECT_EQ(rec.value().Signatures[0].KeyID, f.lock.keys[0].KeyID());
  EXPECT_EQ(f.b().VellnetLockCosignRecoveryAUM(rec.value()).err().Message(),
            "this node has already signed this recovery AUM");
  // Another member cosigns, then submits it as the head of a one-update send.
  ASSERT_FALSE(VA::login(f.b(), LoginWith(&f.lock.keys[1])));
  auto co = f.b().VellnetLockCosignRecoveryAUM(rec.value());
  ASSERT_TRUE(co.ok()) << co.err().Message();
  ASSERT_EQ(co.value().Signatures.size(), 2u);
  // The new signature is appended after the first and must verify over the hash of the cosigned
  // update.
  EXPECT_FALSE(vka::signatureVerify(co.value().Signatures[1], co.value().SigHash(),
                                    vkatest::KeyOf(f.lock.keys[1])));
  ASSERT_FALSE(f.b().VellnetLockSubmitRecoveryAUM(co.value()));
  vellcfg::VKASyncSendRequest sent;
  ASSERT_FALSE(json::Unmarshal(f.server.seen.back().second, sent));
  // Unlike a key change, which sends the old head, this request names the recovery update itself
  // as the head.
  EXPECT_EQ(sent.Head, co.value().Hash().String());
  EXPECT_FALSE(sent.Interactive);
  ASSERT_TRUE(sent.MissingAUMs);
  EXPECT_EQ(*sent.MissingAUMs, std::vector<Bytes>{co.value().Serialize()});
}

TEST(VKALocal, WrappedPreauthKey) {
  OpsFixture f;
  // This key is generated by the caller and is not among the lock's keys. The node needs an active
  // lock to wrap the auth key for it.
  const key::NLPrivate caller = key::NewNLPrivate();
  EXPECT_EQ(f.b().VellnetLockWrapPreauthKey("k", caller).err().Message(), "vellnet-lock is not active");
  f.Activate();
  auto w = f.b().VellnetLockWrapPreauthKey("cvkey-auth-abc", caller);
  ASSERT_TRUE(w.ok()) << w.err().Message();
  const std::string& s = w.value();
  // The auth key comes first and unchanged, followed by the marker --VL and two encoded parts with
  // a dash between them.
  ASSERT_EQ(s.rfind("cvkey-auth-abc--VL", 0), 0u);
  const std::string rest = s.substr(std::string("cvkey-auth-abc--VL").size());
  const size_t dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos);
  // The dash is the separator, so neither part may contain one. URL-safe base64 uses the dash as a
  // digit and would make the split ambiguous. Padding must be absent from both parts too.
  EXPECT_EQ(rest.find_first_of("-=", dash + 1), std::string::npos);
  EXPECT_EQ(rest.substr(0, dash).find('='), std::string::npos);
  EXPECT_TRUE(f.tb->logs.Has("Generated vellnet-lock credential signature using " +
                             caller.Public().CLIString()));
  // Our own reader takes it apart again.
  vka::WrappedAuthkey d = vka::DecodeWrappedAuthkey(s, nullptr);
  ASSERT_TRUE(d.isWrapped);
  EXPECT_EQ(d.authKey, "cvkey-auth-abc");
  ASSERT_TRUE(d.sig);
  EXPECT_EQ(d.sig->SigKind, SigKind::Credential);
  // And so does an independent one.
  if (std::system("/usr/bin/python3 -c 'import cbor2, cryptography' 2>/dev/null") == 0) {
    // Without the variable the script is looked up relative to the current directory.
    const std::string script = std::string(std::getenv("HOLLIN_SOURCE_DIR") ? std::getenv("HOLLIN_SOURCE_DIR") : ".") +
                               "/tests/ipn/ipnlocal/wrapped_key.py";
    // The wrapped key is quoted because it is passed through a shell. The caller's key ID goes
    // along so that the script has something to compare with.
    const std::string cmd = "/usr/bin/python3 " + script + " '" + s + "' " +
                            HexEncode(caller.KeyID());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  } else if (cibuild::On()) {
    // In CI a missing module is a failure, otherwise the independent check could stop running
    // without anyone noticing.
    FAIL() << "missing in CI: python3-cbor2 or python3-cryptography";
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
