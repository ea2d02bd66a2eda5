// Ed25519 verification under rules libsodium does not offer (see ed25519.h): permissive point
// decoding and a cofactored check need point arithmetic of our own. Everything here handles
// public data only, so it is variable-time and written for clarity over speed.
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/crypto/ed25519.h"
#include "base/crypto/ed25519_permissive.h"
#include "base/crypto/sodium.h"

namespace hollin::crypto {

namespace {

// ---- GF(2^255 - 19) in five 51-bit limbs ----

using u128 = unsigned __int128;
constexpr uint64_t Mask51 = (uint64_t(1) << 51) - 1;

struct Fe {
  uint64_t v[5];
};

// Limbs stay below 2^52 between operations, which keeps every product sum of Mul within 128
// bits; one carry pass restores that after an addition or subtraction.
void Carry(Fe& a) {
  uint64_t c;
  c = a.v[0] >> 51, a.v[0] &= Mask51, a.v[1] += c;
  c = a.v[1] >> 51, a.v[1] &= Mask51, a.v[2] += c;
  c = a.v[2] >> 51, a.v[2] &= Mask51, a.v[3] += c;
  c = a.v[3] >> 51, a.v[3] &= Mask51, a.v[4] += c;
  c = a.v[4] >> 51, a.v[4] &= Mask51, a.v[0] += 19 * c;
}

Fe FeConst(uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

// The top bit is ignored and values from p up to 2^255 - 1 are accepted: they stand for their
// residues, which is the permissive decoding both rule sets share.
Fe FeFromBytes(const uint8_t* b) {
  uint64_t w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = 0;
    for (int j = 7; j >= 0; j--) w[i] = w[i] << 8 | b[8 * i + j];
  }
  return Fe{{w[0] & Mask51, (w[0] >> 51 | w[1] << 13) & Mask51, (w[1] >> 38 | w[2] << 26) & Mask51,
             (w[2] >> 25 | w[3] << 39) & Mask51, (w[3] >> 12) & Mask51}};
}

// The canonical encoding (fully reduced).
std::array<uint8_t, 32> FeToBytes(Fe a) {
  Carry(a);
  Carry(a);
  // a < 2^255 + small now; subtract p once when a >= p.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= Mask51;
  }
  a.v[4] &= Mask51;
  uint64_t w[4] = {a.v[0] | a.v[1] << 51, a.v[1] >> 13 | a.v[2] << 38, a.v[2] >> 26 | a.v[3] << 25,
                   a.v[3] >> 39 | a.v[4] << 12};
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[8 * i + j] = uint8_t(w[i] >> (8 * j));
  }
  return out;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + b.v[i];
  Carry(r);
  return r;
}

// a + 4p - b keeps every limb positive for carried inputs.
Fe Sub(const Fe& a, const Fe& b) {
  static constexpr uint64_t FourP[5] = {0x1FFFFFFFFFFFB4, 0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC,
                                        0x1FFFFFFFFFFFFC, 0x1FFFFFFFFFFFFC};
  Fe r;
  for (int i = 0; i < 5; i++) r.v[i] = a.v[i] + FourP[i] - b.v[i];
  Carry(r);
  return r;
}

Fe Neg(const Fe& a) { return Sub(FeConst(0), a); }

Fe Mul(const Fe& a, const Fe& b) {
  const uint64_t *x = a.v, *y = b.v;
  const uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = u128(x[0]) * y[0] + u128(x[1]) * y4 + u128(x[2]) * y3 + u128(x[3]) * y2 +
            u128(x[4]) * y1;
  u128 r1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(x[2]) * y4 + u128(x[3]) * y3 +
            u128(x[4]) * y2;
  u128 r2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(x[3]) * y4 +
            u128(x[4]) * y3;
  u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] +
            u128(x[4]) * y4;
  u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] +
            u128(x[4]) * y[0];
  r1 += uint64_t(r0 >> 51);
  r2 += uint64_t(r1 >> 51);
  r3 += uint64_t(r2 >> 51);
  r4 += uint64_t(r3 >> 51);
  Fe r{{uint64_t(r0) & Mask51, uint64_t(r1) & Mask51, uint64_t(r2) & Mask51,
        uint64_t(r3) & Mask51, uint64_t(r4) & Mask51}};
  u128 top = (r4 >> 51) * 19 + r.v[0];
  r.v[0] = uint64_t(top) & Mask51;
  r.v[1] += uint64_t(top >> 51);
  return r;
}

