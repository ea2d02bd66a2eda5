// The network lock on the main road: a map with the lock on, delivered by the control client,
// bootstraps the lock and reaches the installed map without the peers it does not sign.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/fixture.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/road.h"
#include "ipn/ipnlocal/vka_access.h"
#include "support/vkatest/vkatest.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

namespace fs = std::filesystem;
using VA = vkaTestAccess;

TEST(VKARoad, LockedMapIsReconciledThenFilteredBeforeInstall) {
  auto lock = std::make_shared<vkatest::Lock>();
  roadtest::Road r([&](ipn::Prefs& p) { p.Persist->NetworkLockKey = lock->keys[0]; });
  ASSERT_TRUE(r.t->b);
  const fs::path root =
      fs::temp_directory_path() / ("vka_road_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  r.b().SetVarRoot(root.string());
  auto paths = std::make_shared<std::vector<std::string>>();
  const std::string bootstrap =
      "{\"GenesisAUM\":" + json::Marshal(lock->genesis.Serialize()).value() + "}";
  const std::string head = "{\"Head\":\"" + lock->genesis.Hash().String() + "\"}";
  VA::setNoise(r.b(), [paths, bootstrap, head](http::RequestPtr req) -> Result<http::ResponsePtr> {
    (void)io::ReadAll(*req->Body);
    paths->push_back(req->URL.Path);
    auto resp = std::make_shared<http::Response>();
    resp->StatusCode = 200;
    resp->Body = http::StringBody(req->URL.Path == "/machine/vka/bootstrap" ? bootstrap : head);
    return resp;
  });

  auto nm = roadtest::twoPeerMap(r.nk);
  nm->AllCaps.insert(std::string(nodecap::VellnetLock));
  nm->VKAEnabled = true;
  auto signedPeer = std::make_shared<vellcfg::Node>(*nm->Peers[0]);
  signedPeer->KeySignature = vkatest::SignDirect(lock->keys[0], signedPeer->Key).Serialize();
  nm->Peers[0] = signedPeer;
  r.Install(nm);

  ASSERT_FALSE(paths->empty()) << "the map's lock state started a reconciliation";
  EXPECT_EQ(paths->front(), "/machine/vka/bootstrap");
  ASSERT_NE(VA::state(r.b()), nullptr);
  auto installed = r.b().NetMapWithPeers();
  ASSERT_NE(installed, nullptr);
  ASSERT_EQ(installed->Peers.size(), 1u);
  EXPECT_EQ(installed->Peers[0]->ID, signedPeer->ID);
  EXPECT_TRUE(r.t->logs.Has("Vellnet lock is dropping peer 3(stable3) due to missing signature"));
  EXPECT_EQ(nm->Peers.size(), 2u) << "the filter works on a copy, not on the client's map";
  fs::remove_all(root);
}

}  // namespace
}  // namespace hollin::ipnlocal
