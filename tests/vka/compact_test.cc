// Store compaction over both stores: the retained ranges of long chains with side branches, and
// that chain resolution gives the same answer before and after.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/clock.h"
#include "fixture.h"
#include "support/vkatest/vkatest.h"
#include "vka/authority.h"
#include "vka/fs.h"
#include "vka/internal.h"

namespace hollin::vka {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Msg(const Error& e) { return e ? e.Message() : ""; }

constexpr Duration Day = std::chrono::hours(24);
const CompactionOptions Opts{24, 14 * Day};

struct MemStore {
  FakeClock clock;
  cvtime::DefaultClock dc{&clock};
  Mem store{dc};
  CompactableChonk& get() { return store; }
};

struct FSStore {
  FakeClock clock;
  fs::path dir = TempDir("compact");
  std::unique_ptr<FS> store = ChonkDir((dir / "base").string(), clock).value();
  ~FSStore() { fs::remove_all(dir); }
  CompactableChonk& get() { return *store; }
};

// A chain of 100 updates by position back from the head: 99 is the genesis checkpoint, and
// 10, 30 and 60 are checkpoints too.
struct Hundred {
  key::NLPrivate k = key::NewNLPrivate();
  std::vector<AUM> byPos = std::vector<AUM>(100);
  Hundred() {
    byPos[99] = Genesis({KeyOf(k)});
    for (int pos = 98; pos >= 0; pos--) {
      const bool cp = pos == 10 || pos == 30 || pos == 60;
      AUM a = Child(byPos[pos + 1], cp ? AUMKind::Checkpoint : AUMKind::NoOp);
      if (cp) a.State = *byPos[99].State;
      Sign(a, k);  // outweighs the unsigned side branches, so the head is position 0
      byPos[pos] = a;
    }
  }
  std::vector<AUM> Range(int from, int to) const {  // positions from down to to, chain order
    std::vector<AUM> out;
    for (int p = from; p >= to; p--) out.push_back(byPos[p]);
    return out;
  }
  AUM Branch(int at, uint64_t tag) const {
    AUM a = Child(byPos[at], AUMKind::UpdateKey);
    a.KeyID = k.KeyID();
    a.Votes = tag;
    return a;
  }
};

template <class S>
class Compaction : public ::testing::Test {
 protected:
  S s;
  Hundred h;
  CompactableChonk& st() { return s.get(); }
  void Commit(const std::vector<AUM>& v) { ASSERT_FALSE(st().CommitVerifiedAUMs(v)); }
  std::set<AUMHash> Stored() {
    std::vector<AUMHash> all = st().AllAUMs().value();
    return {all.begin(), all.end()};
  }
  std::set<AUMHash> Positions(int from, int to) {
    std::set<AUMHash> out;
    for (int p = from; p >= to; p--) out.insert(h.byPos[p].Hash());
    return out;
  }
  // Compacts and checks that resolution gives the same head and state before and after.
  AUMHash CompactKeepingResolution() {
    Authority before = Authority::Open(st()).value();
    Result<AUMHash> anc = Compact(st(), h.byPos[0].Hash(), Opts, s.clock);
    EXPECT_TRUE(anc) << Msg(anc.err());
    Authority after = Authority::Open(st()).value();
    EXPECT_EQ(after.Head(), before.Head());
    EXPECT_EQ(after.state(), before.state());
    return anc ? *anc : AUMHash{};
  }
};

using Stores = ::testing::Types<MemStore, FSStore>;
TYPED_TEST_SUITE(Compaction, Stores);

TYPED_TEST(Compaction, OldChain) {
  this->Commit(this->h.Range(99, 0));
  this->s.clock.Advance(30 * Day);
  EXPECT_EQ(this->CompactKeepingResolution(), this->h.byPos[30].Hash());
  EXPECT_EQ(this->Stored(), this->Positions(30, 0));
  EXPECT_EQ(this->st().LastActiveAncestor().value(), this->h.byPos[30].Hash());
  // A second run purges nothing more.
  EXPECT_EQ(this->CompactKeepingResolution(), this->h.byPos[30].Hash());
  EXPECT_EQ(this->Stored(), this->Positions(30, 0));
}

TYPED_TEST(Compaction, YoungCheckpoint) {
  this->Commit(this->h.Range(99, 41));
  this->s.clock.Advance(29 * Day);
  this->Commit(this->h.Range(40, 0));
  this->s.clock.Advance(Day);
  EXPECT_EQ(this->CompactKeepingResolution(), this->h.byPos[60].Hash());
  EXPECT_EQ(this->Stored(), this->Positions(60, 0));
}

TYPED_TEST(Compaction, SideBranches) {
  this->Commit(this->h.Range(99, 0));
  const AUM old50 = this->h.Branch(50, 1), at5 = this->h.Branch(5, 2);
  this->Commit({old50, at5});
  this->s.clock.Advance(29 * Day);
  const AUM young45 = this->h.Branch(45, 3);
  this->Commit({young45});
  this->s.clock.Advance(Day);
  EXPECT_EQ(this->CompactKeepingResolution(), this->h.byPos[60].Hash());
  std::set<AUMHash> want = this->Positions(60, 0);
  want.insert(young45.Hash());
  want.insert(at5.Hash());
  EXPECT_EQ(this->Stored(), want);
}

TYPED_TEST(Compaction, Errors) {
  this->Commit(this->h.Range(99, 70));
  EXPECT_EQ(Msg(Compact(this->st(), AUMHash{}, {0, Duration(0)}, this->s.clock).err()),
            "opts.MinChain must be set");
  EXPECT_EQ(Msg(Compact(this->st(), AUMHash{}, {1, Duration(0)}, this->s.clock).err()),
            "opts.MinAge must be set");
  Result<AUMHash> r = Compact(this->st(), this->h.byPos[0].Hash(), Opts, this->s.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.err()).rfind("marking active chain: ", 0), 0u);
  EXPECT_TRUE(Is(r.err(), ErrNotFound()));
  EXPECT_EQ(this->Stored().size(), 30u);
  // A short chain keeps everything and records its genesis.
  this->s.clock.Advance(30 * Day);
  EXPECT_EQ(Compact(this->st(), this->h.byPos[80].Hash(), Opts, this->s.clock).value(),
            this->h.byPos[99].Hash());
  EXPECT_EQ(this->Stored().size(), 30u);
}