Fe Sq(const Fe& a) { return Mul(a, a); }

// a^e for a little-endian exponent.
Fe Pow(const Fe& a, const std::array<uint8_t, 32>& e) {
  Fe r = FeConst(1);
  for (int bit = 255; bit >= 0; bit--) {
    r = Sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = Mul(r, a);
  }
  return r;
}

std::array<uint8_t, 32> AllOnesExcept(uint8_t low, uint8_t high) {
  std::array<uint8_t, 32> e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

Fe Invert(const Fe& a) { return Pow(a, AllOnesExcept(0xeb, 0x7f)); }  // a^(p-2)

bool Equal(const Fe& a, const Fe& b) { return FeToBytes(a) == FeToBytes(b); }
bool IsZero(const Fe& a) { return FeToBytes(a) == std::array<uint8_t, 32>{}; }
bool IsNegative(const Fe& a) { return FeToBytes(a)[0] & 1; }

struct Constants {
  Fe d, d2, sqrtM1;
  Constants() {
    d = Mul(Neg(FeConst(121665)), Invert(FeConst(121666)));
    d2 = Add(d, d);
    sqrtM1 = Pow(FeConst(2), AllOnesExcept(0xfb, 0x1f));  // 2^((p-1)/4)
  }
};

const Constants& K() {
  static const Constants k;
  return k;
}

// ---- Points in extended coordinates: x = X/Z, y = Y/Z, xy = T/Z ----

struct Point {
  Fe X, Y, Z, T;
};

Point Identity() { return Point{FeConst(0), FeConst(1), FeConst(1), FeConst(0)}; }

// The unified addition law of twisted Edwards curves with a = -1: complete for this curve, so it
// also doubles and handles the identity and small-order points.
Point AddPoints(const Point& p, const Point& q) {
  Fe a = Mul(Sub(p.Y, p.X), Sub(q.Y, q.X));
  Fe b = Mul(Add(p.Y, p.X), Add(q.Y, q.X));
  Fe c = Mul(Mul(p.T, K().d2), q.T);
  Fe d = Mul(Add(p.Z, p.Z), q.Z);
  Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

Point Negate(const Point& p) { return Point{Neg(p.X), p.Y, p.Z, Neg(p.T)}; }

// Decodes any encoding of a curve point: a non-canonical y is reduced and "negative zero" for x
// is allowed. Fails only when no point has that y.
std::optional<Point> Decode(const uint8_t* b) {
  Fe y = FeFromBytes(b);
  Fe yy = Sq(y);
  Fe u = Sub(yy, FeConst(1));
  Fe v = Add(Mul(K().d, yy), FeConst(1));
  // x = u v^3 (u v^7)^((p-5)/8), then fix up by sqrt(-1) if that gave the root of -u/v.
  Fe v3 = Mul(Sq(v), v);
  Fe x = Mul(Mul(u, v3), Pow(Mul(u, Mul(Sq(v3), v)), AllOnesExcept(0xfd, 0x0f)));
  Fe vxx = Mul(v, Sq(x));
  if (!Equal(vxx, u)) {
    if (!Equal(vxx, Neg(u))) return std::nullopt;
    x = Mul(x, K().sqrtM1);
  }
  if (IsNegative(x) != bool(b[31] >> 7)) x = Neg(x);
  return Point{x, y, FeConst(1), Mul(x, y)};
}

std::array<uint8_t, 32> Encode(const Point& p) {
  Fe zinv = Invert(p.Z);
  std::array<uint8_t, 32> out = FeToBytes(Mul(p.Y, zinv));
  out[31] |= uint8_t(IsNegative(Mul(p.X, zinv))) << 7;
  return out;
}

bool IsIdentity(const Point& p) { return IsZero(p.X) && Equal(p.Y, p.Z); }

const Point& Base() {
  static const Point b = [] {
    uint8_t enc[32];
    enc[0] = 0x58;
    std::memset(enc + 1, 0x66, 31);
    return *Decode(enc);
  }();
  return b;
}

// [s]B + [k]P with one shared doubling chain.
Point DoubleScalarMult(const uint8_t* s, const uint8_t* k, const Point& p) {
  const Point both = AddPoints(Base(), p);
  Point r = Identity();
  for (int bit = 255; bit >= 0; bit--) {
    r = AddPoints(r, r);
    bool sb = (s[bit / 8] >> (bit % 8)) & 1, kb = (k[bit / 8] >> (bit % 8)) & 1;
    if (sb && kb) {
      r = AddPoints(r, both);
    } else if (sb) {
      r = AddPoints(r, Base());
    } else if (kb) {
      r = AddPoints(r, p);
    }
  }
  return r;
}

// S < L, the group order.
bool CanonicalScalar(const uint8_t* s) {
  static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                    0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                    0,    0,    0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; i--) {
    if (s[i] != L[i]) return s[i] < L[i];
  }
  return false;
}

// R' = [S]B - [k]A, with k = SHA-512(R || A || M) mod L, computed from the encodings as given.
// Empty when S is not canonical or A does not decode.
std::optional<Point> ComputeR(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                              std::span<const uint8_t> message,
                              std::span<const uint8_t, Ed25519SignatureSize> sig) {
  const uint8_t* s = sig.data() + 32;
  if (!CanonicalScalar(s)) return std::nullopt;
  std::optional<Point> a = Decode(pub.data());
  if (!a) return std::nullopt;

  detail::EnsureSodium();
  crypto_hash_sha512_state h;
  uint8_t digest[64], k[32];
  crypto_hash_sha512_init(&h);
  crypto_hash_sha512_update(&h, sig.data(), 32);
  crypto_hash_sha512_update(&h, pub.data(), 32);
  crypto_hash_sha512_update(&h, message.data(), message.size());
  crypto_hash_sha512_final(&h, digest);
  crypto_core_ed25519_scalar_reduce(k, digest);
  return DoubleScalarMult(s, k, Negate(*a));
}

}  // namespace

