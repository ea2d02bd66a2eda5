/*
 * Runs one Argon2i computation by filling libargon2's context structure, leaving the checks on
 * costs and minimum lengths to the library and turning its return code into an Error.
 */
#include "base/crypto/argon2.h"

#include <argon2.h>

#include <cstdint>
#include <limits>
#include <string>

namespace hollin::crypto {

namespace {

// libargon2 takes non-const pointers; with the default flags it only reads the inputs.
uint8_t* In(std::span<const uint8_t> b) { return const_cast<uint8_t*>(b.data()); }

// The context holds 32-bit lengths. Unchecked, a salt of 2^32 + 8 bytes would be cast to a length
// of 8.
bool Fits(std::span<const uint8_t> b) { return b.size() <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

Error Argon2i(std::span<uint8_t> out, std::span<const uint8_t> password,
              std::span<const uint8_t> salt, const Argon2Params& params,
              std::span<const uint8_t> secret, std::span<const uint8_t> associatedData) {
  if (!Fits(out) || !Fits(password) || !Fits(salt) || !Fits(secret) || !Fits(associatedData)) {
    return NewError("argon2: input too long");
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = uint32_t(out.size());
  ctx.pwd = In(password);
  ctx.pwdlen = uint32_t(password.size());
  ctx.salt = In(salt);
  ctx.saltlen = uint32_t(salt.size());
  ctx.secret = In(secret);
  ctx.secretlen = uint32_t(secret.size());
  ctx.ad = In(associatedData);
  ctx.adlen = uint32_t(associatedData.size());
  ctx.t_cost = params.timeCost;
  ctx.m_cost = params.memoryKiB;
  // The lane count is an input to the hash, so another parallelism derives other bytes; threads
  // affects just how the lanes are computed. The defaults give each lane 32768 / 4 = 8192 KiB.
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_i);
  if (rc != ARGON2_OK) return NewError(std::string("argon2: ") + argon2_error_message(rc));
  return {};
}

}  // namespace hollin::crypto
