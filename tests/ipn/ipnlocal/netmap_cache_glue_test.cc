// The backend's use of the on-disk network-map cache: written only when the map and the knob allow
// it, patched by peer deltas, loaded at the next start, discarded and cleared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "base/fatal_hook.h"
#include "envknob/envknob.h"
#include "local_services.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using localservices::Files;
using localservices::Hex;
using localservices::TempDir;
using LA = localServicesTestAccess;

// A started backend on a state store and a state directory that outlive it, so a second one
// can start where the first left off.
struct CacheRoad {
  TempDir root;
  std::shared_ptr<ipnlocaltest::CountingStore> store =
      std::make_shared<ipnlocaltest::CountingStore>();
  key::NodePrivate nk = key::NewNode();
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  std::shared_ptr<ipnlocaltest::FakeControlClient> cc;

  void Start() {
    cc.reset();  // it holds timers on the old backend's clock
    t.reset();
    ipnlocaltest::TestBackendOptions o;
    o.store = store;
    t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    t->b->SetVarRoot(root.path);
    mapRoadTestAccess::setPrefs(*t->b, runningPrefs(nk));
    ASSERT_FALSE(t->b->Start({}));
    cc = t->ccFactory->Last();
    ASSERT_TRUE(cc);
  }
  localBackendImpl& b() { return *t->b; }
  void Install(std::shared_ptr<const netmap::NetworkMap> nm) {
    controlclient::Status st;
    st.LoggedIn = true;
    st.NetMap = std::move(nm);
    cc->PushStatus(st);
    cc->Flush();
  }
  std::string CacheDir() {
    return root.path + "/profile-data/" + LA::profileID(b()) + "/netmap-cache";
  }
  // A two-peer map whose self node carries the caching attribute when cacheable.
  std::shared_ptr<netmap::NetworkMap> Map(bool cacheable, int peers = 2) {
    auto nm = twoPeerMap(nk);
    nm->Peers.clear();
    for (int i = 0; i < peers; i++) {
      nm->Peers.push_back(testing::Ptr(testing::Node(
          2 + i, "p" + std::to_string(i) + ".example.net.", {"100.64.0." + std::to_string(2 + i)})));
    }
    auto self = std::make_shared<vellcfg::Node>(*nm->SelfNode);
    self->User = vellcfg::UserID(10);
    if (cacheable) {
      self->CapMap["cache-network-maps"] = {};
      nm->AllCaps.insert("cache-network-maps");
    }
    nm->SelfNode = self;
    return nm;
  }
};

std::vector<std::string> PeerFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : Files(dir)) {
    if (f.rfind(Hex("peer-"), 0) == 0) out.push_back(f);
  }
  return out;
}

class NetmapCacheGlue : public ::testing::Test {
 protected:
  void TearDown() override { envknob::Setenv("CV_USE_CACHED_NETMAP", ""); }
};

TEST_F(NetmapCacheGlue, WrittenWithTheAttributeDiscardedWithout) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true, 4));
  const std::string dir = r.CacheDir();
  auto files = Files(dir);
  EXPECT_NE(std::find(files.begin(), files.end(), "73656c66"), files.end());  // "self"
  EXPECT_EQ(PeerFiles(dir).size(), 4u);
  EXPECT_TRUE(r.t->logs.Has("writing netmap to disk cache"));

  r.Install(r.Map(true, 2));
  EXPECT_EQ(PeerFiles(dir).size(), 2u);

  // A map without the attribute takes the cache away.
  r.Install(r.Map(false));
  EXPECT_TRUE(Files(dir).empty());
}

TEST_F(NetmapCacheGlue, KnobOffWritesNothing) {
  envknob::Setenv("CV_USE_CACHED_NETMAP", "false");
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  EXPECT_TRUE(Files(r.CacheDir()).empty());
}

TEST_F(NetmapCacheGlue, PeerDeltasPatchTheCache) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  const std::string dir = r.CacheDir();
  ASSERT_EQ(PeerFiles(dir).size(), 2u);

  auto added = testing::Node(9, "new.example.net.", {"100.64.0.9"});
  EXPECT_TRUE(r.b().UpdateNetmapDelta({netmap::NodeMutationRemove{vellcfg::NodeID(2)},
                                       netmap::NodeMutationUpsert{testing::Ptr(added)}}));
  auto peers = PeerFiles(dir);
  EXPECT_EQ(peers, (std::vector<std::string>{Hex("peer-stable3"), Hex("peer-stable9")}));
  EXPECT_FALSE(r.t->logs.Has("update netmap cache for peer deltas"));
}

