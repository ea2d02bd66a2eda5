// The store contract, typed over both stores, and the file store's own format and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "vka/chonk.h"
#include "vka/fs.h"
#include "fixture.h"

namespace hollin::vka {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string Msg(const Error& e) { return e ? e.Message() : ""; }

// Sorting lets lists be compared whatever order the store returns. Duplicates are kept, so an
// update listed twice still fails a comparison.
std::vector<AUMHash> Hashes(const std::vector<AUM>& v) {
  std::vector<AUMHash> out;
  for (const AUM& a : v) out.push_back(a.Hash());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<AUMHash> Sorted(std::vector<AUMHash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A genesis and children that differ by their votes, so each has its own hash.
struct Chain {
  // Must be declared before `genesis`, whose initializer uses it.
  key::NLPrivate k = key::NewNLPrivate();
  AUM genesis = Genesis({KeyOf(k)});
  // The result is unsigned; the stores in these tests take it as it is. Within one Chain, the same
  // parent and n give the same update again.
  AUM Kid(const AUM& parent, uint64_t n) const {
    AUM a = Child(parent, AUMKind::UpdateKey);
    a.KeyID = k.KeyID();
    a.Votes = n;
    return a;
  }
};

struct MemStore {
  FakeClock clock;
  // Members are built in declaration order: dc points at clock and store is built from dc, so this
  // order must stay.
  cvtime::DefaultClock dc{&clock};
  Mem store{dc};
  CompactableChonk& get() { return store; }
  void Advance(Duration d) { clock.Advance(d); }
};

struct FSStore {
  FakeClock clock;
  fs::path dir = TempDir("contract");
  std::unique_ptr<FS> store = ChonkDir((dir / "base").string(), clock).value();
  // Each instance has its own temporary directory, removed here so that tests leave no records
  // behind.
  ~FSStore() { fs::remove_all(dir); }
  CompactableChonk& get() { return *store; }
  void Advance(Duration d) { clock.Advance(d); }
};

// Runs each test body once per store type. A new store type needs get() for the interface and
// Advance() to move the clock its commit times come from.
template <class S>
class Contract : public ::testing::Test {
 protected:
  S s;
  Chain c;
  CompactableChonk& st() { return s.get(); }
};

using Stores = ::testing::Types<MemStore, FSStore>;
TYPED_TEST_SUITE(Contract, Stores);

TYPED_TEST(Contract, Empty) {
  // The explicit this-> is required: in a typed test the fixture is a dependent base class, so its
  // members are not found by plain name.
  CompactableChonk& st = this->st();
  EXPECT_TRUE(st.Heads().value().empty());
  EXPECT_TRUE(st.AllAUMs().value().empty());
  EXPECT_TRUE(st.ChildAUMs(AUMHash{}).value().empty());
  // Looking up one unknown hash is ErrNotFound, while the listing calls above succeed with an
  // empty list. ErrNotFound also matches ENOENT, so callers can test for either.
  EXPECT_EQ(st.AUM(AUMHash{}).err(), ErrNotFound());
  EXPECT_EQ(st.CommitTime(AUMHash{}).err(), ErrNotFound());
  EXPECT_TRUE(Is(ErrNotFound(), ErrnoErr(ENOENT)));
  // An ancestor that was never set is a success holding nullopt, not an error.
  EXPECT_EQ(st.LastActiveAncestor().value(), std::nullopt);
}

TYPED_TEST(Contract, CommitHeadsChildren) {
  CompactableChonk& st = this->st();
  const Chain& c = this->c;
  const AUM a = c.Kid(c.genesis, 1), b = c.Kid(c.genesis, 2);
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{a}));
  // The genesis stops being a head as soon as it has a stored child.
  EXPECT_EQ(Hashes(st.Heads().value()), (std::vector<AUMHash>{a.Hash()}));
  // Without this step a and b could share a commit time, and the strict comparison of whole
  // seconds below would fail.
  this->s.Advance(std::chrono::seconds(10));
  // The same update twice in one commit is accepted and stored once: genesis, a and b make the 3
  // counted below.
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{b, b}));
  EXPECT_EQ(Hashes(st.Heads().value()), Sorted({a.Hash(), b.Hash()}));
  EXPECT_EQ(Hashes(st.ChildAUMs(c.genesis.Hash()).value()), Sorted({a.Hash(), b.Hash()}));
  EXPECT_EQ(st.AllAUMs().value().size(), 3u);
  EXPECT_EQ(st.AUM(a.Hash()).value(), a);
  EXPECT_GT(st.CommitTime(b.Hash()).value().Unix(), st.CommitTime(a.Hash()).value().Unix());

  // Purging a parent hides it but its children stay listed.
  const std::vector<AUMHash> purge{c.genesis.Hash()};
  ASSERT_FALSE(st.PurgeAUMs(purge));
  EXPECT_EQ(st.AUM(c.genesis.Hash()).err(), ErrNotFound());
  EXPECT_EQ(st.CommitTime(c.genesis.Hash()).err(), ErrNotFound());
  // The child listing does not depend on the parent being stored, so a and b are still found under
  // the purged genesis hash.
  EXPECT_EQ(Hashes(st.ChildAUMs(c.genesis.Hash()).value()), Sorted({a.Hash(), b.Hash()}));
  EXPECT_EQ(Sorted(st.AllAUMs().value()), Sorted({a.Hash(), b.Hash()}));
  // Purging a head brings back... nothing here: its parent is purged. Purge b: a alone.
  const std::vector<AUMHash> purgeB{b.Hash()};
  ASSERT_FALSE(st.PurgeAUMs(purgeB));
  EXPECT_EQ(Hashes(st.Heads().value()), (std::vector<AUMHash>{a.Hash()}));
  ASSERT_FALSE(st.PurgeAUMs(std::vector<AUMHash>{a.Hash()}));
  EXPECT_TRUE(st.Heads().value().empty());
  // Committing again brings an update back.
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  // The purged children a and b no longer count against the genesis, so it is a head again.
  EXPECT_EQ(Hashes(st.Heads().value()), (std::vector<AUMHash>{c.genesis.Hash()}));
}

