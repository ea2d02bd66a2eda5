/*
 * Runs an Authority against in-memory stores through its life: bootstrap, taking in updates,
 * choosing between forks, authorizing node keys, revoking keys after the fact and syncing with a
 * peer. The authority holds the current state while the store holds the updates, so Inform and the
 * sync calls are given the store that belongs to that authority, and reopening from the store has
 * to give the same head. A child is built from its signed parent, because the parent hash covers
 * the signatures. The chain tests call internal functions directly to reach the tie rules, parent
 * checks and walk limits.
 */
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

std::string Msg(const Error& e) { return e ? e.Message() : ""; }

// A lock with two trusted keys and helpers that build signed updates.
struct Lock {
  // New keys for each Lock give each one its own genesis, which the tests for separate chains and
  // failed sync rely on.
  key::NLPrivate k1 = key::NewNLPrivate(), k2 = key::NewNLPrivate();
  AUM genesis;
  Lock() {
    genesis = Genesis({KeyOf(k1), KeyOf(k2)});
    Sign(genesis, k1);
  }
  // An UpdateKey always targets k2 and sets tag + 1 votes, so tag 1 gives 2 votes and the default
  // gives 1. The signer's own weight comes from the state at the parent, not from this update.
  AUM Next(const AUM& parent, AUMKind kind, const key::NLPrivate& signer, uint64_t tag = 0) const {
    AUM a = Child(parent, kind);
    if (kind == AUMKind::UpdateKey) {
      a.KeyID = k2.KeyID();
      a.Votes = tag + 1;
    }
    if (kind == AUMKind::NoOp && tag != 0) a.Meta = {};  // no-ops differ by parent only
    Sign(a, signer);
    return a;
  }
};

TEST(Authority, OpenAndBootstrap) {
  Lock l;
  Mem empty;
  EXPECT_EQ(Msg(Authority::Open(empty).err()), "active chain: no chain candidates in AUM storage");

  Mem st;
  Authority a = Authority::Bootstrap(st, l.genesis).value();
  EXPECT_EQ(a.Head(), l.genesis.Hash());
  EXPECT_EQ(a.OldestAncestor(), l.genesis);
  EXPECT_EQ(st.LastActiveAncestor().value(), l.genesis.Hash());
  EXPECT_EQ(Msg(Authority::Bootstrap(st, l.genesis).err()), "vellchonk is not empty");

  Mem st2;
  AUM add = Child(l.genesis, AUMKind::AddKey);
  EXPECT_EQ(Msg(Authority::Bootstrap(st2, add).err()),
            "bootstrap AUMs must be checkpoint messages, got add-key");
  // The signature is genuine, but a genesis has to be signed by a key listed in its own state, and
  // only k1 is.
  AUM foreign = Genesis({KeyOf(l.k1)});
  Sign(foreign, l.k2);
  EXPECT_EQ(Msg(Authority::Bootstrap(st2, foreign).err()),
            "invalid bootstrap: bad keyID on signature 0: key not found");
  // Both refusals come before the first write, so the store is still empty.
  EXPECT_TRUE(st2.Heads().value().empty());

  Mem st3;
  AUM made;
  Authority c = Authority::Create(st3, *Genesis({KeyOf(l.k1)}).State, SignerOf(l.k1), &made).value();
  EXPECT_EQ(c.Head(), made.Hash());
  EXPECT_EQ(c.StateIDs(), std::make_pair(uint64_t{1}, uint64_t{2}));
}

