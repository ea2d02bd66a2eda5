/*
 * Derives one, two or three 32-byte Noise outputs in a single BLAKE2s extract-then-expand pass:
 * the public overloads only gather their output spans, in order, into an array, and one shared
 * helper computes, hands out and wipes the blocks.
 */
#include "base/crypto/hkdf.h"

namespace hollin::crypto {

const Error& ErrHkdfTooLong() {
  // Allocated once and never deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static const Error& err = *new Error(NewError("hkdf: entropy limit reached"));
  return err;
}

namespace {

// All blocks go to a local buffer first, so outputs may alias the inputs.
void NoiseBlocks(std::span<const std::span<uint8_t, 32>> outs, std::span<const uint8_t> ck,
                 std::span<const uint8_t> ikm) {
  uint8_t t[3 * 32];
  // The extracted key is a temporary that lives until this whole condition is evaluated, so its
  // span holds throughout the expansion.
  if (HkdfExpand<Blake2s>(std::span<uint8_t>(t, 32 * outs.size()),
                          HkdfExtract<Blake2s>(ck, ikm).span(), {})) {
    Fatal("hkdf: noise output too long");  // cannot happen: at most 96 bytes
  }
  // With two outputs, bytes 0 to 31 go to the first and 32 to 63 to the second.
  for (size_t o = 0; o < outs.size(); o++) {
    for (size_t i = 0; i < 32; i++) outs[o][i] = t[32 * o + i];
  }
  Wipe(t);
}

}  // namespace

void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<const uint8_t> chainingKey,
               std::span<const uint8_t> inputKeyMaterial) {
  const std::span<uint8_t, 32> outs[] = {out1};
  NoiseBlocks(outs, chainingKey, inputKeyMaterial);
}

void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<uint8_t, 32> out2,
               std::span<const uint8_t> chainingKey, std::span<const uint8_t> inputKeyMaterial) {
  const std::span<uint8_t, 32> outs[] = {out1, out2};
  NoiseBlocks(outs, chainingKey, inputKeyMaterial);
}

void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<uint8_t, 32> out2,
               std::span<uint8_t, 32> out3, std::span<const uint8_t> chainingKey,
               std::span<const uint8_t> inputKeyMaterial) {
  const std::span<uint8_t, 32> outs[] = {out1, out2, out3};
  NoiseBlocks(outs, chainingKey, inputKeyMaterial);
}

}  // namespace hollin::crypto
