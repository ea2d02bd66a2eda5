// Included by every file that calls OpenSSL, so that the library is set up before its first use
// and never torn down at exit: tasks outlive static destruction and may still be inside OpenSSL,
// and a thread that ends after the teardown can no longer free its per-thread state.
#pragma once

namespace hollin::crypto_internal {

bool InitOpenSSL();
inline const bool kOpenSSLReady = InitOpenSSL();

}  // namespace hollin::crypto_internal
