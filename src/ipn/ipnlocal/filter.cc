// Packet filter building. Stand-in: the filter stays the allow-nothing one set at construction.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

void LocalBackend::updateFilterLocked(const ipn::PrefsView&) {}

void LocalBackend::setFilter(std::shared_ptr<const filter::Filter> f) {
  currentNode()->filterAtomic().Store(f);
  e->SetFilter(f);
  if (nb_.magicSock) nb_.magicSock->SetFilter(f);
}

}  // namespace hollin::ipnlocal
