// Two ends of a WireGuard handshake over plain objects, with scripted randomness and a fake clock.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto/secret.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/noise.h"

namespace hollin::device {

// Hands out queued byte strings, each exactly as long as the request; then a counter pattern.
class ScriptedRandom {
 public:
  void Push(std::vector<uint8_t> b) { q_.push_back(std::move(b)); }
  void PushIndex(uint32_t i) {
    std::vector<uint8_t> b(4);
    PutUint32LE(b.data(), i);
    Push(b);
  }
  RandomFunc Func() {
    return [this](std::span<uint8_t> out) -> Error {
      if (fail_) return NewError("random source failed");
      if (!q_.empty()) {
        std::vector<uint8_t> b = std::move(q_.front());
        q_.pop_front();
        if (b.size() != out.size()) return NewError("scripted random: wrong length");
        std::copy(b.begin(), b.end(), out.begin());
        return {};
      }
      for (uint8_t& x : out) x = uint8_t(++n_ * 131 + 7);
      return {};
    };
  }
  void SetFail(bool f) { fail_ = f; }

 private:
  std::deque<std::vector<uint8_t>> q_;
  uint32_t n_ = 0;
  bool fail_ = false;
};

inline std::vector<uint8_t> Pattern(uint8_t seed, size_t n = 32) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed * 37 + i * 11 + 1);
  return b;
}

inline NoisePrivateKey PrivateFrom(const std::vector<uint8_t>& b) {
  return NoisePrivateKey(std::span<const uint8_t, 32>(b.data(), 32));
}

// One side: its identity, its handshake and keypairs with the other side, its index table.
struct Side {
  Side(FakeClock& clock, uint8_t seed)
      : raw(Pattern(seed)), id(StaticIdentity::From(PrivateFrom(raw))), table(random.Func()),
        checker(clock, random.Func()), generator(clock) {
    env.clock = &clock;
    env.random = random.Func();
    checker.Init(id.publicKey);
  }
  void Meet(Side& other, const NoisePresharedKey& psk) {
    hs.remoteStatic = other.id.publicKey;
    hs.presharedKey = psk;
    hs.Precompute(id.privateKey);
    generator.Init(other.id.publicKey);
  }
  IndexTable<int>::Bound Indexes() { return table.For(1, &hs); }

  ScriptedRandom random;
  std::vector<uint8_t> raw;
  StaticIdentity id;
  NoiseEnv env;
  Handshake hs;
  Keypairs keypairs;
  IndexTable<int> table;
  CookieChecker checker;
  CookieGenerator generator;
};

// Every byte of a handshake, to show that a failed operation wrote nothing.
inline std::string Snapshot(const Handshake& hs) {
  std::string s;
  auto add = [&s](std::span<const uint8_t> b) { s.append(b.begin(), b.end()); };
  s += char(hs.state);
  add(hs.hash);
  add(hs.chainKey.span());
  add(hs.presharedKey.span());
  add(hs.localEphemeral.span());
  s += std::to_string(hs.localIndex) + "/" + std::to_string(hs.remoteIndex);
  add(hs.remoteStatic.span());
  add(hs.remoteEphemeral.span());
  add(hs.precomputedStaticStatic.span());
  add(hs.lastTimestamp.bytes());
  s += std::to_string(hs.lastInitiationConsumption.value_or(-1));
  return s;
}

}  // namespace hollin::device
