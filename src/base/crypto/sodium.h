// libsodium must be initialised before its first use; every wrapper that calls into it goes
// through EnsureSodium, which initialises it exactly once whatever thread gets there first.
#pragma once

namespace hollin::crypto::detail {

void EnsureSodium();

}  // namespace hollin::crypto::detail
