// The node's local HTTP API below /localapi/v0/: one Handler serves every request, checks its
// origin and host, stamps the common headers, brackets it with the backend's lock watchdog and
// routes it by name through the process-wide route table.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/http/server.h"
#include "base/record.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/localapi/backend.h"
#include "types/logid/id.h"
#include "util/eventbus/eventbus.h"

namespace hollin::localapi {

inline constexpr std::string_view kPrefix = "/localapi/v0/";
inline constexpr std::string_view kLocalHost = "local-corvaned.sock";

// Published on the event bus by the shutdown route; whoever subscribes stops the node.
struct Shutdown {
  HOLLIN_RECORD(Shutdown, "localapi.Shutdown")
};

class Handler;
using LocalAPIHandler = void (*)(Handler& h, http::ResponseWriter& w, http::Request& r);

class Handler final : public http::Handler {
 public:
  std::string RequiredPassword;
  bool PermitRead = false;
  bool PermitWrite = false;
  bool PermitCert = false;
  ipnauth::ActorPtr Actor;

  Handler(ipnauth::ActorPtr actor, BackendPtr b, hollin::Logf logf, logid::PublicID backendLogID,
          eventbus::Bus bus);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const BackendPtr& LocalBackend() const { return b_; }
  const hollin::Logf& logf() const { return logf_; }
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    if (logf_) logf_(format, args...);
  }
  const logid::PublicID& BackendLogID() const { return backendLogID_; }
  Clock& clock() const { return *clock_; }
  void SetClockForTest(Clock* c) { clock_ = c; }
  const eventbus::Bus& EventBus() const { return bus_; }

  bool validHost(std::string_view host) const;

 private:
  BackendPtr b_;
  hollin::Logf logf_;
  logid::PublicID backendLogID_;
  Clock* clock_;
  eventbus::Bus bus_;
};

std::shared_ptr<Handler> NewHandler(ipnauth::ActorPtr actor, BackendPtr b, hollin::Logf logf,
                                    logid::PublicID backendLogID, eventbus::Bus bus);

// Fills the route table and the counters; idempotent. NewHandler calls it.
void Init();
// Adds a route at load; a name already present aborts.
void Register(std::string_view name, LocalAPIHandler fn);
// Every registered route name, sorted.
std::vector<std::string> RouteNames();
// The route for a path and its matched name ("/localapi/v0/status"), or null.
LocalAPIHandler HandlerForPath(std::string_view path, std::string* name);

// 500 with {"error": text}.
void WriteErrorJSON(http::ResponseWriter& w, const Error& err);

// The profile hook behind the pprof route, installed at load.
using PprofHook = void (*)(http::ResponseWriter& w, http::Request& r);
extern PprofHook servePprofHook;

// Breaks the process's TCP connections for the "break-tcp-conns" debug action; the platform sets
// it while the library loads, and without it the action reports it is not available.
using BreakTCPConnsHook = Error (*)();
extern BreakTCPConnsHook breakTCPConnsHook;

// The process-wide counter of refused requests.
int64_t InvalidRequestCount();

}  // namespace hollin::localapi
