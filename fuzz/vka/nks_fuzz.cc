// Node-key signatures from network maps and wrapped keys: decoding, re-encoding, the dump and
// verification against an arbitrary key never fail hard.
#include <cstddef>
#include <cstdint>

#include "vka/sig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hollin::vka::NodeKeySignature s;
  if (s.Unserialize(std::span<const uint8_t>(data, size))) return 0;
  const hollin::Bytes enc = s.Serialize();
  hollin::vka::NodeKeySignature t;
  if (t.Unserialize(enc) || !(t == s) || t.Serialize() != enc) __builtin_trap();
  (void)s.String();
  (void)s.rotationDetails();
  hollin::vka::Key k;
  k.Kind = hollin::vka::KeyKind::Key25519;
  k.Votes = 1;
  k.Public = s.KeyID;
  hollin::key::NodePublic node;
  if (!s.Pubkey.empty()) (void)node.UnmarshalBinary(s.Pubkey);
  (void)s.verifySignature(node, k);
  return 0;
}