TEST(Authority, Inform) {
  Lock l;
  Mem st;
  Authority a = Authority::Bootstrap(st, l.genesis).value();
  EXPECT_EQ(Msg(a.Inform(st, {})), "inform called with empty slice");

  const AUM u1 = l.Next(l.genesis, AUMKind::UpdateKey, l.k1, 1);
  const AUM u2 = l.Next(u1, AUMKind::UpdateKey, l.k2, 2);
  AUM bad = l.Next(u2, AUMKind::UpdateKey, l.k1, 3);
  // The bit is flipped after signing, so the update is well formed and fails at verification only.
  // The two good updates before it are dropped with it.
  bad.Signatures[0].Signature[5] ^= 1;
  std::vector<AUM> batch{u1, u2, bad};
  EXPECT_EQ(Msg(a.Inform(st, batch)), "update 2 invalid: signature 0: invalid signature");
  EXPECT_EQ(st.AllAUMs().value().size(), 1u) << "nothing committed";
  EXPECT_EQ(a.Head(), l.genesis.Hash());

  AUM orphan = Child(u2, AUMKind::NoOp);
  orphan.PrevAUMHash = Bytes(32, 9);
  Sign(orphan, l.k1);
  Error err = a.Inform(st, std::vector<AUM>{orphan});
  EXPECT_EQ(Msg(err).rfind("update 0 computing state: ", 0), 0u) << Msg(err);

  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{u1, u2}));
  EXPECT_EQ(a.Head(), u2.Hash());
  EXPECT_EQ(a.OldestAncestor(), l.genesis);
  EXPECT_EQ(a.state().GetKey(l.k2.KeyID())->Votes, 3u);

  // Already stored: recomputed, same answer.
  Authority again = a.InformIdempotent(st, std::vector<AUM>{u2}).value();
  EXPECT_EQ(again.Head(), a.Head());
  EXPECT_EQ(again.state(), a.state());

  // A fork at u1: at equal weight the remove-key branch wins whatever the hashes.
  AUM rm = Child(u1, AUMKind::RemoveKey);
  // k2 has 2 votes in the state at u1 and signs both u2 and this update, so the branches tie at 2
  // and the kind decides.
  rm.KeyID = l.k1.KeyID();
  Sign(rm, l.k2);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{rm}));
  EXPECT_EQ(a.Head(), rm.Hash());
  EXPECT_FALSE(a.KeyTrusted(l.k1.KeyID()));
  Authority reopened = Authority::Open(st).value();
  EXPECT_EQ(reopened.Head(), rm.Hash());
}

TEST(Chain, PickNextAUM) {
  Lock l;
  State s = *l.genesis.State;
  // k1 keeps one vote and k2 gets two, which gives the branches below weights 1 and 2.
  s.Keys[1].Votes = 2;
  auto mk = [&](AUMKind kind, std::vector<const key::NLPrivate*> signers, uint64_t tag) {
    AUM a = Child(l.genesis, kind);
    if (kind == AUMKind::RemoveKey) a.KeyID = l.k1.KeyID();
    if (kind == AUMKind::UpdateKey) {
      a.KeyID = l.k1.KeyID();
      a.Votes = tag;
    }
    for (auto* k : signers) Sign(a, *k);
    return a;
  };
  const AUM rm = mk(AUMKind::RemoveKey, {&l.k1}, 0);
  const AUM up1 = mk(AUMKind::UpdateKey, {&l.k1}, 1), up2 = mk(AUMKind::UpdateKey, {&l.k1}, 2);
  const AUM heavy = mk(AUMKind::UpdateKey, {&l.k2}, 3);
  const AUM twice = mk(AUMKind::UpdateKey, {&l.k1, &l.k1}, 4);
  // Weight decides first, then a remove-key, then the lower hash. The first two ties are tried in
  // both orders, because the result may not depend on how the candidates are listed.
  EXPECT_EQ(pickNextAUM(s, {up1, rm}), rm);
  EXPECT_EQ(pickNextAUM(s, {rm, up1}), rm);
  EXPECT_EQ(pickNextAUM(s, {up1, up2}), up1.Hash() < up2.Hash() ? up1 : up2);
  EXPECT_EQ(pickNextAUM(s, {up2, up1}), up1.Hash() < up2.Hash() ? up1 : up2);
  EXPECT_EQ(pickNextAUM(s, {rm, heavy}), heavy);
  EXPECT_EQ(pickNextAUM(s, {twice, rm}), rm) << "one key's two signatures count once";
}

