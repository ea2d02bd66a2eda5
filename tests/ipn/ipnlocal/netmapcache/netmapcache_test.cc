/*
 * Runs the netmap cache over a real file store in a temporary directory and checks what reaches
 * the disk. A counting wrapper sits between cache and store, so a skipped record can be told from
 * one rewritten with equal bytes. The map builder returns equal content in new objects on each
 * call, which separates comparison by content from comparison by pointer. Loads use a new cache
 * object, so what they return has to come from the files.
 */
#include "ipn/ipnlocal/netmapcache/netmapcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "util/cibuild/cibuild.h"

namespace hollin::netmapcache {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns a fresh directory and deletes it with its contents on destruction. Declare it ahead of the
// stores that use its path, so that it outlives them.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/hollin-netmapcache-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Counts the store's writes and removals.
class countingStore final : public Store {
 public:
  explicit countingStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  void List(const Context& ctx, std::string_view prefix,
            const std::function<bool(std::string_view, const Error&)>& yield) override {
    s_->List(ctx, prefix, yield);
  }
  Result<std::string> Load(const Context& ctx, std::string_view key) override {
    return s_->Load(ctx, key);
  }
  Error Remove(const Context& ctx, std::string_view key) override {
    // Recorded before the call is passed on, so a removal that fails is counted too.
    removes.emplace_back(key);
    return s_->Remove(ctx, key);
  }
  Error Write(const Context& ctx, std::string_view key, std::string_view data) override {
    writes++;
    return s_->Write(ctx, key, data);
  }
  // Tests set this back to 0 between steps to count one step alone.
  int writes = 0;
  std::vector<std::string> removes;

 private:
  std::shared_ptr<Store> s_;
};

netmap::NodePtr node(int64_t id, int64_t user) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(id);
  n->StableID = vellcfg::StableNodeID("n" + std::to_string(id));
  n->User = vellcfg::UserID(user);
  n->Name = "node" + std::to_string(id) + ".example.";
  n->Addresses = std::vector<netip::Prefix>{
      netip::MustParsePrefix("100.64.0." + std::to_string(id) + "/32")};
  return n;
}

std::shared_ptr<netmap::NetworkMap> testMap(int peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto self = std::make_shared<vellcfg::Node>(*node(1, 7));
  // One capability goes in the list and one in the map, so that the load test can see AllCaps join
  // both sources.
  self->Capabilities = {"cap-a"};
  self->CapMap["cap-b"] = {};
  nm->SelfNode = self;
  // IDs start at 10, so testMap(5) holds n10 to n14 and testMap(3) n10 to n12; going from one to
  // the other loses exactly n13 and n14.
  for (int i = 0; i < peers; i++) nm->Peers.push_back(node(10 + i, 8));
  auto u = std::make_shared<vellcfg::UserProfile>();
  u->ID = vellcfg::UserID(7);
  u->LoginName = "alice@example.com";
  nm->UserProfiles[7] = u;
  nm->Domain = "example.com";
  vellcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{"100.64.0.10"};
  r.DstPorts = {vellcfg::NetPortRange{"*", std::nullopt, {22, 22}}};
  nm->PacketFilterRules = {r};
  return nm;
}

std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before tests compare them.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileStore, LayoutAndErrors) {
  TempDir d;
  FileStore fsto(d.path);
  auto ctx = Background();
  ASSERT_FALSE(fsto.Write(ctx, "self", "{}"));
  // The file name is the key's bytes in hex: s is 73, e is 65, l is 6c, f is 66.
  EXPECT_EQ(files(d.path), std::vector<std::string>{"73656c66"});
  struct stat st{};
  ASSERT_EQ(::stat((d.path + "/73656c66").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = fsto.Load(ctx, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.err(), ErrKeyNotFound()));
  EXPECT_EQ(missing.err().Message(), "key \"nope\" not found: storage key not found");
  // An Error is true when set, so this says that removing an absent key succeeds, unlike loading
  // one.
  EXPECT_FALSE(fsto.Remove(ctx, "nope"));

  // A directory that does not exist lists as empty: the callback is not called, not even with an
  // error.
  FileStore absent(d.path + "/none");
  int n = 0;
  absent.List(ctx, "", [&](std::string_view, const Error&) { return ++n, true; });
  EXPECT_EQ(n, 0);

  // Hex names sort before "zz", so "self" is listed, then the bad name ends the listing.
  std::ofstream(d.path + "/zz") << "x";
  std::vector<std::string> keys;
  Error last;
  fsto.List(ctx, "", [&](std::string_view k, const Error& err) {
    keys.emplace_back(k);
    last = err;
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"self", ""}));
  EXPECT_TRUE(last);
}

TEST(Cache, StoreSkipsUnchangedAndRemovesGonePeers) {
  TempDir d;
  auto cs = std::make_shared<countingStore>(std::make_shared<FileStore>(d.path));
  Cache c(cs);
  auto ctx = Background();
  ASSERT_FALSE(c.Store(ctx, testMap(5).get()));
  // msic dns derpmap self filter + 5 peers + 1 user.
  EXPECT_EQ(cs->writes, 11);
  EXPECT_EQ(files(d.path).size(), 11u);

  // With -e, jq also fails when the value is null or false, so each file must hold a real JSON
  // value. Without jq the check is skipped, except in CI, where its absence fails the test.
  if (system("jq --version >/dev/null 2>&1") == 0) {
    for (const auto& f : files(d.path)) {
      EXPECT_EQ(system(("jq -e . " + d.path + "/" + f + " >/dev/null").c_str()), 0) << f;
    }
  } else if (cibuild::On()) {
    FAIL() << "missing in CI: jq";
  }

  cs->writes = 0;
  // This map is equal to the first but shares no records with it, so the skip here rests on
  // content.
  ASSERT_FALSE(c.Store(ctx, testMap(5).get()));
  EXPECT_EQ(cs->writes, 0);
  EXPECT_TRUE(cs->removes.empty());

  ASSERT_FALSE(c.Store(ctx, testMap(3).get()));
  // Losing peers rewrites nothing: the two peer records go, and the other 9 of the 11 files stay
  // as they are.
  EXPECT_EQ(cs->writes, 0);
  EXPECT_THAT(cs->removes, ::testing::UnorderedElementsAre("peer-n13", "peer-n14"));
  EXPECT_EQ(files(d.path).size(), 9u);
}

