// Disco handling comes with its own work; until then disco packets are dropped here.
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

void Conn::handleDiscoMessage(std::span<const uint8_t>, const epAddr&, bool, const key::NodePublic&,
                              std::string_view) {}

}  // namespace hollin::magicsock
