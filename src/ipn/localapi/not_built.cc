// Routes that later work builds. Each answers 501 "<name>: not built yet" until its real
// definition replaces the line here.
#include "ipn/localapi/internal.h"

namespace hollin::localapi::detail {

#define NOT_BUILT(fn) \
  void fn(Handler& h, http::ResponseWriter& w, http::Request& r) { serveNotBuilt(h, w, r); }
#undef NOT_BUILT

}  // namespace hollin::localapi::detail
