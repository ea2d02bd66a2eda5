// Recognises the interception certificates of well-known network-security vendors, so a failed
// TLS verification can name the equipment that is likely in the way.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/tls/x509.h"

namespace hollin::blockblame {

struct Manufacturer {
  std::string Name;
  std::function<bool(const tls::Cert&)> match;
};

// The first vendor whose test matches cert.
std::optional<Manufacturer> VerifyCertificate(const tls::Cert& cert);

}  // namespace hollin::blockblame
