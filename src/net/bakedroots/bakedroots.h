// A small set of public roots compiled into the program, for devices whose own root store lacks
// them.
#pragma once

#include <memory>
#include <string_view>

#include "base/tls/x509.h"

namespace hollin::bakedroots {

// The built-in pool, parsed on first use; the same pool on every call.
std::shared_ptr<const tls::CertPool> Get();

// The PEM bundle the pool is parsed from.
std::string_view PEM();

// Replaces the pool until the returned guard goes away, so tests can trust their own CA.
class ResetForTest {
 public:
  explicit ResetForTest(std::shared_ptr<const tls::CertPool> pool);
  ~ResetForTest();
  ResetForTest(const ResetForTest&) = delete;
  ResetForTest& operator=(const ResetForTest&) = delete;
};

}  // namespace hollin::bakedroots
