#include "internal/harmony/libinit.h"

#include "appc/appcfeature/appcfeature.h"
#include "base/sync.h"
#include "cvd/cvd.h"
#include "cvweb/varz/varz.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/c2n/c2n.h"
#include "feature/feature.h"
#include "feature/netlog/netlog.h"
#include "feature/oauthkey/oauthkey.h"
#include "feature/portmapper/portmapper.h"
#include "feature/useproxy/useproxy.h"
#include "feature/webclient/webclient.h"
#include "health/health.h"
#include "ipn/ipnlocal/break_tcp.h"
#include "ipn/localapi/localapi.h"
#include "logvell/logvell.h"

namespace hollin::harmony {

void InitLibrary() {
  static Once once;
  once.Do([] {
    // Packages that register knobs, features or metrics at load follow the registry, each after
    // the packages it uses.
    envknob::Init();
    feature::Init();
    useproxy::Init();
    portmapper::Init();
    netlog::Init();
    acme::Init();
    oauthkey::Init();
    c2n::Init();
    webclient::Init();
    appcfeature::Init();
    varz::Init();
    health::Init();
    cvd::Init();
    logvell::Init();
    localapi::breakTCPConnsHook = ipnlocal::BreakTCPConns;
  });
}

}  // namespace hollin::harmony
