// The default magic socket. The core socket does not yet hand out a binding the WireGuard device
// can send through, so until it does the engine cannot be built over it.
#include "wgengine/wgengine.h"

namespace hollin::wgengine {

Result<std::shared_ptr<MagicConn>> NewMagicConn(MagicConnOptions) {
  return NewError("magicsock: no WireGuard binding in this build");
}

}  // namespace hollin::wgengine
