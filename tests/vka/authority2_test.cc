// Key rotation and disablement by checkpoint, batch shapes, counted store calls, the file store
// under the authority, and sync against a compacted peer.
#include <gtest/gtest.h>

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

using vkatest::CountingStore;

AUM Signed(AUM a, const key::NLPrivate& k) {
  Sign(a, k);
  return a;
}

AUM Votes(const AUM& parent, const key::NLPrivate& target, uint64_t v, const key::NLPrivate& signer) {
  AUM a = Child(parent, AUMKind::UpdateKey);
  a.KeyID = target.KeyID();
  a.Votes = v;
  return Signed(a, signer);
}

TEST(AuthorityMore, KeyRotationAndDisablementByCheckpoint) {
  const key::NLPrivate old = key::NewNLPrivate(), fresh = key::NewNLPrivate();
  const auto oldSecret = DisablementValue(AsBytes("old secret"));
  const auto newSecret = DisablementValue(AsBytes("new secret"));
  AUM genesis = Genesis({KeyOf(old)});
  genesis.State->DisablementValues = {Bytes(oldSecret.begin(), oldSecret.end())};
  Sign(genesis, old);
  Mem st;
  Authority a = Authority::Bootstrap(st, genesis).value();
  EXPECT_TRUE(a.ValidDisablement(AsBytes("old secret")));

  AUM cp = Child(genesis, AUMKind::Checkpoint);
  cp.State = *genesis.State;
  cp.State->Keys = {KeyOf(fresh)};
  cp.State->DisablementValues = {Bytes(newSecret.begin(), newSecret.end())};
  Sign(cp, old);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{cp}));
  EXPECT_TRUE(a.ValidDisablement(AsBytes("new secret")));
  EXPECT_FALSE(a.ValidDisablement(AsBytes("old secret")));

  AUM byOld = Child(cp, AUMKind::NoOp);
  Sign(byOld, old);
  EXPECT_EQ(Msg(a.Inform(st, std::vector<AUM>{byOld})),
            "update 0 invalid: bad keyID on signature 0: key not found");
  AUM byFresh = Child(cp, AUMKind::NoOp);
  Sign(byFresh, fresh);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{byFresh}));

  AUM foreign = Child(byFresh, AUMKind::Checkpoint);
  foreign.State = *cp.State;
  foreign.State->StateID1 = 99;
  Sign(foreign, fresh);
  EXPECT_EQ(Msg(a.Inform(st, std::vector<AUM>{foreign})),
            "update 0 cannot be applied: checkpointed state has an incorrect stateID");
}

TEST(AuthorityMore, BatchShapesAndCountedCalls) {
  const key::NLPrivate k = key::NewNLPrivate(), k2 = key::NewNLPrivate();
  AUM genesis = Genesis({KeyOf(k), KeyOf(k2)});
  Sign(genesis, k);
  Mem mem;
  CountingStore st(mem);
  Authority a = Authority::Bootstrap(st, genesis).value();
  const AUM u1 = Votes(genesis, k2, 2, k), u2 = Votes(u1, k2, 3, k), u3 = Votes(u2, k2, 4, k);

  // Out of order: the first update's parent is neither stored nor earlier in the batch.
  Error err = a.Inform(st, std::vector<AUM>{u2, u1});
  EXPECT_EQ(Msg(err).rfind("update 0 computing state: ", 0), 0u) << Msg(err);

  // Extending the head: no chain recomputation, no walks.
  st.heads = st.children = 0;
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{u1, u2}));
  EXPECT_EQ(st.heads, 0);
  EXPECT_EQ(st.children, 0);
  // A stored update first, then a new one: recomputed once.
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{u2, u3}));
  EXPECT_EQ(st.heads, 1);
  EXPECT_EQ(a.Head(), u3.Hash());

  // An injected read error on a parent fails the walk instead of ending it.
  st.failRead = u1.Hash();
  err = Authority::Open(st).err();
  EXPECT_EQ(Msg(err).rfind("active chain: computing candidates: reading parent ", 0), 0u) << Msg(err);
  st.failRead.reset();

  // A fork below the head: the heavier branch wins after recomputation.
  const AUM side = Votes(u1, k2, 9, k2);  // k2 carries 2 votes at u1
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{side}));
  EXPECT_EQ(a.Head(), side.Hash());
}

