// The device web interface hook: the web interface's package sits above the backend (it reaches
// the backend through the local API), so a feature installs its maker here at load.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/server.h"
#include "base/result.h"
#include "feature/feature.h"
#include "vellcfg/c2n.h"
#include "vellcfg/ids.h"

namespace hollin::local {
class Client;
}

namespace hollin::ipnlocal {

struct WebClientServerOptions {
  std::string Mode;
  std::shared_ptr<local::Client> LocalClient;
  hollin::Logf Logf;
  std::function<Result<vellcfg::WebClientAuthResponse>(const Context&, vellcfg::NodeID)> NewAuthURL;
  std::function<Result<vellcfg::WebClientAuthResponse>(const Context&, std::string_view, vellcfg::NodeID)>
      WaitAuthURL;
};

// A made interface server: its HTTP handler and its stop.
struct WebClientServer {
  http::HandlerPtr Handler;
  std::function<void()> Shutdown;
};

// Unset: the interface is not linked, and its connections are closed.
inline constinit feature::Hook<Result<WebClientServer>(WebClientServerOptions)> HookNewWebClientServer;

}  // namespace hollin::ipnlocal
