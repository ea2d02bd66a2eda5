// Which HTTP proxy the node's own requests use, and what Proxy-Authorization goes with it. Proxy
// URLs appear in logs and errors only through Redacted().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/url.h"
#include "base/result.h"

namespace hollin::cvhttpproxy {

// The proxy for a request, from the environment (read once), else the OS source.
Result<std::optional<http::URL>> ProxyFromEnvironment(const http::Request& req);
void InvalidateCache();
// Drops an environment proxy that points at one of these "host:port" addresses.
void SetSelfProxy(const std::vector<std::string>& addrs);
// The Proxy-Authorization value for a proxy (empty for none).
Result<std::string> GetAuthHeader(const http::URL& proxy);
// Installs the CONNECT hooks: Proxy-Authorization from GetAuthHeader, and a log line per CONNECT
// response that shows the value sent only as its length.
void SetTransportGetProxyConnectHeader(http::Transport& tr);
// The length-only description of a Proxy-Authorization value that logs show.
std::string RedactedAuth(std::string_view value);

struct SynologyProxies {
  std::optional<http::URL> HTTP, HTTPS;
};
// Parses /etc/proxy.conf of Synology systems.
Result<SynologyProxies> ParseSynologyConfig(std::string_view contents);

// The environment configuration as read (for tests).
struct EnvConfig {
  std::string HTTPProxy, HTTPSProxy, NoProxy;
};
EnvConfig CurrentEnvConfig();
// Replaceable for tests: the distribution (null: detected) and the Synology proxy file.
struct OSInputs {
  std::function<std::string()> Distro;
  std::string SynologyConfigPath = "/etc/proxy.conf";
};
OSInputs& GetOSInputs();

// Where the package's log lines go (null: standard error).
void SetLogfForTest(Logf logf);
// Forgets the configuration so the next use reads the environment again (tests).
void ResetForTest();

}  // namespace hollin::cvhttpproxy