// Heads depend on which children are present now: purging the only child makes its stored parent a
// head again.
TYPED_TEST(Contract, PurgedHeadRestoresParent) {
  CompactableChonk& st = this->st();
  const Chain& c = this->c;
  const AUM a = c.Kid(c.genesis, 1);
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{c.genesis, a}));
  ASSERT_FALSE(st.PurgeAUMs(std::vector<AUMHash>{a.Hash()}));
  EXPECT_EQ(Hashes(st.Heads().value()), (std::vector<AUMHash>{c.genesis.Hash()}));
}

TYPED_TEST(Contract, AncestorAndRemoveAll) {
  CompactableChonk& st = this->st();
  AUMHash h;
  h.b[0] = 7;
  ASSERT_FALSE(st.SetLastActiveAncestor(h));
  // Changing h after the call shows that the store kept its own value: it must still answer 7.
  h.b[0] = 8;
  EXPECT_EQ(st.LastActiveAncestor().value()->b[0], 7);
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{this->c.genesis}));
  ASSERT_FALSE(st.RemoveAll());
  EXPECT_EQ(st.LastActiveAncestor().value(), std::nullopt);
  EXPECT_EQ(st.AUM(this->c.genesis.Hash()).err(), ErrNotFound());
  // RemoveAll clears the records and the ancestor but leaves the store usable. A later commit
  // starts from nothing, hence the single update.
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{this->c.genesis}));
  EXPECT_EQ(st.AllAUMs().value().size(), 1u);
}

// Readers and a committer at once: every read sees whole states (run under TSan too).
TYPED_TEST(Contract, ConcurrentReadersAndCommitter) {
  CompactableChonk& st = this->st();
  const Chain& c = this->c;
  ASSERT_FALSE(st.CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  std::vector<AUM> chain{c.genesis};
  // Each update extends the last one, so the chain is linear and has exactly one head after every
  // commit. The readers rely on that: a count of 0 or 2 would mean a half-applied commit was
  // visible.
  for (uint64_t i = 1; i <= 30; i++) chain.push_back(c.Kid(chain.back(), i));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<std::vector<AUM>> heads = st.Heads();
        if (!heads || heads->size() != 1) bad++;
        Result<std::vector<AUMHash>> all = st.AllAUMs();
        if (!all || all->empty()) bad++;
        if (!st.AUM(c.genesis.Hash())) bad++;
      }
    });
  }
  for (size_t i = 1; i < chain.size(); i++) {
    // One update per commit, so the head moves 30 times while the readers run.
    ASSERT_FALSE(st.CommitVerifiedAUMs(std::span(chain).subspan(i, 1)));
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Hashes(st.Heads().value()), (std::vector<AUMHash>{chain.back().Hash()}));
}

