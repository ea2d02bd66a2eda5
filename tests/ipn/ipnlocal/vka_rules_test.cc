// The network lock's rules in the backend: a damaged store fails closed and can be forced off,
// the reconciliation's quiet and refusing cases, the self and knob rules of enforcement, and the
// control requests' deadline on the backend's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "base/clock.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/vka_access.h"
#include "support/vkatest/vkatest.h"

namespace hollin::ipnlocal {
namespace {

using VA = vkaTestAccess;
using vka::NodeKeySignature;
using vka::SigKind;
namespace t = testing;
namespace fs = std::filesystem;

const std::string kLockedOut =
    "this node is locked out; it will not have connectivity until it is signed. For more info, "
    "see ";

// A login with a node key (unless withNodeKey is false) and the lock's first key.
ipn::PrefsView Login(const key::NLPrivate& nl, bool withNodeKey = true) {
  ipn::Prefs p = ipn::NewPrefs();
  persist::Persist ps;
  if (withNodeKey) ps.PrivateNodeKey = key::NewNode();
  ps.NetworkLockKey = nl;
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// The tracker reports subsystem errors only for a running node in its map poll.
bool HealthHas(LocalBackend& b, std::string_view text) {
  const health::Tracker h = b.HealthTracker();
  h.SetIPNState("Running", true);
  h.GotStreamedMapResponse();
  return h.OverallError().Message().find(text) != std::string::npos;
}

// A backend on a temporary var root whose control channel answers the lock's requests with a
// fixed genesis; every request path is recorded.
struct Disk {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  vkatest::Lock lock;
  fs::path root;
  ipn::PrefsView prefs;
  std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
  localBackendImpl& b() { return *tb->b; }

  explicit Disk(bool withNodeKey = true) : prefs(Login(lock.keys[0], withNodeKey)) {
    static int n = 0;
    root = fs::temp_directory_path() /
           ("vka_rules_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root);
    fs::create_directories(root);
    b().SetVarRoot(root.string());
    EXPECT_FALSE(VA::login(b(), prefs));
    const std::string bootstrap =
        "{\"GenesisAUM\":" + json::Marshal(lock.genesis.Serialize()).value() + "}";
    const std::string head = "{\"Head\":\"" + lock.genesis.Hash().String() + "\"}";
    VA::setNoise(b(), [paths = paths, bootstrap, head](http::RequestPtr req)
                          -> Result<http::ResponsePtr> {
      (void)io::ReadAll(*req->Body);
      paths->push_back(req->URL.Path);
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = 200;
      resp->Body = http::StringBody(req->URL.Path == "/machine/vka/bootstrap" ? bootstrap : head);
      return resp;
    });
  }
  ~Disk() { fs::remove_all(root); }
  std::string dir() { return VA::chonkPath(b()); }
  std::string genesisRecord() {
    const std::string h = lock.genesis.Hash().String();
    return dir() + "/" + h.substr(0, 2) + "/" + h;
  }
  static netmap::NetworkMap On() {
    netmap::NetworkMap nm;
    nm.VKAEnabled = true;
    return nm;
  }
  Error Sync(const netmap::NetworkMap& nm) { return VA::sync(b(), nm, *prefs.AsStruct()); }
};

void Overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(VKARules, DamagedStoreFailsClosedAfterARestart) {
  struct Case {
    std::string name;
    std::function<void(Disk&)> damage;
    bool recoverable;  // force-local-disable then clears it and the next map bootstraps afresh
  };
  const std::vector<Case> cases = {
      {"truncated record",
       [](Disk& d) {
         const std::string p = d.genesisRecord();
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       true},
      {"garbage record", [](Disk& d) { Overwrite(d.genesisRecord(), "\xff\x00garbage"); }, true},
      {"directory in a record's place",
       [](Disk& d) {
         const std::string p = d.genesisRecord();
         fs::remove(p);
         fs::create_directory(p);
       },
       true},
      {"vka-profiles a regular file",
       [](Disk& d) {
         const fs::path profiles = fs::path(d.dir()).parent_path();
         fs::remove_all(profiles);
         Overwrite(profiles.string(), "not a directory");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    VA::setCap(d.b(), true);
    ASSERT_FALSE(d.Sync(Disk::On()));
    ASSERT_TRUE(fs::exists(d.genesisRecord()));
    c.damage(d);
    // A restart: the state is dropped and loaded again from disk.
    VA::setState(d.b(), nullptr);
    const Error openErr = VA::init(d.b());
    ASSERT_TRUE(openErr);
    ASSERT_TRUE(VA::state(d.b()) && VA::state(d.b())->unverifiable());
    EXPECT_EQ(VA::head(d.b()), "");

    vellcfg::Node apiOnly = vkaPeer(4);
    apiOnly.UnsignedPeerAPIOnly = true;
    auto nm = t::Map({vkaPeer(2, vkatest::SignDirect(d.lock.keys[0], t::Key(2)).Serialize()), vkaPeer(3), apiOnly},
                     vkaPeer(1, vkatest::SignDirect(d.lock.keys[0], t::Key(1)).Serialize()));
    VA::filter(d.b(), *nm);
    EXPECT_EQ(vkaPeerIDs(*nm), std::vector<int>{4});
    EXPECT_TRUE(d.tb->logs.Has("Vellnet lock is dropping peer 2(stable2) due to failed signature "
                               "check: " + openErr.Message()));
    EXPECT_TRUE(d.tb->logs.Has("Vellnet lock is dropping peer 3(stable3) due to missing signature"));
    EXPECT_TRUE(HealthHas(d.b(), "vellnet-lock store unusable: " + openErr.Message()));

    const ipnstate::VellnetLockStatus st = d.b().VellnetLockStatus();
    EXPECT_TRUE(st.Enabled);
    EXPECT_FALSE(st.Head);
    std::vector<int> filtered;
    for (const auto& p : st.FilteredPeers) filtered.push_back(int(static_cast<int64_t>(p->ID)));
    EXPECT_EQ(filtered, (std::vector<int>{2, 3}));
    const std::string js = json::Marshal(st).value();
    EXPECT_NE(js.find("\"Head\":null"), std::string::npos) << js;

    // The reconciliation neither bootstraps over the store nor synchronises.
    d.paths->clear();
    EXPECT_EQ(d.Sync(Disk::On()).Message(), openErr.Message());
    EXPECT_TRUE(d.paths->empty());

    if (!c.recoverable) continue;
    ASSERT_FALSE(d.b().VellnetLockForceLocalDisable());
    EXPECT_FALSE(fs::exists(d.dir()));
    EXPECT_FALSE(VA::state(d.b()));
    EXPECT_TRUE(VA::currentPrefs(d.b()).AsStruct()->Persist->DisallowedVKAStateIDs.empty())
        << "an unreadable lock has no state ID to refuse";
    ASSERT_FALSE(VA::init(d.b()));
    EXPECT_FALSE(VA::state(d.b()));
    // The next map with the lock on bootstraps afresh and enforcement verifies again.
    d.paths->clear();
    ASSERT_FALSE(d.Sync(Disk::On()));
    EXPECT_EQ(d.paths->front(), "/machine/vka/bootstrap");
    ASSERT_TRUE(VA::state(d.b()) && !VA::state(d.b())->unverifiable());
    EXPECT_EQ(VA::head(d.b()), d.lock.genesis.Hash().String());
    auto again = t::Map({vkaPeer(2, vkatest::SignDirect(d.lock.keys[0], t::Key(2)).Serialize())},
                        vkaPeer(1, vkatest::SignDirect(d.lock.keys[0], t::Key(1)).Serialize()));
    VA::filter(d.b(), *again);
    EXPECT_EQ(vkaPeerIDs(*again), std::vector<int>{2});
    EXPECT_FALSE(HealthHas(d.b(), "vellnet-lock store unusable"));
  }
}

TEST(VKARules, ReconciliationWithoutCapabilityOrNodeKey) {
  struct Case {
    std::string name;
    bool cap;
    bool nodeKey;
    bool mapOn;
    std::string wantErr;
    std::string wantLog;  // a line that must appear; empty: no lock line at all
  };
  const std::vector<Case> cases = {
      {"no capability says nothing", false, true, true, "", ""},
      {"no capability, no node key", false, false, true, "", ""},
      {"missing node key, lock on", true, false, true, "vkaSyncIfNeeded: no node key in prefs",
       "vkaSyncIfNeeded: isEnabled=false, wantEnabled=true"},
      {"missing node key, lock off", true, false, false, "vkaSyncIfNeeded: no node key in prefs",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d(c.nodeKey);
    VA::setCap(d.b(), c.cap);
    netmap::NetworkMap nm;
    nm.VKAEnabled = c.mapOn;
    const size_t before = d.tb->logs.Lines().size();
    EXPECT_EQ(d.Sync(nm).Message(), c.wantErr);
    EXPECT_TRUE(d.paths->empty());
    EXPECT_FALSE(fs::exists(d.dir()));
    EXPECT_FALSE(VA::state(d.b()));
    const std::vector<std::string> lines = d.tb->logs.Lines();
    std::vector<std::string> lockLines;
    for (size_t i = before; i < lines.size(); i++) {
      if (lines[i].find("vka") != std::string::npos || lines[i].find("VKA") != std::string::npos) {
        lockLines.push_back(lines[i]);
      }
    }
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lockLines.empty()) << lockLines.front();
    } else {
      ASSERT_EQ(lockLines.size(), 1u);
      EXPECT_EQ(lockLines[0].rfind(c.wantLog, 0), 0u) << lockLines[0];
    }
  }
}

// An in-memory lock on a test backend; self is node 1.
struct Mem {
  std::unique_ptr<ipnlocaltest::TestBackend> tb = ipnlocaltest::newTestBackend();
  vkatest::Lock lock;
  localBackendImpl& b() { return *tb->b; }
  Mem() {
    auto s = std::make_shared<vkaState>();
    s->profile = "p";
    s->storage = std::make_shared<vka::Mem>();
    s->authority = vka::Authority::Bootstrap(*s->storage, lock.genesis).value();
    VA::setState(b(), s);
  }
  Bytes Sign(int id) { return vkatest::SignDirect(lock.keys[0], t::Key(id)).Serialize(); }
};

struct KnobReset {
  ~KnobReset() { envknob::Setenv("CV_UNSAFE_SKIP_NKS_VERIFICATION", ""); }
};

TEST(VKARules, SelfAndKnob) {
  struct Case {
    std::string name;
    bool selfSigned;
    bool knob;
    std::vector<int> wantPeers;
    bool wantLockedOut;
    bool wantSentinel;  // the health error set before the filter is still there
  };
  const std::vector<Case> cases = {
      {"signed self", true, false, {2}, false, false},
      {"unsigned self is locked out", false, false, {2}, true, false},
      {"knob: nothing filtered, health untouched", false, true, {2, 3}, false, true},
  };
  KnobReset reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mem m;
    envknob::Setenv("CV_UNSAFE_SKIP_NKS_VERIFICATION", c.knob ? "true" : "");
    m.b().HealthTracker().SetVKAHealth(NewError("sentinel vka health"));
    auto nm = t::Map({vkaPeer(2, m.Sign(2)), vkaPeer(3)}, vkaPeer(1, c.selfSigned ? m.Sign(1) : Bytes{}));
    const void* before = nm->Peers.data();
    VA::filter(m.b(), *nm);
    EXPECT_EQ(vkaPeerIDs(*nm), c.wantPeers);
    EXPECT_EQ(HealthHas(m.b(), kLockedOut), c.wantLockedOut);
    EXPECT_EQ(HealthHas(m.b(), "sentinel vka health"), c.wantSentinel);
    if (c.knob) {
      EXPECT_EQ(nm->Peers.data(), before);
      EXPECT_FALSE(m.tb->logs.Has("Vellnet lock is dropping"));
      auto out = VA::delta(m.b(), {netmap::NodeMutationUpsert{t::Ptr(vkaPeer(3))}});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<netmap::NodeMutationUpsert>(out[0]));
      EXPECT_FALSE(VA::state(m.b())->filtered);
    }
  }
}

TEST(VKARules, RemovalClearsAnEntryTheFullMapFiltered) {
  Mem m;
  auto nm = t::Map({vkaPeer(2, m.Sign(2)), vkaPeer(3), vkaPeer(4)}, vkaPeer(1, m.Sign(1)));
  VA::filter(m.b(), *nm);
  ASSERT_TRUE(VA::state(m.b())->filtered);
  ASSERT_EQ(VA::state(m.b())->filtered->size(), 2u);
  auto out = VA::delta(m.b(), {netmap::NodeMutationRemove{vellcfg::NodeID(3)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<netmap::NodeMutationRemove>(out[0]));
  const auto s = VA::state(m.b());
  EXPECT_EQ(s->filtered->count(vellcfg::NodeID(3)), 0u);
  EXPECT_EQ(s->filtered->count(vellcfg::NodeID(4)), 1u);
}

TEST(VKARules, RequestDeadlineIsSixtySecondsOnTheBackendClock) {
  auto tb = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(tb->fakeClock);
  FakeClock* clock = tb->fakeClock.get();
  // The scripted server never answers; it waits for the request's context to end.
  struct Held {
    std::atomic<bool> entered{false};
    Context ctx;
    Mutex mu;
  };
  auto held = std::make_shared<Held>();
  VA::setNoise(*tb->b, [held](http::RequestPtr req) -> Result<http::ResponsePtr> {
    {
      MutexLock l(held->mu);
      held->ctx = req->Context();
    }
    held->entered.store(true);
    req->Context().Done().Wait();
    return req->Context().Err();
  });
  auto result = std::make_shared<Result<vellcfg::VKABootstrapResponse>>(NewError("not run"));
  std::shared_ptr<LocalBackend> b = tb->b;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread th([b, result, done] {
    *result = VA::fetchBootstrap(*b, t::Key(1), vka::AUMHash{});
    done->store(true);
  });
  while (!held->entered.load() && !done->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!held->entered.load()) {
    th.join();
    FAIL() << "the request never reached the server: " << result->err().Message();
  }
  Context ctx;
  {
    MutexLock l(held->mu);
    ctx = held->ctx;
  }
  clock->Advance(std::chrono::seconds(59));
  EXPECT_FALSE(ctx.Err()) << "ended before 60 s";
  clock->Advance(std::chrono::seconds(1));
  th.join();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(Is(result->err(), ErrDeadlineExceeded())) << result->err().Message();
}

}  // namespace
}  // namespace hollin::ipnlocal
