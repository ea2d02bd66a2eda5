// Events the TUN wrapper publishes on the bus.
#pragma once

#include "base/netip/netip.h"
#include "base/record.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace hollin::events {

// A peer advertised its discovery key in-band. SessionKey is the peer whose WireGuard session
// carried the advertisement: Src alone is only as trustworthy as that peer's allowed IPs.
struct DiscoKeyAdvertisement {
  netip::Addr Src;
  key::DiscoPublic Key;
  key::NodePublic SessionKey;
  HOLLIN_RECORD(DiscoKeyAdvertisement, "events.DiscoKeyAdvertisement", HOLLIN_FIELD(Src),
                HOLLIN_FIELD(Key), HOLLIN_FIELD(SessionKey))
};

}  // namespace hollin::events