// ---- the file store ----

class FSTest : public ::testing::Test {
 protected:
  FakeClock clock;
  fs::path dir = TempDir("fs");
  std::string base = (dir / "base").string();
  std::unique_ptr<FS> st = ChonkDir(base, clock).value();
  Chain c;
  ~FSTest() override { fs::remove_all(dir); }

  // A record lives in a shard directory named after the first two characters of its hash text:
  // "ABCD..." is at base/AB/ABCD...
  fs::path RecordPath(const AUMHash& h) const {
    const std::string t = h.String();
    return fs::path(base) / t.substr(0, 2) / t;
  }
  // A file that cannot be opened reads as empty bytes, not as a failure.
  static Bytes Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Writes around the store, replacing the old content. The parent directory must exist, since
  // ofstream does not create it.
  static void Write(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

TEST_F(FSTest, ChonkDir) {
  const fs::path nested = dir / "a" / "b" / "c";
  EXPECT_TRUE(ChonkDir(nested.string(), clock));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ChonkDir(nested.string(), clock));
  Write(dir / "file", Bytes{1});
  Result<std::unique_ptr<FS>> f = ChonkDir((dir / "file").string(), clock);
  ASSERT_FALSE(f);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(Msg(f.err()).rfind("creating chonk root dir: ", 0), 0u) << Msg(f.err());
  EXPECT_TRUE(Is(f.err(), ErrnoErr(ENOTDIR)));
}

TEST_F(FSTest, RecordBytes) {
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  const Bytes rec = Read(RecordPath(c.genesis.Hash()));
  const Bytes aum = c.genesis.Serialize();
  // The record is a CBOR map: 2 bytes for the map header and key 2, the serialized update, 2 bytes
  // for key 3 and the integer's type byte, then 4 bytes of time.
  ASSERT_EQ(rec.size(), 2 + aum.size() + 2 + 4);
  EXPECT_EQ(rec[0], 0xA2);
  EXPECT_EQ(rec[1], 0x02);
  EXPECT_TRUE(std::equal(aum.begin(), aum.end(), rec.begin() + 2));
  const size_t t = 2 + aum.size();
  EXPECT_EQ(HexEncode(std::span(rec).subspan(t, 6)), "031a6553f100") << "Unix 1700000000";

  clock.Advance(std::chrono::hours(1));
  ASSERT_FALSE(st->PurgeAUMs(std::vector<AUMHash>{c.genesis.Hash()}));
  const Bytes purged = Read(RecordPath(c.genesis.Hash()));
  EXPECT_EQ(purged[0], 0xA3);
  // The purge adds a third entry, so the header goes from A2 to A3. Key 4 holds the purge time:
  // 6553ff10 is 6553f100 plus 0xe10, or 3600 seconds, the hour just advanced.
  EXPECT_EQ(HexEncode(std::span(purged).subspan(t, 12)), "031a6553f100041a6553ff10");
  // A second purge leaves the file as it is.
  clock.Advance(std::chrono::hours(1));
  ASSERT_FALSE(st->PurgeAUMs(std::vector<AUMHash>{c.genesis.Hash()}));
  EXPECT_EQ(Read(RecordPath(c.genesis.Hash())), purged);
  // A new commit clears the purge and keeps the first creation time.
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  // Byte equality with the first record shows that key 4 is gone and key 3 still says 1700000000,
  // though the clock is now two hours later.
  EXPECT_EQ(Read(RecordPath(c.genesis.Hash())), rec);

  // An independent decoder reads the purged record. This part is skipped where Python lacks the
  // module; a failed assert gives a nonzero exit status.
  if (PythonHas("cbor2")) {
    Write(dir / "purged.cbor", purged);
    const std::string cmd = std::string(Python) +
                            " -c 'import cbor2,sys; d=cbor2.loads(open(sys.argv[1],\"rb\").read());"
                            " assert sorted(d)==[2,3,4] and d[2][1]==5, d' '" +
                            (dir / "purged.cbor").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST_F(FSTest, PurgeErrorsAndCommitTime) {
  Result<Time> none = st->CommitTime(c.genesis.Hash());
  EXPECT_EQ(none.err(), ErrNotFound());
  Error err = st->PurgeAUMs(std::vector<AUMHash>{c.genesis.Hash()});
  ASSERT_TRUE(err);
  // Purging an unknown hash is an error, not a no-op. The message gives the index in the request
  // and the hex of the hash's text form, not of its raw bytes.
  EXPECT_EQ(Msg(err).rfind("reading 0 (" + HexEncode(c.genesis.Hash().String()) + "): ", 0), 0u) << Msg(err);
  EXPECT_TRUE(Is(err, ErrnoErr(ENOENT)));
  // A record without a creation time reports the file's modification time.
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  // CreatedUnix is left unset, so CommitTime has to fall back to the file. That time comes from
  // the real file system, not from the fake clock, hence the stat.
  fsHashInfo bare;
  bare.AUM = c.genesis;
  Write(RecordPath(c.genesis.Hash()), bare.Serialize());
  struct stat sb;
  ASSERT_EQ(::stat(RecordPath(c.genesis.Hash()).c_str(), &sb), 0);
  EXPECT_EQ(st->CommitTime(c.genesis.Hash()).value().Unix(), sb.st_mtim.tv_sec);
}

TEST_F(FSTest, IgnoresStrayFiles) {
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  const fs::path shard = RecordPath(c.genesis.Hash()).parent_path();
  Write(shard / "notes.txt", Bytes{1});
  // A leftover with a record's name plus a suffix. It is empty, so reading it as a record would
  // make Heads fail.
  Write(shard / (c.genesis.Hash().String() + ".tmp123"), Bytes{});
  Write(fs::path(base) / "notes.txt", Bytes{1});
  EXPECT_EQ(Hashes(st->Heads().value()), (std::vector<AUMHash>{c.genesis.Hash()}));
}

TEST_F(FSTest, ChildrenInTextOrder) {
  std::vector<AUM> kids;
  for (uint64_t i = 1; i <= 5; i++) kids.push_back(c.Kid(c.genesis, i));
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  ASSERT_FALSE(st->CommitVerifiedAUMs(kids));
  std::vector<std::string> texts;
  // Taken as returned, not through Hashes, which would sort the list and hide a wrong order.
  const std::vector<AUM> got = st->ChildAUMs(c.genesis.Hash()).value();
  for (const AUM& a : got) texts.push_back(a.Hash().String());
  EXPECT_EQ(texts.size(), 5u);
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end())) << testing::PrintToString(texts);
}

// Damage of every kind is an error naming the file, never an empty answer; healthy records
// still read, and repairing the file restores everything.
TEST_F(FSTest, DamagedStore) {
  const AUM a = c.Kid(c.genesis, 1);
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis, a}));
  const fs::path victim = RecordPath(a.Hash());
  const Bytes good = Read(victim);
  // A shard that is not the record's own, whatever its hash's first two letters are.
  const std::string wrongShard = victim.parent_path().filename() == "ZZ" ? "YY" : "ZZ";
  // A well-formed record of a different update: it decodes, so only a check against the file name
  // can reject it.
  fsHashInfo other;
  other.AUM = c.Kid(c.genesis, 99);
  other.CreatedUnix = 1;

  struct Case {
    std::string what;
    std::function<void()> damage;
    std::function<void()> repair;
  };
  const std::vector<Case> cases = {
      {"truncated", [&] { Write(victim, Bytes(good.begin(), good.begin() + 20)); }, [] {}},
      {"empty", [&] { Write(victim, Bytes{}); }, [] {}},
      {"garbage", [&] { Write(victim, Bytes{0xFF, 0x00, 0x13}); }, [] {}},
      {"another record", [&] { Write(victim, other.Serialize()); }, [] {}},
      {"wrong shard",
       [&] {
         fs::create_directories(fs::path(base) / wrongShard);
         fs::rename(victim, fs::path(base) / wrongShard / victim.filename());
       },
       [&] { fs::remove_all(fs::path(base) / wrongShard); }},
      {"directory in place",
       [&] {
         // The file has to go first, since a directory cannot be created over it. The repair
         // removes that directory so that Write can open a file there again.
         fs::remove(victim);
         fs::create_directory(victim);
       },
       [&] { fs::remove(victim); }},
  };
  for (const Case& tc : cases) {
    tc.damage();
    // Every round opens a new FS on the damaged directory, so the answers come from what is on
    // disk and not from anything `st` may hold.
    auto fresh = ChonkDir(base, clock).value();
    Result<std::vector<AUM>> heads = fresh->Heads();
    ASSERT_FALSE(heads) << tc.what;
    EXPECT_NE(Msg(heads.err()).find(victim.filename().string()), std::string::npos)
        << tc.what << ": " << Msg(heads.err());
    EXPECT_FALSE(fresh->AllAUMs()) << tc.what;
    EXPECT_FALSE(fresh->ChildAUMs(c.genesis.Hash())) << tc.what;
    // In the wrong-shard case nothing is at the record's own path, so a direct lookup has no
    // damaged file to report. The listing calls above must still fail.
    if (tc.what != "wrong shard") {
      Result<AUM> r = fresh->AUM(a.Hash());
      ASSERT_FALSE(r) << tc.what;
      EXPECT_NE(r.err(), ErrNotFound()) << tc.what << ": damage is not absence";
      EXPECT_NE(Msg(r.err()).find(victim.string()), std::string::npos) << Msg(r.err());
    }
    EXPECT_EQ(fresh->AUM(c.genesis.Hash()).value(), c.genesis) << tc.what;
    tc.repair();
    // Runs after repair() has cleared the way. For the cases with an empty repair, this overwrite
    // is the whole repair.
    Write(victim, good);
    auto repaired = ChonkDir(base, clock).value();
    EXPECT_EQ(Hashes(repaired->Heads().value()), (std::vector<AUMHash>{a.Hash()})) << tc.what;
  }

  // One byte short of and one past the 32-byte hash: both must be refused, not padded or cut.
  for (size_t n : {31u, 33u}) {
    Write(fs::path(base) / "last_active_ancestor", Bytes(n, 1));
    Result<std::optional<AUMHash>> laa = st->LastActiveAncestor();
    ASSERT_FALSE(laa);
    EXPECT_NE(Msg(laa.err()).find("stored hash is of wrong length: " + std::to_string(n) + " != 32"),
              std::string::npos);
    EXPECT_NE(Msg(laa.err()).find("last_active_ancestor"), std::string::npos);
  }
}

