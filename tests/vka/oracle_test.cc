// The record encodings against an independent encoder (cbor2), hash (hashlib) and Ed25519
// verifier (python3-cryptography).
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/blake2s.h"
#include "base/json/json.h"
#include "fixture.h"

namespace hollin::vka {
namespace {

using namespace test;

// One row of the tab-separated file given to the Python script. enc, hash and sighash are hex of
// what the C++ code computed, and verify turns into the last column. Names must hold no tab or
// newline, or the columns would shift.
struct Line {
  std::string kind, name, json, enc, hash, sighash;
  bool verify;
};

// Builds records that hang together by parent hash and stores copies along the way, so one record
// can appear unsigned, signed once and signed twice.
std::vector<Line> AUMCases() {
  const key::NLPrivate k1 = key::NewNLPrivate(), k2 = key::NewNLPrivate(),
                       k3 = key::NewNLPrivate();
  std::vector<std::pair<std::string, AUM>> table;

  AUM genesis = Genesis({KeyOf(k1), KeyOf(k2, 2), KeyOf(k3, 4096)}, 23, UINT64_MAX);
  // The keys differ in length to pin the map order: plain string order gives aa, ab, b, while
  // CBOR's encoded order puts b (61 62) ahead of aa (62 61 61).
  genesis.State->Keys[0].Meta = {{"b", "1"}, {"aa", "2"}, {"ab", "3"}};
  table.push_back({"genesis unsigned, 3 keys", genesis});
  AUM signedGenesis = genesis;
  Sign(signedGenesis, k1);
  table.push_back({"genesis signed", signedGenesis});

  AUM add = Child(signedGenesis, AUMKind::AddKey);
  add.Key = KeyOf(key::NewNLPrivate(), 24);
  table.push_back({"add-key, no signature", add});
  Sign(add, k1);
  table.push_back({"add-key, 1 signature", add});
  Sign(add, k2);
  table.push_back({"add-key, 2 signatures", add});

  AUM remove = Child(add, AUMKind::RemoveKey);
  remove.KeyID = k3.KeyID();
  Sign(remove, k2);
  table.push_back({"remove-key", remove});

  AUM noop = Child(remove, AUMKind::NoOp);
  table.push_back({"no-op", noop});
  AUM noParent;
  noParent.MessageKind = AUMKind::NoOp;
  table.push_back({"no-op without parent", noParent});

  // These sit at the edges of CBOR's integer sizes: 23 fits in the first byte, 24 and 255 take one
  // more, 256 takes two, and 2^32 and UINT64_MAX take eight.
  const uint64_t ints[] = {0, 23, 24, 255, 256, uint64_t{1} << 32, UINT64_MAX};
  for (uint64_t v : ints) {
    AUM up = Child(noop, AUMKind::UpdateKey);
    up.KeyID = k1.KeyID();
    up.Votes = v;
    Sign(up, k1);
    table.push_back({"update-key votes " + std::to_string(v), up});
  }
  AUM meta = Child(noop, AUMKind::UpdateKey);
  meta.KeyID = k2.KeyID();
  meta.Meta = {{"ab", "x"}, {"b", "y"}, {"aa", "z"}};
  table.push_back({"update-key meta b/aa/ab", meta});

  AUM cp = Child(meta, AUMKind::Checkpoint);
  cp.State = genesis.State->Clone();
  cp.State->LastAUMHash = meta.Hash();  // invalid as a checkpoint, but encodes
  cp.State->DisablementValues.push_back(Filled(32, 0xD2));
  cp.State->StateID1 = 256;
  cp.State->StateID2 = 0;
  Sign(cp, k3);
  table.push_back({"checkpoint with parent", cp});

  // The parent and key ID are assigned but empty, unlike noParent above, where neither is set, so
  // both states get encoded.
  AUM invalidKinds;
  invalidKinds.MessageKind = static_cast<AUMKind>(255);
  invalidKinds.PrevAUMHash = Bytes{};
  invalidKinds.KeyID = Bytes{};
  table.push_back({"kind 255, empty parent and key ID", invalidKinds});

  std::vector<Line> out;
  for (auto& [name, a] : table) {
    Line l;
    l.kind = "aum";
    l.name = name;
    l.json = json::Marshal(a).value();
    l.enc = HexEncode(a.Serialize());
    l.hash = HexEncode(a.Hash().b);
    l.sighash = HexEncode(a.SigHash());
    // Records without a signature get "-" in the last column instead of "verify".
    l.verify = !a.Signatures.empty();
    out.push_back(l);
  }
  return out;
}

std::vector<Line> NKSCases() {
  const key::NLPrivate trusted = key::NewNLPrivate(), wrap = key::NewNLPrivate(),
                       cred = key::NewNLPrivate();
  const key::NodePublic n1 = key::NewNode().Public(), n2 = key::NewNode().Public();
  std::vector<std::pair<std::string, NodeKeySignature>> table;
  NodeKeySignature direct = Direct(trusted, n1);
  table.push_back({"direct", direct});
  NodeKeySignature directWrap = Direct(trusted, n1, wrap.KeyID());
  table.push_back({"direct with rotation key", directWrap});
  table.push_back({"rotation", Rotation(wrap, n2, directWrap)});
  // A credential has no Pubkey because it is bound to no node; WrappingPubkey names cred, whose
  // private half then signs for n2 below.
  NodeKeySignature credential;
  credential.SigKind = SigKind::Credential;
  credential.KeyID = trusted.KeyID();
  credential.WrappingPubkey = cred.KeyID();
  credential.Signature = trusted.SignNKS(credential.SigHash()).value();
  table.push_back({"credential", credential});
  NodeKeySignature byCred;
  // SignByCredential returns encoded bytes, so they are decoded to join the table. Unserialize
  // gives an error that is true on failure, hence EXPECT_FALSE.
  EXPECT_FALSE(byCred.Unserialize(SignByCredential(cred.Raw64(), credential, n2).value()));
  table.push_back({"signed by credential", byCred});

  std::vector<Line> out;
  for (auto& [name, s] : table) {
    Line l;
    l.kind = "nks";
    l.name = name;
    l.json = json::Marshal(s).value();
    l.enc = HexEncode(s.Serialize());
    l.hash = HexEncode(crypto::Blake2s256(s.Serialize()));
    l.sighash = HexEncode(s.SigHash());
    l.verify = true;
    out.push_back(l);
  }
  return out;
}

TEST(Oracle, RecordsAgainstCbor2) {
  if (!PythonHas("cbor2, cryptography")) {
    GTEST_SKIP() << Python << " lacks cbor2 or cryptography (python3-cbor2, python3-cryptography)";
  }
  std::vector<Line> lines = AUMCases();
  for (Line& l : NKSCases()) lines.push_back(l);
  const auto dir = TempDir("oracle");
  const auto in = dir / "records.tsv", out = dir / "out.txt";
  {
    // The inner scope closes the stream, so the rows are written out before the script opens the
    // file.
    std::ofstream f(in);
    for (const Line& l : lines) {
      f << l.kind << '\t' << l.name << '\t' << l.json << '\t' << l.enc << '\t' << l.hash << '\t'
        << l.sighash << '\t' << (l.verify ? "verify" : "-") << '\n';
    }
  }
  const std::string cmd = std::string(Python) + " '" + SourcePath("tests/vka/oracle.py").string() +
                          "' '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::string report((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report;
  // Exit code 0 alone would also fit a script that read no rows, so the count in its report must
  // match too.
  EXPECT_NE(report.find("checked " + std::to_string(lines.size()) + " cases"), std::string::npos)
      << report;
  std::filesystem::remove_all(dir);
}

// The fixed prefixes of a signed remove-key record and of a genesis checkpoint.
TEST(Oracle, Prefixes) {
  const key::NLPrivate k = key::NewNLPrivate();
  AUM genesis = Genesis({KeyOf(k)});
  // a3 opens a CBOR map of three pairs and f6 is the null parent; signing adds a fourth pair,
  // hence a4 below.
  EXPECT_EQ(HexEncode(genesis.Serialize()).substr(0, 12), "a3010502f605");
  Sign(genesis, k);
  EXPECT_EQ(HexEncode(genesis.Serialize()).substr(0, 12), "a4010502f605");
  AUM remove = Child(genesis, AUMKind::RemoveKey);
  remove.KeyID = k.KeyID();
  Sign(remove, k);
  const std::string hex = HexEncode(remove.Serialize());
  const std::string hash = HexEncode(genesis.Hash().b);
  // Offsets count hex digits, two per byte: 12 for the prefix, 64 for the parent hash up to 76, 6
  // for the key ID's header up to 82, and 64 for the key ID up to 146.
  EXPECT_EQ(hex.substr(0, 12), "a40102025820");
  EXPECT_EQ(hex.substr(12, 64), hash);
  EXPECT_EQ(hex.substr(76, 6), "045820");
  EXPECT_EQ(hex.substr(82 + 64, 12), "1781a2015820");
}

}  // namespace
}  // namespace hollin::vka
