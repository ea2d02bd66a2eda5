// The framing constants of discovery messages that code outside the magic socket needs to
// recognise one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace hollin::disco {

// "CV" followed by the UTF-8 bytes of U+1F4AC.
inline constexpr std::array<uint8_t, 6> Magic = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t KeyLen = 32;
inline constexpr size_t NonceLen = 24;
// The sender's discovery public key follows the magic.
inline constexpr size_t SenderKeyOffset = Magic.size();

// Magic, sender key and nonce: the shortest payload that can be a sealed discovery message.
inline bool LooksLikeDiscoWrapper(std::span<const uint8_t> p) {
  return p.size() >= Magic.size() + KeyLen + NonceLen &&
         std::memcmp(p.data(), Magic.data(), Magic.size()) == 0;
}

}  // namespace hollin::disco