// A store whose oldest update is a checkpoint naming a parent it never held: nothing to purge,
// and the unstored parent is not sent to the purge.
TYPED_TEST(Compaction, UnstoredParentOfOldest) {
  std::vector<AUM> v = this->h.Range(60, 0);
  this->Commit(v);
  this->s.clock.Advance(30 * Day);
  EXPECT_EQ(this->CompactKeepingResolution(), this->h.byPos[30].Hash());
  EXPECT_EQ(this->Stored(), this->Positions(30, 0));
  // After compaction a peer at the new oldest ancestor still gets what it lacks.
  Authority a = Authority::Open(this->st()).value();
  SyncOffer remote{this->h.byPos[30].Hash(), {this->h.byPos[30].Hash()}};
  EXPECT_EQ(a.MissingAUMs(this->st(), remote).value().size(), 30u);
}

}  // namespace
}  // namespace hollin::vka

namespace hollin::vka {
namespace {

// Randomly grown chains with forks and checkpoints, compacted now and then: resolution gives
// the same head and state before and after, and the authority keeps working afterwards.
TYPED_TEST(Compaction, RandomGrowthKeepsResolution) {
  for (uint32_t seed = 1; seed <= 3; seed++) {
    std::mt19937 rng(seed);
    TypeParam store;
    CompactableChonk& st = store.get();
    FakeClock& clock = store.clock;
    vkatest::Lock lock(2);
    Authority a = Authority::Bootstrap(st, lock.genesis).value();
    std::vector<AUM> recent{lock.genesis};
    for (int step = 1; step <= 160; step++) {
      AUM next;
      const key::NLPrivate& by = lock.keys[rng() % 2];
      if (rng() % 8 == 0 && recent.size() > 2) {
        const AUM& parent = recent[recent.size() - 2 - rng() % std::min<size_t>(recent.size() - 1, 8)];
        next = lock.UpdateVotes(parent, lock.keys[1].KeyID(), 1 + rng() % 3, by);
      } else if (step % 10 == 0) {
        next = lock.Checkpoint(a.HeadAUM(), a.state(), by);
      } else {
        next = lock.NoOp(a.HeadAUM(), by);
      }
      ASSERT_FALSE(a.Inform(st, std::vector<AUM>{next})) << seed << " step " << step;
      recent.push_back(a.HeadAUM());
      if (recent.size() > 16) recent.erase(recent.begin());
      clock.Advance(std::chrono::hours(rng() % 48));
      if (step % 20 == 0) {
        Authority before = Authority::Open(st).value();
        ASSERT_FALSE(a.Compact(st, {8, 2 * Day}, clock)) << seed << " step " << step;
        Authority after = Authority::Open(st).value();
        EXPECT_EQ(after.Head(), before.Head()) << seed << " step " << step;
        EXPECT_EQ(after.state(), before.state()) << seed << " step " << step;
        EXPECT_EQ(after.OldestAncestor(), a.OldestAncestor());
        const AUMHash oldest = a.OldestAncestor().Hash();
        Result<std::vector<AUM>> missing = a.MissingAUMs(st, SyncOffer{oldest, {oldest}});
        EXPECT_TRUE(missing) << Msg(missing.err());
      }
    }
  }
}

}  // namespace
}  // namespace hollin::vka