TEST(Chain, AUMVerify) {
  Lock l;
  const State s = [&] {
    State x = *l.genesis.State;
    x.LastAUMHash = l.genesis.Hash();
    return x;
  }();
  AUM u = Child(l.genesis, AUMKind::NoOp);
  EXPECT_EQ(Msg(aumVerify(u, s, false)), "unsigned AUM");
  Sign(u, l.k1);
  AUM bad2 = u;
  Sign(bad2, l.k2);
  // The first signature stays valid, so this shows that one good signature does not excuse a bad
  // one.
  bad2.Signatures[1].Signature[0] ^= 1;
  EXPECT_EQ(Msg(aumVerify(bad2, s, false)), "signature 1: invalid signature");
  AUM stranger = Child(l.genesis, AUMKind::NoOp);
  Sign(stranger, key::NewNLPrivate());
  EXPECT_EQ(Msg(aumVerify(stranger, s, false)), "bad keyID on signature 0: key not found");
  State one = s;
  one.Keys.pop_back();
  AUM last = Child(l.genesis, AUMKind::RemoveKey);
  last.KeyID = l.k1.KeyID();
  Sign(last, l.k1);
  EXPECT_EQ(Msg(aumVerify(last, one, false)), "cannot remove the last key in the state");
  State other = s;
  other.LastAUMHash = AUMHash{};
  EXPECT_EQ(Msg(checkParent(u, other)),
            Sprintf("aum with parent %x cannot be applied to a state with parent %x",
                    l.genesis.Hash(), AUMHash{}));
}

// A straight chain: computeStateAt within and beyond the 2000-step walks.
TEST(Chain, IterationLimits) {
  Lock l;
  Mem st;
  std::vector<AUM> chain{l.genesis};
  // Entries 0 to 2001, genesis included. Reaching the genesis from entry 1999 visits 2000 updates
  // and just fits; from entry 2000 it takes 2001. The commit checks no signatures, so the no-ops
  // stay unsigned.
  for (int i = 0; i < 2001; i++) chain.push_back(Child(chain.back(), AUMKind::NoOp));
  ASSERT_FALSE(st.CommitVerifiedAUMs(chain));
  EXPECT_TRUE(computeStateAt(st, scanIterationLimit, chain[1999].Hash()));
  EXPECT_EQ(Msg(computeStateAt(st, scanIterationLimit, chain[2000].Hash()).err()),
            "iteration limit exceeded (2000)");
  EXPECT_EQ(Msg(computeStateAt(st, scanIterationLimit, chain[2001].Hash()).err()),
            "iteration limit exceeded (2000)");
  EXPECT_EQ(computeStateAt(st, scanIterationLimit, AUMHash{}).err(), ErrNotFound());
  Error err = Authority::Open(st).err();
  EXPECT_EQ(Msg(err).rfind("active chain: ", 0), 0u);
  EXPECT_NE(Msg(err).find("iteration limit exceeded (2000)"), std::string::npos) << Msg(err);
  AUM badGenesis;
  // An update without a parent can start a chain only if it yields a whole state, which a
  // remove-key does not.
  badGenesis.MessageKind = AUMKind::RemoveKey;
  badGenesis.KeyID = l.k1.KeyID();
  Mem st2;
  ASSERT_FALSE(st2.CommitVerifiedAUMs(std::vector<AUM>{badGenesis}));
  EXPECT_EQ(Msg(computeStateAt(st2, scanIterationLimit, badGenesis.Hash()).err()).rfind("invalid genesis update: {", 0), 0u);
}

TEST(Chain, MultipleDistinctChains) {
  Lock l;
  Lock other;
  Mem st;
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{l.genesis, other.genesis}));
  EXPECT_EQ(Msg(Authority::Open(st).err()),
            "active chain: computing ancestor: multiple distinct chains");
  ASSERT_FALSE(st.SetLastActiveAncestor(l.genesis.Hash()));
  // Neither walk passes the ancestor: the genesis are themselves the oldest.
  EXPECT_FALSE(Authority::Open(st));
  // One more update is enough to choose: the walk back from kid passes the recorded ancestor, the
  // walk from the other genesis does not.
  const AUM kid = l.Next(l.genesis, AUMKind::UpdateKey, l.k1);
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{kid}));
  EXPECT_EQ(Authority::Open(st).value().Head(), kid.Hash());
}

