// Seams and shared pieces of the acme package.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/acme/acme.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::acme {

struct acmeMetrics {
  clientmetric::Metric* dns01Start;
  clientmetric::Metric* dns01Success;
  clientmetric::Metric* dns01Failure;
  clientmetric::Metric* tlsALPN01Start;
  clientmetric::Metric* tlsALPN01Success;
  clientmetric::Metric* tlsALPN01Failure;
};
// Created on first use (and at load).
const acmeMetrics& metrics();

// The TXT pre-check of DNS-01 (a stub resolver at one server); none: no pre-check, every record
// is published.
using txtLookupFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view name)>;
extern txtLookupFunc lookupTXT;
// Publishes a TXT record for this node; the backend's SetDNS unless replaced (tests).
using setDNSFunc = std::function<Error(LocalBackend& b, const Context& ctx, std::string_view name,
                                       std::string_view value)>;
extern setDNSFunc setDNS;

bool isBYOIngrailDomain(LocalBackend& b, std::string_view domain);

Result<TLSCertKeyPair> issueACMECert(const Context& ctx, extension& e, LocalBackend& b,
                                     acmeclient::Client& c, certStore& st, const Logf& logf,
                                     const traceFunc& tr, std::string_view domain,
                                     const acmeclient::OrderOptions& opts,
                                     std::string_view challengeType);

}  // namespace hollin::acme
