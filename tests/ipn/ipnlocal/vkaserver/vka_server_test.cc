// The network lock end to end: the backend with the real control client against the test
// coordination server, whose lock side is an independent responder keeping its own chain.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "base/eventually.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"
#include "support/controlserver/vka_server.h"
#include "support/vkatest/vkatest.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

namespace fs = std::filesystem;
using testsupport::VKAServer;

struct Peer {
  int64_t id;
  std::string key;  // "nodekey:..."
};

Peer NewPeer(int64_t id) { return {id, key::NewNode().Public().String()}; }

std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsString() ? f->AsString() : std::string();
}

// One node logged in through the real control client, with its state directory, and the server
// whose lock side the responder keeps.
struct Net {
  testsupport::ControlServer server{testsupport::ControlServer::Options{}};
  testsupport::MachineAPI api{server};
  VKAServer vka{server};
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  fs::path root;
  std::string nodeKey;
  int seq = 0;

  std::shared_ptr<ipn::StateStore> store;

  Net() {
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "true");
    static int n = 0;
    root = fs::temp_directory_path() / ("vka_server_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root);
    fs::create_directories(root);
    start();
  }
  // A new process on the same state store and directory.
  void Restart() {
    t->b->Shutdown();
    t.reset();
    start();
  }
  void start() {
    auto cfg = std::make_shared<conffile::Config>();
    cfg->Parsed.Version = "alpha0";
    cfg->Parsed.AuthKey = "hskey-auth-vka";
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    o.initialConfig = cfg;
    o.store = store;
    t = ipnlocaltest::newTestRegistry(o);
    ipnlocaltest::Build(*t, o);
    if (!store) store = t->store;
    if (!t->b) return;
    t->b->SetControlClientGetterForTesting(nullptr);
    t->b->SetVarRoot(root.string());
    ipn::Options so;
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = "http://" + server.Addr();
    p.WantRunning = true;
    so.UpdatePrefs = p;
    if (Error e = t->b->Start(so)) ADD_FAILURE() << e.Message();
  }
  ~Net() {
    if (t && t->b) t->b->Shutdown();
    vka.Release();
    server.Close();
    fs::remove_all(root);
  }
  localBackendImpl& b() { return *t->b; }

  // Waits for the registration and the map stream; false if either does not come.
  bool LoggedIn() {
    if (!t->b || !vka.Started()) return false;
    if (!Eventually([&] { return !api.Requests("/machine/register").empty(); })) return false;
    nodeKey = str(api.Requests("/machine/register")[0], "NodeKey");
    return !nodeKey.empty() && Eventually([&] { return api.StreamsOpened() > 0; });
  }

  // A full map from the server, with the lock's state and signatures the responder holds.
  std::string MapJSON(const std::string& domain, const std::vector<Peer>& peers, bool capability) {
    std::string m = R"({"Domain":")" + domain + R"(","Node":{"ID":1,"StableID":"n1","Name":"self.hollin.test.","User":7,"Key":")" +
                    nodeKey + R"(","Addresses":["100.64.0.1/32"],"MachineAuthorized":true,"Capabilities":[)" +
                    (capability ? "\"" + std::string(nodecap::VellnetLock) + "\"" : std::string()) +
                    R"(]},"Peers":[)";
    for (size_t i = 0; i < peers.size(); i++) {
      const std::string id = std::to_string(peers[i].id);
      m += std::string(i ? "," : "") + R"({"ID":)" + id + R"(,"StableID":"p)" + id + R"(","Name":"p)" + id +
           R"(.hollin.test.","User":7,"Key":")" + peers[i].key + R"(","Addresses":["100.64.0.)" + id +
           R"(/32"],"MachineAuthorized":true})";
    }
    return vka.Map(m + "]}");
  }
  // Whether the backend installed the map of that domain (reconciliation and filtering come
  // before the install).
  bool Installed(const std::string& domain) {
    return Eventually([&] {
      auto nm = b().NetMapWithPeers();
      return nm && nm->Domain == domain;
    }, std::chrono::seconds(20));
  }
  bool SendMap(const std::vector<Peer>& peers, bool capability = true) {
    const std::string domain = "m" + std::to_string(++seq) + ".hollin.test";
    api.SendMap(MapJSON(domain, peers, capability));
    return Installed(domain);
  }
  std::vector<int64_t> InstalledPeers() {
    std::vector<int64_t> out;
    if (auto nm = b().NetMapWithPeers()) {
      for (const auto& p : nm->Peers) out.push_back(static_cast<int64_t>(p->ID));
    }
    return out;
  }
  fs::path ProfileDir() { return root / "vka-profiles"; }
  bool HasProfileDir() {
    std::error_code ec;
    return fs::is_directory(ProfileDir(), ec) && !fs::is_empty(ProfileDir(), ec);
  }
  size_t Count(std::string_view path) { return api.Requests(path).size(); }
};