TEST(Authority, NodeKeyAuthorized) {
  Lock l;
  Mem st;
  const Authority a = Authority::Bootstrap(st, l.genesis).value();
  const key::NodePublic n = key::NewNode().Public();
  const key::NLPrivate wrap = key::NewNLPrivate();
  const NodeKeySignature direct = Direct(l.k1, n, wrap.KeyID());
  // The outer result says that the signature is valid; the empty optional inside says that there
  // was no rotation to report.
  EXPECT_FALSE(a.NodeKeyAuthorizedWithDetails(n, direct.Serialize()).value().has_value());
  const key::NodePublic n2 = key::NewNode().Public();
  // wrap is the key named in the direct signature, so it may sign the move to n2 without a trusted
  // key taking part again. The details list the node key that was replaced.
  auto details = a.NodeKeyAuthorizedWithDetails(n2, Rotation(wrap, n2, direct).Serialize()).value();
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->PrevNodeKeys, std::vector<key::NodePublic>{n});
  NodeKeySignature cred;
  cred.SigKind = SigKind::Credential;
  cred.KeyID = l.k1.KeyID();
  EXPECT_EQ(Msg(a.NodeKeyAuthorized(n, cred.Serialize())),
            "credential signatures cannot authorize nodes on their own");
  EXPECT_EQ(Msg(a.NodeKeyAuthorized(n, Direct(key::NewNLPrivate(), n).Serialize())),
            "key: key not found");
  EXPECT_EQ(Msg(a.NodeKeyAuthorized(n, Bytes{0x01})).rfind("unserialize: ", 0), 0u);
  // The signature is valid for n, so the node key it names is compared with the one asked about.
  EXPECT_EQ(Msg(a.NodeKeyAuthorized(n2, direct.Serialize())), "signature does not authorize nodeKey");
  std::vector<Key> keys = a.Keys();
  keys[0].Public[0] ^= 1;
  EXPECT_TRUE(a.KeyTrusted(l.k1.KeyID())) << "Keys returns copies";
}

TEST(Authority, RetroactiveRevocation) {
  Lock l;
  Mem st;
  Authority a = Authority::Bootstrap(st, l.genesis).value();
  const key::NLPrivate bad = key::NewNLPrivate();
  AUM add = Child(l.genesis, AUMKind::AddKey);
  add.Key = KeyOf(bad);
  Sign(add, l.k1);
  const AUM after = l.Next(add, AUMKind::UpdateKey, bad);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{add, after}));
  // add and after both have bad in their state, so the walk back ends at the genesis, where it is
  // not yet trusted.
  EXPECT_EQ(a.findParentForRewrite(st, {bad.KeyID()}, l.k1.KeyID()).value(), l.genesis.Hash());

  AUM rev;
  // A zero hash asks the method to find the fork point itself. Given a hash, as with add below, it
  // forks there and accepts a key that is not currently trusted.
  ASSERT_FALSE(a.MakeRetroactiveRevocation(st, {bad.KeyID()}, l.k1.KeyID(), AUMHash{}, rev));
  EXPECT_EQ(rev.Parent().first, l.genesis.Hash());
  EXPECT_EQ(rev.State->Keys.size(), 2u);
  EXPECT_EQ(Msg(a.MakeRetroactiveRevocation(st, {Bytes(32, 5)}, l.k1.KeyID(), AUMHash{}, rev)),
            "no provided key is currently trusted");
  EXPECT_FALSE(a.MakeRetroactiveRevocation(st, {Bytes(32, 5)}, l.k1.KeyID(), add.Hash(), rev));
  EXPECT_EQ(rev.Parent().first, add.Hash());
  EXPECT_EQ(Msg(a.MakeRetroactiveRevocation(st, {l.k1.KeyID(), l.k2.KeyID(), bad.KeyID()},
                                             l.k1.KeyID(), AUMHash{}, rev)),
            "cannot revoke all trusted keys");

  // Signed by both remaining keys, the recovery checkpoint outweighs the bad key's branch.
  ASSERT_FALSE(a.MakeRetroactiveRevocation(st, {bad.KeyID()}, l.k1.KeyID(), AUMHash{}, rev));
  // At the genesis each lock key has one vote, so this checkpoint weighs 2 against 1 for add,
  // which only k1 signed. Votes given to bad later in its branch do not count at the fork.
  Sign(rev, l.k1);
  Sign(rev, l.k2);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{rev}));
  EXPECT_EQ(a.Head(), rev.Hash());
  EXPECT_FALSE(a.KeyTrusted(bad.KeyID()));
}