TEST_F(NetmapCacheGlue, NextStartLoadsTheCachedMap) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true, 3));
  ASSERT_EQ(PeerFiles(r.CacheDir()).size(), 3u);

  ASSERT_NO_FATAL_FAILURE(r.Start());
  EXPECT_TRUE(r.t->logs.Has("Start: loaded netmap from disk cache; 3 peers"));
  auto nm = r.b().NetMapWithPeers();
  ASSERT_TRUE(nm);
  EXPECT_TRUE(nm->Cached);
  EXPECT_EQ(nm->Peers.size(), 3u);
}

TEST_F(NetmapCacheGlue, HomeRegionChangeWritesOnlyWhenAllowed) {
  for (bool cacheable : {false, true}) {
    SCOPED_TRACE(cacheable);
    CacheRoad r;
    ASSERT_NO_FATAL_FAILURE(r.Start());
    auto nm = r.Map(cacheable);
    auto dm = std::make_shared<vellcfg::DERPMap>();
    dm->Regions.emplace();
    (*dm->Regions)[vellcfg::DERPRegionID(7)] = vellcfg::DERPRegion{};
    nm->DERPMap = dm;
    // Straight to the node backend: no full-map write, so only the region change can write.
    LA::setNetMap(r.b(), nm);
    const std::string dir = r.CacheDir();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    LA::homeDERPChanged(r.b(), 0, 7);
    EXPECT_EQ(r.t->logs.Has("updating netmap in disk cache"), cacheable);
    EXPECT_EQ(Files(dir).empty(), !cacheable);
    EXPECT_TRUE(PeerFiles(dir).empty());
  }
}

TEST_F(NetmapCacheGlue, ClearCoversEveryProfileAndCreatesNothing) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  const std::string dir = r.CacheDir();
  ASSERT_FALSE(Files(dir).empty());
  EXPECT_FALSE(r.b().ClearNetmapCache(Background()));
  EXPECT_TRUE(Files(dir).empty());

  // Nothing is made for a profile that had no cache.
  std::error_code ec;
  std::filesystem::remove_all(r.root.path + "/profile-data", ec);
  EXPECT_FALSE(r.b().ClearNetmapCache(Background()));
  EXPECT_FALSE(std::filesystem::exists(r.root.path + "/profile-data"));
}

// Losing the map leaves the cache for the next start.
TEST_F(NetmapCacheGlue, NoMapLeavesTheCache) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  ASSERT_EQ(PeerFiles(r.CacheDir()).size(), 2u);
  LA::setNetMap(r.b(), nullptr);
  EXPECT_EQ(PeerFiles(r.CacheDir()).size(), 2u);
}

// Makes the stack glue's address update, the install's first step, run fault() (under mu).
void faultInTheInstall(CacheRoad& r, std::function<void()> fault) {
  MutexLock l(mapRoadTestAccess::mu(r.b()));
  r.t->netstack->onUpdateNetstackIPs = [fault](const netmap::NetworkMap&) { fault(); };
}

constexpr std::string_view kPanicLine = "WARNING: Panic while installing netmap; discardng caches";

TEST_F(NetmapCacheGlue, ExceptionInTheInstallDiscardsTheCache) {
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  ASSERT_FALSE(Files(r.CacheDir()).empty());
  EXPECT_EQ(lines(*r.t, kPanicLine), 0);
  faultInTheInstall(r, [] { throw std::runtime_error("install fault"); });
  EXPECT_THROW(LA::setNetMap(r.b(), r.Map(true, 3)), std::runtime_error);  // and it goes on
  EXPECT_EQ(lines(*r.t, kPanicLine), 1);
  EXPECT_TRUE(Files(r.CacheDir()).empty());
}

void say(const std::string& s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); }

class NetmapCacheGlueDeathTest : public NetmapCacheGlue {};

// A Fatal inside the install: the cache is gone and the line logged before the abort goes on.
TEST_F(NetmapCacheGlueDeathTest, FatalInTheInstallDiscardsTheCache) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CacheRoad r;
  ASSERT_NO_FATAL_FAILURE(r.Start());
  r.Install(r.Map(true));
  const std::string dir = r.CacheDir();  // mu is held when the report runs
  ASSERT_FALSE(Files(dir).empty());
  EXPECT_DEATH(
      {
        // Outermost, so it reports after the install's own hook ran.
        FatalHook report([&r, dir] {
          say("logged " + std::to_string(lines(*r.t, kPanicLine)) + ", cache files " +
              std::to_string(Files(dir).size()) + "\n");
        });
        faultInTheInstall(r, [] { Fatal("install fault"); });
        LA::setNetMap(r.b(), r.Map(true, 3));
      },
      "install fault\nlogged 1, cache files 0\n");
}

}  // namespace
}  // namespace hollin::ipnlocal