vka::Key KeyOf(const key::NLPublic& p) {
  vka::Key k;
  k.Kind = vka::KeyKind::Key25519;
  k.Votes = 1;
  k.Public = p.KeyID();
  return k;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string HeadText(const ipnstate::VellnetLockStatus& st) {
  if (!st.Head) return "";
  vka::AUMHash h;
  h.b = *st.Head;
  return h.String();
}

// The responder's own checks bite: chains that break a rule are refused.
TEST(VKAServer, ResponderRefusesBrokenChains) {
  testsupport::ControlServer server{testsupport::ControlServer::Options{}};
  VKAServer vka{server};
  ASSERT_TRUE(vka.Started());
  vkatest::Lock lock;
  const key::NLPrivate stranger = key::NewNLPrivate();
  Bytes loose = lock.genesis.Serialize();
  ASSERT_EQ(loose[1], 0x01);
  ASSERT_EQ(loose[2], 0x05);
  loose.insert(loose.begin() + 2, 0x18);  // the kind 5 with a one-byte head instead of none
  struct Case {
    std::string name;
    std::vector<Bytes> chain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"good", {lock.genesis.Serialize(), lock.NoOp(lock.genesis, lock.keys[1]).Serialize()}, ""},
      {"untrusted signer", {lock.genesis.Serialize(), lock.NoOp(lock.genesis, stranger).Serialize()},
       "no signature by a trusted key"},
      {"not the head's child",
       {lock.genesis.Serialize(), lock.NoOp(lock.genesis, lock.keys[0]).Serialize(),
        lock.NoOp(lock.genesis, lock.keys[1]).Serialize()},
       "is not the head"},
      {"not canonical", {loose}, "not in canonical form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = vka.Seed(c.chain, {});
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
  server.Close();
}

// Init with two keys, then the lock on the map road, a signature for a new node, and the
// disable with the secret, each checked by the server's own chain and signature checks.
TEST(VKAServer, InitEnableSignDisable) {
  Net n;
  ASSERT_TRUE(n.LoggedIn());
  // The lock is off: a map without it changes nothing and sends nothing.
  const Peer p2 = NewPeer(2), p3 = NewPeer(3);
  ASSERT_TRUE(n.SendMap({p2, p3}));
  EXPECT_EQ(n.InstalledPeers(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(n.Count("/machine/vka/bootstrap"), 0u);
  EXPECT_TRUE(n.b().VellnetLockAllowed()) << "the map's node capability allows the lock";

  const ipnstate::VellnetLockStatus before = n.b().VellnetLockStatus();
  ASSERT_FALSE(before.PublicKey.IsZero());
  EXPECT_FALSE(before.Enabled);
  const key::NLPrivate other = key::NewNLPrivate();
  const std::string secret = "disable-me";
  const auto dv = vka::DisablementValue(AsBytes(secret));
  // Node 2 has a rotation key, which its signature must carry as the wrapping key.
  const Bytes rotation2 = key::NewNLPrivate().Public().KeyID();
  n.vka.SetNodes({{1, n.nodeKey, {}}, {2, p2.key, rotation2}});
  Error err = n.b().VellnetLockInit({KeyOf(before.PublicKey), KeyOf(other.Public())},
                                    {Bytes(dv.begin(), dv.end())}, B(secret));
  ASSERT_FALSE(err) << err.Message();
  VKAServer::LockState s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty()) << s.Violations[0];
  ASSERT_TRUE(s.Enabled);
  EXPECT_EQ(s.Length, 1);
  EXPECT_EQ(s.Sigs.count(n.nodeKey), 1u);
  EXPECT_EQ(s.Sigs.count(p2.key), 1u);
  EXPECT_EQ(s.Secret, B(secret));
  ASSERT_EQ(n.Count("/machine/vka/init/finish"), 1u);
  EXPECT_NE(n.api.Requests("/machine/vka/init/finish")[0].Find("SupportDisablement"), nullptr);

  // The server reports the lock on: the node bootstraps from the server's genesis, offers its
  // head (the server's too), sends nothing, and drops the peer the lock does not sign.
  ASSERT_TRUE(n.SendMap({p2, p3}));
  ASSERT_TRUE(n.b().VellnetLockStatus().Enabled);
  EXPECT_TRUE(n.HasProfileDir());
  EXPECT_EQ(n.InstalledPeers(), std::vector<int64_t>{2});
  EXPECT_TRUE(n.t->logs.Has("Vellnet lock is dropping peer 3(p3) due to missing signature"));
  EXPECT_EQ(n.Count("/machine/vka/bootstrap"), 1u);
  ASSERT_EQ(n.Count("/machine/vka/sync/offer"), 1u);
  EXPECT_EQ(n.Count("/machine/vka/sync/send"), 0u) << "the offer reply named the node's head";
  s = n.vka.State();
  ASSERT_EQ(s.Offers.size(), 1u);
  EXPECT_EQ(str(s.Offers[0], "Head"), s.Head);
  EXPECT_EQ(HeadText(n.b().VellnetLockStatus()), s.Head);
  EXPECT_TRUE(n.b().VellnetLockStatus().NodeKeySigned);

  // Signing the dropped node: the server checks the signature against its own trusted keys and
  // hands it out in the next map, which keeps the peer.
  key::NodePublic k3;
  ASSERT_FALSE(k3.UnmarshalText(p3.key));
  ASSERT_FALSE(n.b().VellnetLockSign(k3, {}));
  s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty()) << s.Violations[0];
  ASSERT_EQ(s.Sigs.count(p3.key), 1u);
  ASSERT_TRUE(n.SendMap({p2, p3}));
  EXPECT_EQ(n.InstalledPeers(), (std::vector<int64_t>{2, 3}));
  // The server's list of signatures made by this node's key passes the node's checks.
  auto affected = n.b().VellnetLockAffectedSigs(before.PublicKey.KeyID());
  ASSERT_TRUE(affected.ok()) << affected.err().Message();
  EXPECT_EQ(affected->size(), 3u);

  // A key change goes to the server as an interactive send, which the server's chain accepts.
  const key::NLPrivate third = key::NewNLPrivate();
  err = n.b().VellnetLockModify({KeyOf(third.Public())}, {});
  ASSERT_FALSE(err) << err.Message();
  s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty()) << s.Violations[0];
  EXPECT_EQ(s.Length, 2);
  // The node takes its own update in from the server at the next map, whose head differs.
  EXPECT_EQ(n.b().VellnetLockStatus().TrustedKeys.size(), 2u);
  ASSERT_TRUE(n.SendMap({p2, p3}));
  EXPECT_EQ(HeadText(n.b().VellnetLockStatus()), s.Head);
  EXPECT_EQ(n.b().VellnetLockStatus().TrustedKeys.size(), 3u);
  EXPECT_EQ(n.Count("/machine/vka/sync/offer"), 2u);
  ASSERT_EQ(n.Count("/machine/vka/sync/send"), 2u);
  EXPECT_EQ(str(n.api.Requests("/machine/vka/sync/send")[1], "Head"), s.Head);
  EXPECT_FALSE(n.t->logs.Has("VKA desync"));

  // A wrong secret stays on the node; the right one turns the lock off at the server, and the
  // next map's bootstrap hands the secret back, which empties the node's store.
  EXPECT_EQ(n.b().VellnetLockDisable(B("wrong")).Message(), "incorrect disablement secret");
  ASSERT_FALSE(n.b().VellnetLockDisable(B(secret)));
  s = n.vka.State();
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.Disabled);
  ASSERT_TRUE(n.SendMap({p2, p3}));
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_FALSE(n.HasProfileDir());
  EXPECT_EQ(n.Count("/machine/vka/bootstrap"), 2u);
  EXPECT_EQ(n.InstalledPeers(), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(n.vka.State().Violations.empty());
}

// Init without a disablement-support value leaves the member out; the server then has no secret
// to check a disable against.
TEST(VKAServer, InitWithoutDisablementSupport) {
  Net n;
  ASSERT_TRUE(n.LoggedIn());
  ASSERT_TRUE(n.SendMap({}));  // the login is complete with the first map
  const ipnstate::VellnetLockStatus st = n.b().VellnetLockStatus();
  const auto dv = vka::DisablementValue(AsBytes(std::string_view("s")));
  n.vka.SetNodes({{1, n.nodeKey, {}}});
  Error err = n.b().VellnetLockInit({KeyOf(st.PublicKey)}, {Bytes(dv.begin(), dv.end())}, {});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n.Count("/machine/vka/init/finish"), 1u);
  std::string body;
  for (const auto& r : n.server.NoiseRequests()) {
    if (r.Path == "/machine/vka/init/finish") body = r.Body;
  }
  EXPECT_EQ(body.find("SupportDisablement"), std::string::npos) << body;
  const VKAServer::LockState s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty()) << s.Violations[0];
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.Secret.empty());
}