// The exchange of the backend between two authorities on their own stores: offers each way,
// missing updates each way.
struct Side {
  // Declared before auth, since members are initialized in this order and Bootstrap writes to the
  // store.
  Mem st;
  std::optional<Authority> auth;
  explicit Side(const AUM& genesis) : auth(Authority::Bootstrap(st, genesis).value()) {}
  Authority* operator->() { return &*auth; }
};

Error SyncRound(Side& local, Side& remote) {
  return vkatest::SyncRound(*local.auth, local.st, *remote.auth, remote.st);
}

TEST(Sync, Converges) {
  Lock l;
  Side a(l.genesis), b(l.genesis);

  // Same head.
  EXPECT_FALSE(SyncRound(a, b));
  EXPECT_TRUE(a->MissingAUMs(a.st, b->GetSyncOffer(b.st).value()).value().empty());

  // One side behind.
  const AUM u1 = l.Next(l.genesis, AUMKind::UpdateKey, l.k1, 1);
  const AUM u2 = l.Next(u1, AUMKind::UpdateKey, l.k1, 2);
  ASSERT_FALSE(a->Inform(a.st, std::vector<AUM>{u1, u2}));
  ASSERT_FALSE(b->Inform(b.st, std::vector<AUM>{u1}));
  EXPECT_EQ(a->MissingAUMs(a.st, b->GetSyncOffer(b.st).value()).value(), std::vector<AUM>{u2});
  EXPECT_FALSE(SyncRound(a, b));
  EXPECT_EQ(a->Head(), b->Head());

  // Both extended on a fork.
  AUM fa = l.Next(u2, AUMKind::UpdateKey, l.k1, 10);
  // Weights come from the state after u2, where k2 has 2 + 1 = 3 votes and k1 has 1. The 12 votes
  // that fb itself sets play no part.
  AUM fb = l.Next(u2, AUMKind::UpdateKey, l.k2, 11);
  ASSERT_FALSE(a->Inform(a.st, std::vector<AUM>{fa}));
  ASSERT_FALSE(b->Inform(b.st, std::vector<AUM>{fb}));
  for (int round = 0; round < 2 && a->Head() != b->Head(); round++) EXPECT_FALSE(SyncRound(a, b));
  EXPECT_EQ(a->Head(), b->Head());
  EXPECT_EQ(a->Head(), fb.Hash()) << "k2 carries 3 votes after u2";

  // No intersection.
  Lock other;
  Side c(other.genesis);
  EXPECT_EQ(Msg(SyncRound(a, c)), "intersection: no intersection");
}

TEST(Sync, OfferShapeAndText) {
  Lock l;
  Mem st;
  Authority a = Authority::Bootstrap(st, l.genesis).value();
  const AUM u1 = l.Next(l.genesis, AUMKind::UpdateKey, l.k1, 1);
  AUM cp = Child(u1, AUMKind::Checkpoint);
  cp.State = *l.genesis.State;
  Sign(cp, l.k1);
  const AUM u2 = l.Next(cp, AUMKind::UpdateKey, l.k1, 2);
  const AUM u3 = l.Next(u2, AUMKind::UpdateKey, l.k1, 3);
  ASSERT_FALSE(a.Inform(st, std::vector<AUM>{u1, cp, u2, u3}));
  const SyncOffer offer = a.GetSyncOffer(st).value();
  EXPECT_EQ(offer.Head, u3.Hash());
  // u1 and u2 are left out: for this chain the list holds the checkpoint below the head and the
  // oldest update, newest first.
  EXPECT_EQ(offer.Ancestors, (std::vector<AUMHash>{cp.Hash(), l.genesis.Hash()}));
  auto [head, ancestors] = FromSyncOffer(offer);
  EXPECT_EQ(ToSyncOffer(head, ancestors).value(), offer);
  // Four base32 characters are 20 bits, which is 2 whole bytes.
  EXPECT_EQ(Msg(ToSyncOffer("AAAA", ancestors).err()),
            "head.UnmarshalText: vka.AUMHash.UnmarshalText: text wrong length: 2, want 32");
  ancestors[1] = "x";
  EXPECT_EQ(Msg(ToSyncOffer(head, ancestors).err()).rfind("ancestor[1].UnmarshalText: ", 0), 0u);
}

}  // namespace
}  // namespace hollin::vka