TEST_F(FSTest, MismatchedRecord) {
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  const AUM a = c.Kid(c.genesis, 1);
  fsHashInfo wrong;
  wrong.AUM = c.genesis;
  fs::create_directories(RecordPath(a.Hash()).parent_path());
  // An intact genesis record under a's name. The lookup compares the hash of the content with the
  // file name and reports the hash it found.
  Write(RecordPath(a.Hash()), wrong.Serialize());
  EXPECT_EQ(Msg(st->AUM(a.Hash()).err()),
            RecordPath(a.Hash()).string() + ": AUM does not match file name hash " +
                c.genesis.Hash().String());
  EXPECT_EQ(Msg(st->Heads().err()).rfind("reading " + HexEncode(a.Hash().String()) + ": ", 0), 0u);
}

TEST_F(FSTest, RemovedBaseIsNotFound) {
  ASSERT_FALSE(st->CommitVerifiedAUMs(std::vector<AUM>{c.genesis}));
  ASSERT_FALSE(st->RemoveAll());
  EXPECT_EQ(st->AUM(c.genesis.Hash()).err(), ErrNotFound());
  // Once the base directory is gone, listing heads is an error, unlike an existing empty store,
  // which gives an empty list. The lookup of a single hash still reports plain absence.
  EXPECT_EQ(Msg(st->Heads().err()).rfind("reading prefix dirs: ", 0), 0u);
}

}  // namespace
}  // namespace hollin::vka
