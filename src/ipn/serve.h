// The node's serving configuration: TCP forwarding and web handlers per port and host:port, for
// the node and its virtual services, plus the host:port pairs opened to public ingress. Values are
// copied deeply (maps of shared_ptr are cloned by Clone); the backend replaces it as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/record.h"
#include "vellcfg/caps.h"
#include "vellcfg/portrange.h"

namespace hollin::ipn {

using HostPort = std::string;

struct TCPPortHandler {
  bool HTTPS = false;
  bool HTTP = false;
  std::string TCPForward;
  std::string TerminateTLS;
  int ProxyProtocol = 0;
  HOLLIN_RECORD(TCPPortHandler, "ipn.TCPPortHandler", HOLLIN_FIELD(HTTPS, json::OmitEmpty),
                HOLLIN_FIELD(HTTP, json::OmitEmpty), HOLLIN_FIELD(TCPForward, json::OmitEmpty),
                HOLLIN_FIELD(TerminateTLS, json::OmitEmpty),
                HOLLIN_FIELD(ProxyProtocol, json::OmitZero))
  bool operator==(const TCPPortHandler&) const = default;
};

struct HTTPHandler {
  std::string Path;
  std::string Proxy;
  std::string Text;
  std::vector<std::string> AcceptAppCaps;
  std::string Redirect;
  HOLLIN_RECORD(HTTPHandler, "ipn.HTTPHandler", HOLLIN_FIELD(Path, json::OmitEmpty),
                HOLLIN_FIELD(Proxy, json::OmitEmpty), HOLLIN_FIELD(Text, json::OmitEmpty),
                HOLLIN_FIELD(AcceptAppCaps, json::OmitEmpty),
                HOLLIN_FIELD(Redirect, json::OmitEmpty))
  bool operator==(const HTTPHandler&) const = default;
};

struct WebServerConfig {
  std::map<std::string, std::shared_ptr<HTTPHandler>> Handlers;  // by mount path
  HOLLIN_RECORD(WebServerConfig, "ipn.WebServerConfig", HOLLIN_FIELD(Handlers))
  std::shared_ptr<WebServerConfig> Clone() const;
};

struct ServiceConfig {
  std::map<uint16_t, std::shared_ptr<TCPPortHandler>> TCP;
  std::map<HostPort, std::shared_ptr<WebServerConfig>> Web;
  bool Tun = false;
  HOLLIN_RECORD(ServiceConfig, "ipn.ServiceConfig", HOLLIN_FIELD(TCP, json::OmitEmpty),
                HOLLIN_FIELD(Web, json::OmitEmpty), HOLLIN_FIELD(Tun, json::OmitEmpty))
  std::shared_ptr<ServiceConfig> Clone() const;
  // The TCP ranges the service serves; one any-protocol range of every port in Tun mode.
  std::vector<vellcfg::ProtoPortRange> ServicePortRange() const;
};

struct ServeConfig {
  std::map<uint16_t, std::shared_ptr<TCPPortHandler>> TCP;
  std::map<HostPort, std::shared_ptr<WebServerConfig>> Web;
  std::map<std::string, std::shared_ptr<ServiceConfig>> Services;  // by "svc:" name
  std::map<HostPort, bool> AllowIngrail;
  std::map<std::string, std::shared_ptr<ServeConfig>> Foreground;  // by watch session ID
  std::string ETag;  // never written

  HOLLIN_RECORD(ServeConfig, "ipn.ServeConfig", HOLLIN_FIELD(TCP, json::OmitEmpty),
                HOLLIN_FIELD(Web, json::OmitEmpty), HOLLIN_FIELD(Services, json::OmitEmpty),
                HOLLIN_FIELD(AllowIngrail, json::OmitEmpty),
                HOLLIN_FIELD(Foreground, json::OmitEmpty), HOLLIN_FIELD(ETag, json::Skip))

  std::shared_ptr<ServeConfig> Clone() const;
  bool HasPathHandler() const;
  bool IsServingUnixAny() const;
  bool IsIngrailOn() const;

  // Lookups; foreground configurations first where they can hold the key. The ...Ptr forms hand
  // out the shared entry itself (views are made from it).
  std::shared_ptr<const TCPPortHandler> FindTCPPtr(uint16_t port) const;
  std::shared_ptr<const TCPPortHandler> FindForegroundTCPPtr(uint16_t port) const;
  std::shared_ptr<const WebServerConfig> FindWebPtr(const HostPort& hp) const;
  std::shared_ptr<const TCPPortHandler> FindServiceTCPPtr(const std::string& svc,
                                                          uint16_t port) const;
  std::shared_ptr<const WebServerConfig> FindServiceWebPtr(const std::string& svc,
                                                           const HostPort& hp) const;
  const TCPPortHandler* FindTCP(uint16_t port) const;
  const TCPPortHandler* FindForegroundTCP(uint16_t port) const;
  const WebServerConfig* FindWeb(const HostPort& hp) const;
  const TCPPortHandler* FindServiceTCP(const std::string& svc, uint16_t port) const;
  const WebServerConfig* FindServiceWeb(const std::string& svc, const HostPort& hp) const;
  // Any AllowIngrail entry at all, whatever its value.
  bool HasAllowIngrail() const;
  bool HasIngrailForTarget(const HostPort& hp) const;
  // Visits (port, handler) of TCP, then of each foreground configuration, until fn returns false.
  void TCPs(const std::function<bool(uint16_t, const TCPPortHandler&)>& fn) const;
  // Visits (host:port, web) of Web, each foreground configuration, then each service.
  void Webs(const std::function<bool(const HostPort&, const WebServerConfig&)>& fn) const;
};

}  // namespace hollin::ipn
