#include "feature/webclient/webclient.h"

#include "base/sync.h"
#include "client/web/web.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/webclient.h"

namespace hollin::webclient {

void Init() {
  static Once once;
  once.Do([] {
    feature::Registration reg = feature::Register("webclient");
    reg.Set(ipnlocal::HookNewWebClientServer,
            [](ipnlocal::WebClientServerOptions o) -> Result<ipnlocal::WebClientServer> {
              web::ServerOptions wo;
              wo.Mode = std::move(o.Mode);
              wo.LocalClient = std::move(o.LocalClient);
              wo.Logf = std::move(o.Logf);
              wo.NewAuthURL = std::move(o.NewAuthURL);
              wo.WaitAuthURL = std::move(o.WaitAuthURL);
              auto s = web::NewServer(std::move(wo));
              if (!s.ok()) return s.err();
              web::ServerPtr srv = *s;
              return ipnlocal::WebClientServer{srv, [srv] { srv->Shutdown(); }};
            });
  });
}

}  // namespace hollin::webclient
