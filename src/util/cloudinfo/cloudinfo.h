// The public addresses that a cloud instance has but no interface of it carries, read from the
// cloud's instance metadata service so the magic socket can offer them as extra endpoints. Only
// AWS (its token-protected interface) is asked; any other cloud, no cloud, or no configured
// metadata address gives no addresses and sends nothing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "util/cloudenv/cloudenv.h"

namespace hollin::cloudinfo {

class CloudInfo {
 public:
  // The detected cloud and the build's metadata address (HOLLIN_CLOUDENV_METADATA_ADDR).
  static CloudInfo New(Logf logf);
  // endpoint is "host:port" of the metadata service; empty: never ask.
  CloudInfo(Logf logf, cloudenv::Cloud cloud, std::string endpoint);

  // The addresses, sorted. An AWS lookup runs under one 2 s limit.
  Result<std::vector<netip::Addr>> GetPublicIPs(const Context& ctx) const;

 private:
  Result<std::vector<netip::Addr>> getAWS(const Context& ctx) const;
  // The body's lines for 200, none for 404.
  Result<std::vector<std::string>> getAWSMetadata(const Context& ctx, const std::string& token,
                                                  const std::string& path) const;

  http::Client client_;
  Logf logf_;
  cloudenv::Cloud cloud_;
  std::string endpoint_;  // "http://host:port", or empty
};

}  // namespace hollin::cloudinfo
