// Wire constants and message layouts of the control channel's Noise protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hollin::controlbase {

inline constexpr std::string_view protocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

inline constexpr uint8_t msgTypeInitiation = 1;
inline constexpr uint8_t msgTypeResponse = 2;
inline constexpr uint8_t msgTypeError = 3;
inline constexpr uint8_t msgTypeRecord = 4;

inline constexpr size_t headerLen = 3;  // type, 16-bit length
inline constexpr size_t chpTagSize = 16;
inline constexpr size_t maxMessageSize = 4096;
inline constexpr size_t maxCiphertextSize = maxMessageSize - headerLen;
inline constexpr size_t maxPlaintextSize = maxCiphertextSize - chpTagSize;

inline constexpr size_t initiationMessageLen = 101;
inline constexpr size_t responseMessageLen = 51;

// version(2) type(1) len(2) ephemeral(32) machine key sealed(48) empty payload tag(16)
using initiationMessage = std::array<uint8_t, initiationMessageLen>;
// type(1) len(2) ephemeral(32) empty payload tag(16)
using responseMessage = std::array<uint8_t, responseMessageLen>;

// "Corvane Control Protocol v" + version in decimal.
std::string protocolVersionPrologue(uint16_t version);

inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace hollin::controlbase
