// DNS resolver records, as the coordination server names them in DNS settings and in exit-node
// peers' records, and as the local API reports them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "types/views/views.h"

namespace hollin::dnstype {

class ResolverView;

// A resolver: an IP address (port 53), an address and port, or a URL (DNS over HTTPS and the
// like).
struct Resolver {
  std::string Addr;
  // Addresses of the host named in a URL Addr, so that no lookup is needed to reach it.
  std::vector<netip::Addr> BootstrapResolution;
  // Keep using this resolver while an exit node is in use.
  bool UseWithExitNode = false;

  HOLLIN_RECORD(Resolver, "dnstype.Resolver",
                HOLLIN_FIELD(Addr, json::OmitEmpty),
                HOLLIN_FIELD(BootstrapResolution, json::OmitEmpty),
                HOLLIN_FIELD(UseWithExitNode, json::OmitEmpty))
  bool operator==(const Resolver&) const = default;

  // The address and port of a plain resolver, and true; none and false for an empty Addr, a URL
  // form (first character h or t, whatever follows) or anything that is no address.
  std::pair<netip::AddrPort, bool> IPPort() const;
  // Addr, BootstrapResolution (addresses with their zones, in order) and UseWithExitNode.
  bool Equal(const Resolver& o) const { return *this == o; }
  Resolver Clone() const { return *this; }
};

// Two missing resolvers are equal; a missing and a present one are not.
bool Equal(const std::optional<Resolver>& a, const std::optional<Resolver>& b);

class ResolverView : public views::RecordView<Resolver> {
 public:
  using RecordView::RecordView;
  // The view of a list element that may be missing (invalid then).
  explicit ResolverView(const std::shared_ptr<const std::optional<Resolver>>& p)
      : RecordView(p && *p ? std::shared_ptr<const Resolver>(p, &**p) : nullptr) {}

  const std::string& Addr() const { return Deref().Addr; }
  views::Slice<netip::Addr> BootstrapResolution() const {
    return views::SliceOver(Ptr(), Deref().BootstrapResolution);
  }
  bool UseWithExitNode() const { return Deref().UseWithExitNode; }

  friend bool operator==(const ResolverView& a, const ResolverView& b) { return a.Equal(b); }
};

// The view of r, without copying.
inline ResolverView View(std::shared_ptr<const Resolver> r) { return ResolverView(std::move(r)); }

}  // namespace hollin::dnstype
