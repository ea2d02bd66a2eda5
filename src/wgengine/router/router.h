// The OS network configuration and the router that would apply it. This system terminates
// tunnel traffic in its own stack, so the only router is the no-op one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "types/preftype/preftype.h"

namespace hollin::router {

// An absent list differs from an empty one; a copy keeps which it was.
using Prefixes = std::optional<std::vector<netip::Prefix>>;

struct Config {
  Prefixes LocalAddrs;
  Prefixes Routes;
  Prefixes LocalRoutes;  // kept local although Routes covers them
  int NewMTU = 0;
  Prefixes SubnetRoutes;
  bool SNATSubnetRoutes = false;
  bool StatefulFiltering = false;
  preftype::NetfilterMode NetfilterMode = preftype::NetfilterMode::Off;
  std::string NetfilterKind;
  bool RemoveCGNATDropRule = false;

  friend bool operator==(const Config&, const Config&) = default;
  bool Equal(const Config& other) const { return *this == other; }
  Config Clone() const { return *this; }
};

// Absent configurations are equal to each other and to nothing else.
bool Equal(const Config* a, const Config* b);
std::unique_ptr<Config> Clone(const Config* c);

class Router {
 public:
  virtual ~Router() = default;
  virtual Error Close() = 0;
  // Null clears the configuration.
  virtual Error Set(const Config* cfg) = 0;
  virtual Error Up() = 0;
};

std::shared_ptr<Router> NewFake(Logf logf);

}  // namespace hollin::router