// A network whose chain is ahead of the node: the server's offer reply carries the updates the
// node lacks, the node informs them and answers with the server's head; the server then turns
// the lock off with a secret the node's chain does not accept, and later with the right one.
TEST(VKAServer, CatchUpThenDisablementSecrets) {
  Net n;
  ASSERT_TRUE(n.LoggedIn());
  vkatest::Lock lock(2, {"right"});
  std::vector<vka::AUM> chain = {lock.genesis};
  for (vka::AUM& a : lock.Run(lock.genesis, 3, lock.keys[1])) chain.push_back(a);
  chain.push_back(lock.Checkpoint(chain.back(), *lock.genesis.State, lock.keys[0]));
  chain.push_back(lock.NoOp(chain.back(), lock.keys[0]));
  std::vector<Bytes> wire;
  for (const vka::AUM& a : chain) wire.push_back(a.Serialize());
  ASSERT_FALSE(n.vka.Seed(wire, B("wrong")));
  const Peer p2 = NewPeer(2);
  // Without the capability the node leaves the lock alone.
  ASSERT_TRUE(n.SendMap({p2}, /*capability=*/false));
  EXPECT_EQ(n.Count("/machine/vka/bootstrap"), 0u);
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_EQ(n.InstalledPeers(), std::vector<int64_t>{2});
  ASSERT_TRUE(n.SendMap({p2}));
  const VKAServer::LockState s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty()) << s.Violations[0];
  EXPECT_EQ(HeadText(n.b().VellnetLockStatus()), chain.back().Hash().String());
  ASSERT_EQ(s.Offers.size(), 1u);
  EXPECT_EQ(str(s.Offers[0], "Head"), lock.genesis.Hash().String()) << "the fresh node offers its genesis";
  ASSERT_EQ(n.Count("/machine/vka/sync/send"), 1u);
  const json::Value send = n.api.Requests("/machine/vka/sync/send")[0];
  EXPECT_EQ(str(send, "Head"), s.Head);
  EXPECT_FALSE(n.t->logs.Has("VKA desync"));
  EXPECT_EQ(n.InstalledPeers(), std::vector<int64_t>{}) << "no signature for the peer";

  // Off at the server with a secret the chain's disablement values do not take.
  n.vka.TurnOff();
  ASSERT_TRUE(n.SendMap({p2}));
  EXPECT_TRUE(n.t->logs.Has("Disablement failed, leaving VKA enabled. Error: incorrect disablement secret"));
  EXPECT_TRUE(n.b().VellnetLockStatus().Enabled);
  EXPECT_TRUE(n.HasProfileDir());
  n.vka.SetSecret(B("right"));
  ASSERT_TRUE(n.SendMap({p2}));
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_FALSE(n.HasProfileDir());
  EXPECT_EQ(n.InstalledPeers(), std::vector<int64_t>{2});
}

