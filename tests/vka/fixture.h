// Small builders shared by the network-lock record tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "types/key/nl.h"
#include "types/key/node.h"
#include "vka/aum.h"
#include "vka/sig.h"

namespace hollin::vka::test {

inline constexpr const char* Python = "/usr/bin/python3";

inline Bytes Filled(size_t n, uint8_t b) { return Bytes(n, b); }

// Public is filled from KeyID(), the same bytes Direct puts in a signature's KeyID, so a record
// and the key it names agree.
inline Key KeyOf(const key::NLPrivate& p, uint64_t votes = 1) {
  Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = votes;
  k.Public = p.KeyID();
  return k;
}

// Set the other fields first, since the hash is taken from the record as it stands. Signatures are
// appended, so a second call with another key makes a twice-signed record.
inline void Sign(AUM& a, const key::NLPrivate& p) {
  std::vector<vkatype::Signature> s = p.SignAUM(a.SigHash()).value();
  a.Signatures.push_back(s[0]);
}

// A genesis checkpoint trusting keys, with one disablement value per secret byte.
inline AUM Genesis(const std::vector<Key>& keys, uint64_t id1 = 1, uint64_t id2 = 2) {
  AUM a;
  a.MessageKind = AUMKind::Checkpoint;
  State s;
  s.Keys = keys;
  s.DisablementValues = {Filled(32, 0xD1)};
  s.StateID1 = id1;
  s.StateID2 = id2;
  a.State = s;
  return a;
}

// The parent's hash is copied now, so finish and sign the parent first; later changes to it do not
// reach the child.
inline AUM Child(const AUM& parent, AUMKind kind) {
  AUM a;
  a.MessageKind = kind;
  const AUMHash h = parent.Hash();
  a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
  return a;
}

inline NodeKeySignature Direct(const key::NLPrivate& signer, const key::NodePublic& node,
                               const Bytes& wrapping = {}) {
  NodeKeySignature s;
  s.SigKind = SigKind::Direct;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = wrapping;
  const auto h = s.SigHash();
  s.Signature = signer.SignNKS(h).value();
  return s;
}

// KeyID stays empty, as the authorizing key is looked up through nested. To verify, wrapper must
// be the key that nested names in WrappingPubkey.
inline NodeKeySignature Rotation(const key::NLPrivate& wrapper, const key::NodePublic& node,
                                 NodeKeySignature nested) {
  NodeKeySignature s;
  s.SigKind = SigKind::Rotation;
  s.Pubkey = node.MarshalBinary();
  s.Nested = std::move(nested);
  const auto h = s.SigHash();
  s.Signature = wrapper.SignNKS(h).value();
  return s;
}

inline std::filesystem::path TempDir(const std::string& name) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  std::filesystem::path dir = t != nullptr ? std::filesystem::path(t)
                                           : std::filesystem::temp_directory_path();
  static int serial = 0;  // one process may hold several at once
  // The first call, with name "kill" in process 412, gives vka-kill-412-1. Leftovers under a
  // reused process ID are removed next, so the directory starts empty; the caller deletes it
  // afterwards.
  dir /= "vka-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::filesystem::path SourcePath(const std::string& rel) {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  std::filesystem::path root = src != nullptr ? std::filesystem::path(src)
                                              : std::filesystem::path(__FILE__).parent_path() / "../..";
  return root / rel;
}

// modules lands inside a single-quoted shell word, so it must hold no quote. A missing interpreter
// also exits non-zero and gives false.
inline bool PythonHas(const std::string& modules) {
  std::string cmd = std::string(Python) + " -c 'import " + modules + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace hollin::vka::test
