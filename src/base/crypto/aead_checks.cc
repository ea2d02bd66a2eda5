/*
 * Checks an AEAD output buffer for length and overlap, and ends the process through Fatal when
 * either check fails.
 */
#include "base/crypto/aead_checks.h"

#include <functional>
#include <string>

#include "base/error.h"

namespace hollin::crypto::detail {

void CheckAEADOutput(std::string_view what, std::span<uint8_t> dst, size_t need,
                     std::span<const uint8_t> in) {
  if (dst.size() < need) Fatal(std::string(what) + ": output buffer too small");
  if (in.empty() || need == 0) return;
  const uint8_t* d = dst.data();
  const uint8_t* s = in.data();
  if (d == s) return;
  // std::less gives a total order over unrelated pointers.
  std::less<const uint8_t*> lt;
  // Ends are exclusive, so touching buffers pass: with in at address 100 and need 48, dst may
  // start at 52.
  bool disjoint = !lt(d, s + in.size()) || !lt(s, d + need);
  if (!disjoint) Fatal(std::string(what) + ": invalid buffer overlap");
}

}  // namespace hollin::crypto::detail
