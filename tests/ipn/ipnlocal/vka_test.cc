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
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/fixture.h"
#include "support/vkatest/vkatest.h"

namespace hollin::ipnlocal {

struct vkaTestAccess {
  static void setState(LocalBackend& b, std::shared_ptr<vkaState> s) {
    MutexLock l(b.mu);
    b.vka = std::move(s);
  }
  static std::shared_ptr<vkaState> state(LocalBackend& b) {
    MutexLock l(b.mu);
    return b.vka;
  }
  static void filter(LocalBackend& b, netmap::NetworkMap& nm) {
    MutexLock l(b.mu);
    b.vkaFilterNetmapLocked(nm);
  }
  static std::vector<netmap::NodeMutation> delta(LocalBackend& b,
                                                 std::vector<netmap::NodeMutation> m) {
    MutexLock l(b.mu);
    return b.vkaFilterDeltaMutsLocked(std::move(m));
  }
  static Error init(LocalBackend& b) {
    MutexLock l(b.mu);
    return b.initVKALocked();
  }
  static std::string head(LocalBackend& b) {
    MutexLock l(b.mu);
    return b.vkaHeadLocked();
  }
  static std::string chonkPath(LocalBackend& b) {
    MutexLock l(b.mu);
    return b.chonkPathLocked();
  }
  static Error login(LocalBackend& b, ipn::PrefsView p) {
    MutexLock l(b.mu);
    return b.pm->SetPrefs(p, {});
  }
  static ipn::PrefsView currentPrefs(LocalBackend& b) {
    MutexLock l(b.mu);
    return b.pm->CurrentPrefs();
  }
  static void setCap(LocalBackend& b, bool v) {
    MutexLock l(b.mu);
    b.capVellnetLock = v;
  }
  static Error sync(LocalBackend& b, const netmap::NetworkMap& nm, const ipn::Prefs& p) {
    return b.vkaSyncIfNeeded(nm, p);
  }
  static Result<vellcfg::VKABootstrapResponse> fetchBootstrap(LocalBackend& b,
                                                               const key::NodePublic& k,
                                                               const vka::AUMHash& h) {
    return b.vkaFetchBootstrap(k, h);
  }
  static Result<vellcfg::VKASyncOfferResponse> offer(LocalBackend& b, const key::NodePublic& k,
                                                     const vka::SyncOffer& o) {
    return b.vkaDoSyncOffer(k, o);
  }
  static Result<vellcfg::VKASyncSendResponse> send(LocalBackend& b, const key::NodePublic& k,
                                                   const vka::AUMHash& h) {
    return b.vkaDoSyncSend(k, h, {}, false);
  }
  static void setNoise(LocalBackend& b,
                       std::function<Result<http::ResponsePtr>(http::RequestPtr)> f) {
    b.vkaNoiseForTest = std::move(f);
  }
};

namespace {

using TA = vkaTestAccess;
using vka::NodeKeySignature;
using vka::SigKind;
namespace t = testing;

NodeKeySignature Direct(const key::NLPrivate& signer, const key::NodePublic& node,
                        const Bytes& wrapping = {}) {
  NodeKeySignature s;
  s.SigKind = SigKind::Direct;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = wrapping;
  s.Signature = signer.SignNKS(s.SigHash()).value();
  return s;
}

NodeKeySignature Rotation(const key::NLPrivate& wrapper, const key::NodePublic& node,
                          NodeKeySignature nested) {
  NodeKeySignature s;
  s.SigKind = SigKind::Rotation;
  s.Pubkey = node.MarshalBinary();
  s.Nested = std::move(nested);
  s.Signature = wrapper.SignNKS(s.SigHash()).value();
  return s;
}

vellcfg::Node Peer(int id, Bytes sig = {}) {
  vellcfg::Node n = t::Node(id, "p" + std::to_string(id) + ".example.net.",
                            {"100.64.0." + std::to_string(id)});
  n.KeySignature = std::move(sig);
  return n;
}

std::vector<int> PeerIDs(const netmap::NetworkMap& nm) {
  std::vector<int> out;
  for (const auto& p : nm.Peers) out.push_back(int(static_cast<int64_t>(p->ID)));
  return out;
}

struct Fixture {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  vkatest::Lock lock;
  LocalBackend& b() { return *tb->b; }