std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& f : files(dir)) {
    std::ifstream in(dir + "/" + f);
    out[f] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A later map keeps the records of unchanged peers (records are immutable once published); the
// cache skips those without encoding them, and what it leaves on disk is what a fresh cache
// writes for the same map.
TEST(Cache, KeptRecordsSkippedChangedOnesWritten) {
  TempDir d, fresh;
  auto ctx = Background();
  auto cs = std::make_shared<countingStore>(std::make_shared<FileStore>(d.path));
  Cache c(cs);
  auto first = testMap(4);
  ASSERT_FALSE(c.Store(ctx, first.get()));

  // Copying the map copies the peer pointers, so unchanged peers are the very same records in both
  // maps.
  auto next = std::make_shared<netmap::NetworkMap>(*first);
  // The record is shared with the first map, so the rename is made on a copy.
  auto renamed = std::make_shared<vellcfg::Node>(*next->Peers[1]);
  renamed->Name = "renamed.example.";
  next->Peers[1] = renamed;
  // Drops n13, the last of n10 to n13; the one write expected below is the renamed n11.
  next->Peers.pop_back();
  cs->writes = 0;
  ASSERT_FALSE(c.Store(ctx, next.get()));
  EXPECT_EQ(cs->writes, 1);
  EXPECT_THAT(cs->removes, ::testing::ElementsAre("peer-n13"));

  ASSERT_FALSE(Cache(std::make_shared<FileStore>(fresh.path)).Store(ctx, next.get()));
  EXPECT_EQ(contents(d.path), contents(fresh.path));
}

TEST(Cache, Errors) {
  TempDir d;
  auto ctx = Background();
  Cache c(std::make_shared<FileStore>(d.path));
  EXPECT_EQ(c.UpdatePeers(ctx, {node(9, 8)}, {}).Message(),
            "no netmap is cached to apply an update");
  auto empty = c.Load(ctx);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err().Message(), "netmap cache is not available");
  netmap::NetworkMap noUser;
  EXPECT_EQ(c.Store(ctx, &noUser).Message(), "no user in netmap");
  auto cached = testMap(1);
  // A map marked as cached is accepted without an error but writes nothing. The empty directory
  // below also shows that the store refused for lack of a user left no partial files.
  cached->Cached = true;
  EXPECT_FALSE(c.Store(ctx, cached.get()));
  EXPECT_TRUE(files(d.path).empty());

  // A corrupt peer fails the whole load.
  ASSERT_FALSE(c.Store(ctx, testMap(1).get()));
  ASSERT_FALSE(FileStore(d.path).Write(ctx, "peer-n10", "{"));
  EXPECT_FALSE(Cache(std::make_shared<FileStore>(d.path)).Load(ctx).ok());
}

TEST(Cache, LoadRoundTripsAndAcceptsDeltas) {
  TempDir d;
  auto ctx = Background();
  auto in = testMap(3);
  ASSERT_FALSE(Cache(std::make_shared<FileStore>(d.path)).Store(ctx, in.get()));

  auto cs = std::make_shared<countingStore>(std::make_shared<FileStore>(d.path));
  Cache c(cs);
  auto out = c.Load(ctx);
  ASSERT_TRUE(out.ok()) << out.err().Message();
  const auto& nm = **out;
  EXPECT_TRUE(nm.Cached);
  ASSERT_TRUE(nm.SelfNode);
  EXPECT_EQ(nm.SelfNode->StableID, in->SelfNode->StableID);
  EXPECT_EQ(nm.AllCaps, (std::set<std::string, std::less<>>{"cap-a", "cap-b"}));
  ASSERT_EQ(nm.Peers.size(), 3u);
  EXPECT_EQ(nm.Peers[0]->ID, vellcfg::NodeID(10));
  EXPECT_EQ(nm.Peers[2]->ID, vellcfg::NodeID(12));
  ASSERT_EQ(nm.UserProfiles.count(7), 1u);
  EXPECT_EQ(nm.UserProfiles.at(7)->LoginName, "alice@example.com");
  EXPECT_EQ(nm.Domain, "example.com");
  EXPECT_EQ(nm.PacketFilterRules.size(), 1u);
  // The stored map set only the rules, so this entry was built from them during the load.
  EXPECT_EQ(nm.PacketFilter.size(), 1u);

  // What was read is not written again; a delta after the load is accepted.
  auto changed = std::make_shared<vellcfg::Node>(*node(11, 8));
  changed->Name = "renamed.example.";
  // n10 equals what was loaded and is skipped, n11 has a new name and is written, n12 is removed:
  // one write and one removal.
  ASSERT_FALSE(c.UpdatePeers(ctx, {node(10, 8), changed}, {vellcfg::StableNodeID("n12")}));
  EXPECT_EQ(cs->writes, 1);
  EXPECT_THAT(cs->removes, ::testing::ElementsAre("peer-n12"));
  // A loaded map is never written back.
  EXPECT_FALSE(c.Store(ctx, out->get()));
  EXPECT_EQ(cs->writes, 1);
}

}  // namespace
}  // namespace hollin::netmapcache
