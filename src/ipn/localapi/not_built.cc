// Routes that later work builds. Each answers 501 "<name>: not built yet" until its real
// definition replaces the line here.
#include "ipn/localapi/internal.h"

namespace hollin::localapi::detail {

#define NOT_BUILT(fn) \
  void fn(Handler& h, http::ResponseWriter& w, http::Request& r) { serveNotBuilt(h, w, r); }
NOT_BUILT(serveGetAppcRouteInfo)
#undef NOT_BUILT

void registerVKA() {
  Register("vka/affected-sigs", serveNotBuilt);
  Register("vka/cosign-recovery-aum", serveNotBuilt);
  Register("vka/disable", serveNotBuilt);
  Register("vka/force-local-disable", serveNotBuilt);
  Register("vka/generate-recovery-aum", serveNotBuilt);
  Register("vka/init", serveNotBuilt);
  Register("vka/log", serveNotBuilt);
  Register("vka/modify", serveNotBuilt);
  Register("vka/sign", serveNotBuilt);
  Register("vka/status", serveNotBuilt);
  Register("vka/submit-recovery-aum", serveNotBuilt);
  Register("vka/verify-deeplink", serveNotBuilt);
  Register("vka/wrap-preauth-key", serveNotBuilt);
}

}  // namespace hollin::localapi::detail