// The same chain scenario on the file store, reopened from disk.
TEST(AuthorityMore, OnFS) {
  FakeClock clock;
  const fs::path dir = TempDir("authority");
  const key::NLPrivate k = key::NewNLPrivate(), k2 = key::NewNLPrivate();
  AUM genesis = Genesis({KeyOf(k), KeyOf(k2)});
  Sign(genesis, k);
  const AUM u1 = Votes(genesis, k2, 2, k);
  AUM rm = Child(u1, AUMKind::RemoveKey);
  rm.KeyID = k.KeyID();
  Sign(rm, k);
  const AUM noop = Signed(Child(u1, AUMKind::NoOp), k);
  {
    auto st = ChonkDir((dir / "s").string(), clock).value();
    Authority a = Authority::Bootstrap(*st, genesis).value();
    ASSERT_FALSE(a.Inform(*st, std::vector<AUM>{u1, noop}));
    ASSERT_FALSE(a.Inform(*st, std::vector<AUM>{rm}));
    EXPECT_EQ(a.Head(), rm.Hash()) << "remove-key wins at equal weight";
  }
  auto st = ChonkDir((dir / "s").string(), clock).value();
  Authority a = Authority::Open(*st).value();
  EXPECT_EQ(a.Head(), rm.Hash());
  EXPECT_FALSE(a.KeyTrusted(k.KeyID()));
  EXPECT_EQ(a.OldestAncestor(), genesis);
  fs::remove_all(dir);
}

// The remote compacted its store, so only a checkpoint of the local offer is known to it.
TEST(AuthorityMore, SyncWithCompactedPeer) {
  FakeClock clock;
  cvtime::DefaultClock dc(&clock);
  const key::NLPrivate k = key::NewNLPrivate();
  AUM genesis = Genesis({KeyOf(k)});
  Sign(genesis, k);
  Mem localSt(dc), remoteSt(dc);
  Authority local = Authority::Bootstrap(localSt, genesis).value();
  Authority remote = Authority::Bootstrap(remoteSt, genesis).value();
  std::vector<AUM> chain;
  AUM prev = genesis;
  for (int i = 1; i <= 40; i++) {
    AUM a = Child(prev, i == 5 ? AUMKind::Checkpoint : AUMKind::NoOp);
    if (i == 5) a.State = *genesis.State;
    Sign(a, k);
    chain.push_back(a);
    prev = a;
  }
  const AUM& c5 = chain[4];
  ASSERT_FALSE(local.Inform(localSt, std::span(chain).first(6)));  // up to the checkpoint + 1
  ASSERT_FALSE(remote.Inform(remoteSt, chain));
  clock.Advance(std::chrono::hours(24 * 30));
  ASSERT_FALSE(remote.Compact(remoteSt, {24, std::chrono::hours(24 * 14)}, clock));
  EXPECT_EQ(remote.OldestAncestor(), c5) << "compacted back to the checkpoint";
  // The local side forks off below the remote's head.
  AUM fork = Child(chain[5], AUMKind::UpdateKey);
  fork.KeyID = k.KeyID();
  fork.Votes = 2;
  Sign(fork, k);
  ASSERT_FALSE(local.Inform(localSt, std::vector<AUM>{fork}));

  const SyncOffer lo = local.GetSyncOffer(localSt).value();
  EXPECT_EQ(lo.Ancestors, (std::vector<AUMHash>{c5.Hash(), genesis.Hash()}));
  std::vector<AUM> forLocal = remote.MissingAUMs(remoteSt, lo).value();
  EXPECT_EQ(forLocal.size(), 35u) << "everything after the shared checkpoint";
  std::vector<AUM> forRemote = local.MissingAUMs(localSt, remote.GetSyncOffer(remoteSt).value()).value();
  ASSERT_FALSE(local.Inform(localSt, forLocal));
  ASSERT_FALSE(remote.Inform(remoteSt, forRemote));
  if (local.Head() != remote.Head()) {
    const SyncOffer lo2 = local.GetSyncOffer(localSt).value();
    std::vector<AUM> more = remote.MissingAUMs(remoteSt, lo2).value();
    if (!more.empty()) {
      ASSERT_FALSE(local.Inform(localSt, more));
    }
  }
  EXPECT_EQ(local.Head(), remote.Head());
}

}  // namespace
}  // namespace hollin::vka
