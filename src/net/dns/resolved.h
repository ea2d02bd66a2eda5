// The systemd-resolved configurator: the node's DNS settings as per-link settings of the tunnel
// device through org.freedesktop.resolve1, applied on one task that owns the bus connection and
// re-applies the last configuration when resolved restarts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "net/dns/dbusconn.h"
#include "net/dns/osconfig.h"

namespace hollin::dns {

class resolvedManager final : public OSConfigurator {
 public:
  resolvedManager(Logf logf, health::Tracker health, int ifidx, DBusConnector connect, Clock* clock = nullptr);
  ~resolvedManager() override;

  Error SetDNS(const OSConfig& cfg) override;
  bool SupportsSplitDNS() override { return true; }
  Result<OSConfig> GetBaseConfig() override { return ErrBaseConfigUnsupported(); }
  Error Close() override;
  const char* typeName() const override { return "*dns.resolvedManager"; }

 private:
  struct changeRequest {
    OSConfig config;
    Chan<Error> res;
  };
  void run();
  Error connect();
  Error apply(const OSConfig& cfg);

  Logf logf_;
  health::Tracker health_;
  int ifidx_;
  DBusConnector connect_;
  Clock* clock_;
  CancelContext ctx_;
  Chan<changeRequest> configCR_;
  WaitGroup wg_;
  Once closeOnce_;

  // The task's own state.
  std::unique_ptr<DBusConn> conn_;
  Chan<std::string> restarts_ = Chan<std::string>(16);  // new owners of resolve1
  Chan<bool> reconnect_ = Chan<bool>(1);
};

// The link domains without the reverse-lookup ones (ending in ".arpa.").
std::vector<std::pair<std::string, bool>> linkDomainsWithoutReverseDNS(
    const std::vector<std::pair<std::string, bool>>& in);

}  // namespace hollin::dns
