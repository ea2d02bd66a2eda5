#include "base/http/server.h"

namespace hollin::http {

Error ServeHTTP2(const net::ConnPtr&, const HandlerPtr&, const ServeConnOpts&) { return ErrNotSupported(); }

}  // namespace hollin::http