  // An in-memory lock state with the fixture's genesis.
  void Activate() {
    auto s = std::make_shared<vkaState>();
    s->profile = "p";
    s->storage = std::make_shared<vka::Mem>();
    s->authority = vka::Authority::Bootstrap(*s->storage, lock.genesis).value();
    TA::setState(b(), s);
  }
  Bytes SignDirect(int id, const Bytes& wrapping = {}) {
    return Direct(lock.keys[0], t::Key(id), wrapping).Serialize();
  }
};

TEST(VKAFilter, DropsUnsignedAndBadlySignedPeersAndRecordsThem) {
  Fixture f;
  f.Activate();
  vellcfg::Node apiOnly = Peer(5);
  apiOnly.UnsignedPeerAPIOnly = true;
  auto nm = t::Map({Peer(2, f.SignDirect(2)), Peer(3), Peer(4, f.SignDirect(9)), apiOnly},
                   [&] {
                     vellcfg::Node self = Peer(1, f.SignDirect(1));
                     return self;
                   }());
  TA::filter(f.b(), *nm);
  EXPECT_EQ(PeerIDs(*nm), (std::vector<int>{2, 5}));
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 3(stable3) due to missing signature"));
  EXPECT_TRUE(f.tb->logs.Has(
      "Vellnet lock is dropping peer 4(stable4) due to failed signature check: "));
  auto s = TA::state(f.b());
  ASSERT_TRUE(s->filtered);
  ASSERT_EQ(s->filtered->size(), 2u);
  const ipnstate::VKAPeer& p4 = s->filtered->at(vellcfg::NodeID(4));
  EXPECT_EQ(p4.CorvaneIPs, std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.4")});
  EXPECT_EQ(p4.NodeKeySignature.SigKind, SigKind::Direct);
}

TEST(VKAFilter, NoDropKeepsThePeerList) {
  Fixture f;
  f.Activate();
  auto nm = t::Map({Peer(2, f.SignDirect(2))}, Peer(1));
  const void* before = nm->Peers.data();
  TA::filter(f.b(), *nm);
  EXPECT_EQ(nm->Peers.data(), before);
  EXPECT_FALSE(TA::state(f.b())->filtered);
}

TEST(VKAFilter, RotationRules) {
  // Node keys 10.. rotate from wrapping key w; chains name previous keys 100...
  struct Case {
    std::string name;
    std::vector<std::vector<int>> chains;  // per peer: its previous keys, outermost first
    std::vector<int> want;
    bool tie;
  };
  const std::vector<Case> cases = {
      {"equal chains both go", {{100}, {101}}, {}, true},
      {"longest chain stays", {{100}, {101, 102}, {103}}, {11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Activate();
    const key::NLPrivate w = key::NewNLPrivate();
    std::vector<vellcfg::Node> peers;
    for (size_t i = 0; i < c.chains.size(); i++) {
      const std::vector<int>& prev = c.chains[i];
      NodeKeySignature sig = Direct(f.lock.keys[0], t::Key(prev.back()), w.KeyID());
      for (size_t j = prev.size() - 1; j > 0; j--) sig = Rotation(w, t::Key(prev[j - 1]), sig);
      const int id = 10 + int(i);
      sig = Rotation(w, t::Key(id), sig);
      peers.push_back(Peer(id, sig.Serialize()));
    }
    auto nm = t::Map(peers, Peer(1, f.SignDirect(1)));
    TA::filter(f.b(), *nm);
    EXPECT_EQ(PeerIDs(*nm), c.want);
    EXPECT_EQ(f.tb->logs.Has("have equally valid rotation signatures with the same wrapping "
                             "pubkey, rejecting"),
              c.tie);
  }
  // A peer whose key another peer's rotation names as previous is dropped.
  Fixture f;
  f.Activate();
  const key::NLPrivate w = key::NewNLPrivate();
  NodeKeySignature old = Direct(f.lock.keys[0], t::Key(2), w.KeyID());
  auto nm = t::Map({Peer(2, old.Serialize()), Peer(3, Rotation(w, t::Key(3), old).Serialize())},
                   Peer(1, f.SignDirect(1)));
  TA::filter(f.b(), *nm);
  EXPECT_EQ(PeerIDs(*nm), std::vector<int>{3});
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 2(stable2) due to key rotation"));
}

TEST(VKAFilter, DeltaUpsertOfUnsignedPeerBecomesRemoval) {
  Fixture f;
  EXPECT_EQ(TA::delta(f.b(), {netmap::NodeMutationUpsert{t::Ptr(Peer(3))}}).size(), 1u);
  f.Activate();
  auto out = TA::delta(f.b(), {netmap::NodeMutationUpsert{t::Ptr(Peer(2, f.SignDirect(2)))},
                               netmap::NodeMutationUpsert{t::Ptr(Peer(3))}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<netmap::NodeMutationUpsert>(out[0]));
  ASSERT_TRUE(std::holds_alternative<netmap::NodeMutationRemove>(out[1]));
  EXPECT_EQ(std::get<netmap::NodeMutationRemove>(out[1]).ID, vellcfg::NodeID(3));
  EXPECT_TRUE(f.tb->logs.Has(
      "Vellnet lock is dropping delta-upserted peer 3(stable3) due to missing signature"));
  ASSERT_EQ(TA::state(f.b())->filtered->count(vellcfg::NodeID(3)), 1u);
  (void)TA::delta(f.b(), {netmap::NodeMutationRemove{vellcfg::NodeID(3)}});
  EXPECT_EQ(TA::state(f.b())->filtered->count(vellcfg::NodeID(3)), 0u);
}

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

struct DiskFixture : Fixture {
  std::filesystem::path root;
  ipn::PrefsView prefs = LoggedIn();
  std::vector<std::string> paths;  // requests seen
  std::function<std::string(const std::string& path, const std::string& body)> server;

  DiskFixture() {
    root = std::filesystem::temp_directory_path() /
           ("vka_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    b().SetVarRoot(root.string());
    EXPECT_FALSE(TA::login(b(), prefs));
    TA::setNoise(b(), [this](http::RequestPtr req) -> Result<http::ResponsePtr> {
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
  std::string dir() { return TA::chonkPath(b()); }
  netmap::NetworkMap EnabledMap() {
    netmap::NetworkMap nm;
    nm.VKAEnabled = true;
    return nm;
  }
};

std::string B64(const Bytes& b) { return json::Marshal(b).value(); }

TEST(VKALifecycle, BootstrapCreatesTheStoreAndARestartLoadsIt) {
  DiskFixture f;
  const std::string head = f.lock.genesis.Hash().String();
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
    }
    if (path == "/machine/vka/sync/offer") return "{\"Head\":\"" + head + "\"}";
    return "{}";
  };
  TA::setCap(f.b(), true);
  ASSERT_FALSE(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  EXPECT_EQ(f.paths, (std::vector<std::string>{"/machine/vka/bootstrap", "/machine/vka/sync/offer"}));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir()));
  EXPECT_FALSE(std::filesystem::exists(f.dir() + ".tmp"));
  EXPECT_EQ(TA::head(f.b()), head);
  TA::setState(f.b(), nullptr);
  ASSERT_FALSE(TA::init(f.b()));
  EXPECT_TRUE(f.tb->logs.Has("vka initialized at head " + head));
}

TEST(VKALifecycle, DisablementNeedsTheRightSecret) {
  DiskFixture f;
  std::string secret;
  const std::string head = f.lock.genesis.Hash().String();
  f.server = [&](const std::string& path, const std::string&) -> std::string {
    if (path == "/machine/vka/bootstrap") {
      return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) +
             ",\"DisablementSecret\":" + B64(Bytes(secret.begin(), secret.end())) + "}";
    }
    return "{\"Head\":\"" + head + "\"}";
  };
  TA::setCap(f.b(), true);
  ASSERT_FALSE(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  netmap::NetworkMap off;  // VKAHead zero: differs from ours
  secret = "wrong";
  f.paths.clear();
  ASSERT_FALSE(TA::sync(f.b(), off, *f.prefs.AsStruct()));
  EXPECT_TRUE(f.tb->logs.Has(
      "Disablement failed, leaving VKA enabled. Error: incorrect disablement secret"));
  EXPECT_EQ(f.paths, (std::vector<std::string>{"/machine/vka/bootstrap", "/machine/vka/sync/offer"}));
  ASSERT_TRUE(TA::state(f.b()));
  secret = "secret";
  ASSERT_FALSE(TA::sync(f.b(), off, *f.prefs.AsStruct()));
  EXPECT_FALSE(TA::state(f.b()));
  ASSERT_FALSE(TA::init(f.b()));
  EXPECT_FALSE(TA::state(f.b())) << "an emptied store loads as not active";
}

TEST(VKALifecycle, DisallowedStateIDCreatesNothing) {
  DiskFixture f;
  ipn::Prefs p = *f.prefs.AsStruct();
  p.Persist->DisallowedVKAStateIDs = {"9:9", "1:2"};
  f.server = [&](const std::string&, const std::string&) {
    return "{\"GenesisAUM\":" + B64(f.lock.genesis.Serialize()) + "}";
  };
  TA::setCap(f.b(), true);
  Error err = TA::sync(f.b(), f.EnabledMap(), p);
  EXPECT_EQ(err.Message(), "bootstrap: VKA with stateID of \"1:2\" is disallowed on this node");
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
  TA::setCap(f.b(), true);
  ASSERT_FALSE(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  // Garble every record file.
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir())) {
    if (e.is_regular_file()) std::ofstream(e.path(), std::ios::trunc) << "garbage";
  }
  TA::setState(f.b(), nullptr);
  Error err = TA::init(f.b());
  ASSERT_TRUE(err);
  auto s = TA::state(f.b());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->unverifiable());
  EXPECT_EQ(TA::head(f.b()), "");
  auto nm = t::Map({Peer(2, f.SignDirect(2))}, Peer(1, f.SignDirect(1)));
  TA::filter(f.b(), *nm);
  EXPECT_TRUE(nm->Peers.empty());
  EXPECT_TRUE(f.tb->logs.Has("Vellnet lock is dropping peer 2(stable2) due to failed signature "
                             "check: " + err.Message()));
  EXPECT_EQ(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()).Message(), err.Message());
  // Forced off locally, the damaged store goes and the next map bootstraps afresh.
  ASSERT_FALSE(f.b().VellnetLockForceLocalDisable());
  EXPECT_FALSE(std::filesystem::exists(f.dir()));
  EXPECT_FALSE(TA::init(f.b()));
  EXPECT_FALSE(TA::state(f.b()));
  ASSERT_FALSE(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  EXPECT_TRUE(TA::state(f.b()) && !TA::state(f.b())->unverifiable());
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
  TA::setCap(f.b(), true);
  ASSERT_FALSE(TA::sync(f.b(), f.EnabledMap(), *f.prefs.AsStruct()));
  ASSERT_FALSE(f.b().VellnetLockForceLocalDisable());
  EXPECT_FALSE(TA::state(f.b()));
  const ipn::PrefsView now = TA::currentPrefs(f.b());
  EXPECT_EQ(now.AsStruct()->Persist->DisallowedVKAStateIDs, std::vector<std::string>{"1:2"});
  EXPECT_EQ(TA::sync(f.b(), f.EnabledMap(), *now.AsStruct()).Message(),
            "bootstrap: VKA with stateID of \"1:2\" is disallowed on this node");
}

// A scripted control channel: records each request body and answers with status and body.
struct ScriptedNoise {
  std::vector<std::string> bodies;
  int status = 200;
  std::string reply = "{}";
  void Install(LocalBackend& b) {
    TA::setNoise(b, [this](http::RequestPtr req) -> Result<http::ResponsePtr> {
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
  ASSERT_TRUE(TA::fetchBootstrap(f.b(), k, vka::AUMHash{}).ok());
  ASSERT_TRUE(TA::fetchBootstrap(f.b(), k, h).ok());
  ASSERT_TRUE(TA::send(f.b(), k, h).ok());
  ASSERT_EQ(n.bodies.size(), 3u);
  EXPECT_EQ(n.bodies[0], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"\"}\n");
  EXPECT_EQ(n.bodies[1], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"" +
                             h.String() + "\"}\n");
  EXPECT_EQ(n.bodies[2], "{\"Version\":148,\"NodeKey\":\"" + nk + "\",\"Head\":\"" +
                             h.String() + "\",\"MissingAUMs\":[],\"Interactive\":false}\n");

  n.status = 403;
  n.reply = "not allowed";
  EXPECT_EQ(TA::fetchBootstrap(f.b(), k, h).err().Message(), "request returned (403): not allowed");

  n.status = 200;
  n.reply = "{\"Head\":\"" + h.String() + "\",\"Pad\":\"" + std::string(2 << 20, 'a') + "\"}";
  auto big = TA::fetchBootstrap(f.b(), k, h);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err().Message().rfind("decoding JSON: ", 0), 0u) << big.err().Message();
  auto offer = TA::offer(f.b(), k, vka::SyncOffer{h, {h}});
  ASSERT_TRUE(offer.ok()) << offer.err().Message();
  EXPECT_EQ(offer.value().Head, h.String());
}

}  // namespace
}  // namespace hollin::ipnlocal
