// Random bytes for values that must be unpredictable and never repeat but are not secret, such
// as nonces: drawn from the secure source in blocks, so a stream of small draws costs no system
// call each.
#pragma once

#include <cstdint>
#include <span>

namespace hollin::crypto {

// Fills b. Each thread keeps a block of its own and hands out every byte of it once, so no two
// draws, on one thread or on two, or in a parent and its forked child, share bytes. Draws as large as a block bypass it.
void BufferedRandomBytes(std::span<uint8_t> b);

}  // namespace hollin::crypto