// The server's switches on the map road: a 403 and a 2 MiB bootstrap reply leave the lock off
// and are tried again on the next map; a 2 MiB sync-offer reply is within its limit.
TEST(VKAServer, RefusedAndOversizedReplies) {
  Net n;
  ASSERT_TRUE(n.LoggedIn());
  vkatest::Lock lock;
  ASSERT_FALSE(n.vka.Seed({lock.genesis.Serialize()}, B("secret")));
  n.vka.Next("/machine/vka/bootstrap", VKAServer::Switch::Refuse(403, "not in this network\n"));
  ASSERT_TRUE(n.SendMap({}));
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_TRUE(n.t->logs.Has("fetching bootstrap: request returned (403): not in this network"));
  EXPECT_FALSE(n.HasProfileDir());

  n.vka.Next("/machine/vka/bootstrap", VKAServer::Switch::Oversized());
  ASSERT_TRUE(n.SendMap({}));
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_TRUE(n.t->logs.Has("fetching bootstrap: decoding JSON: "));
  EXPECT_FALSE(n.HasProfileDir());

  n.vka.Next("/machine/vka/sync/offer", VKAServer::Switch::Oversized());
  ASSERT_TRUE(n.SendMap({}));
  EXPECT_TRUE(n.b().VellnetLockStatus().Enabled);
  EXPECT_TRUE(n.HasProfileDir());
  EXPECT_EQ(n.Count("/machine/vka/bootstrap"), 3u);
  EXPECT_EQ(n.Count("/machine/vka/sync/offer"), 1u);
  const VKAServer::LockState s = n.vka.State();
  EXPECT_TRUE(s.Violations.empty());

  // The next process loads the stored lock before it hears from the server.
  n.Restart();
  ASSERT_TRUE(n.t->b);
  EXPECT_TRUE(n.t->logs.Has("vka initialized at head " + s.Head));
  EXPECT_EQ(HeadText(n.b().VellnetLockStatus()), s.Head);
}

