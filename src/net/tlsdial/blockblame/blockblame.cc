/*
 * Guesses the maker of a TLS-intercepting device from a certificate by running it through a table
 * of vendor tests. Each test is a closure that looks for a lower-cased fragment in the issuer text
 * or in an email address, and VerifyCertificate returns the first entry that matches.
 */
#include "net/tlsdial/blockblame/blockblame.h"

#include <vector>

#include "base/strconv.h"
#include "base/sync.h"

namespace hollin::blockblame {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The fragment is lowered once, when the closure is made, and may match anywhere in the issuer
// text.
std::function<bool(const tls::Cert&)> issuerContains(std::string s) {
  return [s = lower(s)](const tls::Cert& c) {
    return lower(c.Issuer().String()).find(s) != std::string::npos;
  };
}

std::function<bool(const tls::Cert&)> certEmail(std::string s) {
  return [s = lower(s)](const tls::Cert& c) {
    for (const std::string& e : c.EmailAddresses()) {
      if (lower(e).find(s) != std::string::npos) return true;
    }
    return false;
  };
}

std::function<bool(const tls::Cert&)> matchAny(std::function<bool(const tls::Cert&)> a,
                                               std::function<bool(const tls::Cert&)> b) {
  return [a = std::move(a), b = std::move(b)](const tls::Cert& c) { return a(c) || b(c); };
}

// Built on the first call and shared afterwards. Order matters when a certificate fits two
// entries: the earlier one wins.
const std::vector<Manufacturer>& manufacturers() {
  static const OnceValue<std::vector<Manufacturer>> table([] {
    return std::vector<Manufacturer>{
        {"Aruba Networks", issuerContains("Aruba")},
        {"Cisco", issuerContains("Cisco")},
        {"Fortinet", matchAny(issuerContains("Fortinet"), certEmail("support@fortinet.com"))},
        {"Huawei", certEmail("mobile@huawei.com")},
        {"Palo Alto Networks", matchAny(issuerContains("Palo Alto Networks"), issuerContains("PAN-FW"))},
        {"Sophos", issuerContains("Sophos")},
        {"Ubiquiti", matchAny(issuerContains("UniFi"), issuerContains("Ubiquiti"))},
    };
  });
  return table.Get();
}

}  // namespace

std::optional<Manufacturer> VerifyCertificate(const tls::Cert& cert) {
  for (const Manufacturer& m : manufacturers()) {
    if (m.match(cert)) return m;
  }
  return std::nullopt;
}

}  // namespace hollin::blockblame
