#include "internal/core/conn.h"

#include "types/nettype/nettype.h"

namespace hollin::core {

void CloseWrite(const net::ConnPtr& c) {
  if (!c) return;
  if (!Is(c->CloseWrite(), net::ErrUnsupported())) return;
  // Connections that offer half-closing only through the separate interface.
  if (auto h = std::dynamic_pointer_cast<nettype::HalfCloser>(c)) (void)h->CloseWrite();
}

}  // namespace hollin::core