namespace detail {

bool Ed25519VerifyPermissive(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                             std::span<const uint8_t> message,
                             std::span<const uint8_t, Ed25519SignatureSize> sig, bool cofactored) {
  std::optional<Point> computed = ComputeR(pub, message, sig);
  if (!computed) return false;
  if (!cofactored) {
    std::array<uint8_t, 32> enc = Encode(*computed);
    return std::memcmp(enc.data(), sig.data(), 32) == 0;
  }
  std::optional<Point> r = Decode(sig.data());
  if (!r) return false;
  Point diff = AddPoints(*computed, Negate(*r));
  for (int i = 0; i < 3; i++) diff = AddPoints(diff, diff);  // times the cofactor
  return IsIdentity(diff);
}

}  // namespace detail

// libsodium's acceptance implies acceptance under both permissive rule sets: it checks the same
// cofactorless equation, with stricter conditions on the inputs. Honest signatures therefore take
// its fast path, and only signatures it refuses are looked at again under the wider rules.
bool Ed25519Verify(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                   std::span<const uint8_t> message,
                   std::span<const uint8_t, Ed25519SignatureSize> sig) {
  return Ed25519VerifyStrict(pub, message, sig) ||
         detail::Ed25519VerifyPermissive(pub, message, sig, false);
}

bool Ed25519VerifyZIP215(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                         std::span<const uint8_t> message,
                         std::span<const uint8_t, Ed25519SignatureSize> sig) {
  return Ed25519VerifyStrict(pub, message, sig) ||
         detail::Ed25519VerifyPermissive(pub, message, sig, true);
}

}  // namespace hollin::crypto