// While the server holds the sync-offer reply, the backend's lock is free: status and a
// preference edit complete, and a forced local disable in that window makes the sync abandon
// without recreating the store.
TEST(VKAServer, HeldOfferLeavesTheBackendFree) {
  Net n;
  ASSERT_TRUE(n.LoggedIn());
  vkatest::Lock lock;
  ASSERT_FALSE(n.vka.Seed({lock.genesis.Serialize(), lock.NoOp(lock.genesis, lock.keys[0]).Serialize()},
                          B("secret")));
  n.vka.Next("/machine/vka/sync/offer", VKAServer::Switch::Held());
  const std::string domain = "held.hollin.test";
  n.api.SendMap(n.MapJSON(domain, {}, true));
  ASSERT_TRUE(Eventually([&] { return n.vka.Held() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(n.b().VellnetLockStatus().Enabled);
  ipn::MaskedPrefs mp;
  mp.Prefs.Hostname = "edited";
  mp.HostnameSet = true;
  ASSERT_TRUE(n.b().EditPrefs(mp).ok());
  ASSERT_FALSE(n.b().VellnetLockForceLocalDisable());
  n.vka.Release();
  ASSERT_TRUE(n.Installed(domain));
  EXPECT_TRUE(n.t->logs.Has("vka: state changed during"));
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled);
  EXPECT_FALSE(n.HasProfileDir());
  EXPECT_EQ(n.Count("/machine/vka/sync/send"), 0u);
  EXPECT_TRUE(n.vka.State().Violations.empty());
  n.Restart();
  ASSERT_TRUE(n.t->b);
  EXPECT_FALSE(n.b().VellnetLockStatus().Enabled) << "the next start is not active";
  EXPECT_FALSE(n.t->logs.Has("vka initialized at head"));
}

}  // namespace
}  // namespace hollin::ipnlocal
